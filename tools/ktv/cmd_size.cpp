// ktv size: readable sizes of files and folders, in the three forms of the file utilities.
//
//   ktv size PATH...          one line per path: bytes, long, short and super-short forms, path
//   ktv size --bytes N...     the same for byte counts given directly
//
// Lines are tab-separated: "1500<TAB>1.5 kbytes<TAB>1.5 kB<TAB>1k<TAB>PATH". A folder measures the
// total of the regular files below it (symbolic links inside not followed); a symbolic link given
// is followed. "-" measures standard input. A path that cannot be measured, or a folder with a part
// that cannot be read, is reported on standard error (the folder's total of the rest is still
// printed, as du does) and the others are still measured; the exit status is then 1.
#include "Command.hpp"

#include "ktvantor/files/Files.hpp"

#include <charconv>
#include <filesystem>
#include <iostream>
#include <memory>

namespace {

namespace fs = std::filesystem;

struct SizeOptions {
  bool bytes = false;
  std::vector<std::string> items;
};

void printLine(std::int64_t size, const std::string& label) {
  std::cout << size << '\t' << ktv::fu_getReadableFileSizeBySize(size) << '\t'
            << ktv::fu_getReadableFileSizeBySizeShort(size) << '\t'
            << ktv::fu_getReadableFileSizeBySizeSuperShort(size) << '\t' << ktvtool::escapeName(label)
            << '\n';
  ktvtool::checkOutput();
}

// The total size of the regular files below the folder (symbolic links not followed). Every entry
// that cannot be read is reported; the total of the rest is still returned.
std::int64_t folderSize(const fs::path& folder) {
  std::int64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entryError;
    const auto status = it->symlink_status(entryError);
    if (!entryError && fs::is_directory(status)) {
      total += folderSize(it->path());
    } else if (!entryError && fs::is_regular_file(status)) {
      const auto size = it->file_size(entryError);
      if (!entryError) total += static_cast<std::int64_t>(size);
    }
    if (entryError) ktvtool::fileError(it->path(), entryError);
  }
  if (ec) ktvtool::fileError(folder, ec);
  return total;
}

// The size of a path given by the user: a symbolic link is followed (a loop is an error), a folder
// measures the files below it.
std::optional<std::int64_t> measure(const std::string& item) {
  if (ktvtool::isStandardInput(item)) {
    const auto data = ktvtool::readStandardInput();
    if (!data) return std::nullopt;
    return static_cast<std::int64_t>(data->size());
  }
  std::error_code ec;
  const auto status = fs::status(item, ec);
  if (ec) {
    ktvtool::fileError(item, ec);
    return std::nullopt;
  }
  if (fs::is_directory(status)) return folderSize(item);
  const auto size = fs::file_size(item, ec);
  if (ec) {
    ktvtool::fileError(item, ec);
    return std::nullopt;
  }
  return static_cast<std::int64_t>(size);
}

std::optional<std::int64_t> parseByteCount(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void run(const SizeOptions& o) {
  for (const auto& item : o.items) {
    const auto size = o.bytes ? parseByteCount(item) : measure(item);
    if (size) {
      printLine(*size, item);
    } else if (o.bytes) {
      ktvtool::reportFailure("'" + item + "' is not a byte count");
    }
  }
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
