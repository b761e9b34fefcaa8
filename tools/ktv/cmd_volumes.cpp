// ktv volumes: the mounted volumes with their capacity, free space, UUID and medium.
//
//   ktv volumes [--all]
//
// Prints a header line and one tab-separated line per volume:
// "MOUNT  NAME  TYPE  CAPACITY  FREE  UUID  SSD", sizes in the long readable form, "-" for what is
// unknown, SSD "yes", "no" or "-". Without --all only volumes that hold files are listed (kernel
// and system mounts left out).
#include "Command.hpp"

#include "ktvantor/files/Files.hpp"

#include <iostream>
#include <memory>

namespace {

std::string sizeText(const std::optional<std::int64_t>& size) {
  return size ? ktv::fu_getReadableFileSizeBySize(*size) : std::string("-");
}

void run(bool all) {
  std::cout << "MOUNT\tNAME\tTYPE\tCAPACITY\tFREE\tUUID\tSSD\n";
  for (const auto& volume : all ? ktv::URL::allMountedVolumes() : ktv::URL::mountedVolumes()) {
    const auto properties = volume.volumeProperties();
    if (!properties) continue;
    const std::string ssd = properties->isSSD ? (*properties->isSSD ? "yes" : "no") : "-";
    std::cout << ktvtool::escapeName(volume.string()) << '\t'
              << (properties->name.empty() ? "-" : properties->name) << '\t' << properties->fileSystemType
              << '\t' << sizeText(properties->totalCapacity) << '\t'
              << sizeText(properties->availableCapacity) << '\t' << properties->uuid.value_or("-") << '\t'
              << ssd << '\n';
  }
  std::cout.flush();
}

void setupVolumes(CLI::App& app) {
  auto all = std::make_shared<bool>(false);
  auto* cmd =
      app.add_subcommand("volumes", "List the mounted volumes with capacity, free space, UUID and SSD flag");
  cmd->add_flag("--all", *all, "every mount point, system mounts included");
  cmd->callback([all] { run(*all); });
}

}  // namespace

KTV_COMMAND("volumes", setupVolumes);
