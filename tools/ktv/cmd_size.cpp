// ktv size: readable sizes of files and folders, in the three forms of the file utilities.
//
//   ktv size PATH...          one line per path: bytes, long, short and super-short forms, path
//   ktv size --bytes N...     the same for byte counts given directly
//
// Lines are tab-separated: "1500<TAB>1.5 kbytes<TAB>1.5 kB<TAB>1k<TAB>PATH". A folder measures the
// total of the files below it. A path that does not exist is reported on standard error and the
// others are still measured; the exit status is then 1.
#include "Command.hpp"

#include "ktvantor/files/Files.hpp"

#include <iostream>
#include <memory>

namespace {

struct SizeOptions {
  bool bytes = false;
  std::vector<std::string> items;
};

void printLine(std::int64_t size, const std::string& label) {
  std::cout << size << '\t' << ktv::fu_getReadableFileSizeBySize(size) << '\t'
            << ktv::fu_getReadableFileSizeBySizeShort(size) << '\t'
            << ktv::fu_getReadableFileSizeBySizeSuperShort(size) << '\t' << label << '\n';
}

void run(const SizeOptions& o) {
  bool failed = false;
  for (const auto& item : o.items) {
    if (o.bytes) {
      try {
        std::size_t used = 0;
        const long long size = std::stoll(item, &used);
        if (used != item.size()) throw std::invalid_argument(item);
        printLine(size, item);
      } catch (const std::exception&) {
        std::cerr << "ktv size: " << item << ": not a byte count\n";
        failed = true;
      }
      continue;
    }
    const auto size = ktv::fu_getFileSize(std::filesystem::path(item), false);
    if (!size) {
      std::cerr << "ktv size: " << item << ": no such file or folder\n";
      failed = true;
      continue;
    }
    printLine(*size, item);
  }
  std::cout.flush();
  if (failed) throw CLI::RuntimeError(1);
}

void setupSize(CLI::App& app) {
  auto options = std::make_shared<SizeOptions>();
  auto* cmd =
      app.add_subcommand("size", "Print readable sizes (long, short, super-short) of files and folders");
  cmd->add_flag("--bytes", options->bytes, "the arguments are byte counts, not paths");
  cmd->add_option("PATH", options->items, "files or folders (byte counts with --bytes)")->required();
  cmd->callback([options] { run(*options); });
}

}  // namespace

KTV_COMMAND("size", setupSize);
