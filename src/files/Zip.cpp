// ZipUtils and KTZip: archives through the system's `zip` and `unzip`, run by KTShell.
#include "FileSupport.hpp"

#include "ktvantor/core/detail/FreshQueue.hpp"
#include "ktvantor/core/detail/Guarded.hpp"
#include "ktvantor/files/Files.hpp"
#include "ktvantor/files/ZipUtils.hpp"
#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/process/KTShell.hpp"
#include "ktvantor/process/Process.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <mutex>

namespace fs = std::filesystem;

namespace ktv {
namespace detail {
namespace {

// The program `name` as the shell runner's resolver finds it (the login shell's search path), else
// on this process's PATH.
std::string resolveTool(const std::string& name) {
  std::string path = resolveCommand(name);
  if (path.empty()) path = findOnSearchPath(name);
  return path;
}

// Runs a tool with an argument list and returns its exit code (-1 when it is not found or could
// not start).
int runTool(const std::string& name, std::vector<std::string> arguments,
            KTShell::OutputCallback output = {}) {
  const std::string path = resolveTool(name);
  if (path.empty()) {
    print("Ooops! Something went wrong: " + name + " was not found");
    return -1;
  }
  return KTShell::perform({.launchPath = path,
                           .arguments = std::move(arguments),
                           .ignoreEmptyStrings = true,
                           .outputCallback = std::move(output)});
}

fs::path absoluteOf(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (absolute.has_relative_path() && !absolute.has_filename()) absolute = absolute.parent_path();
  return absolute;
}

// Lets the progress timer call back only while the archiver runs.
struct ProgressGate {
  std::mutex mutex;
  bool open = true;
};

// Builds an archive in a private folder beside `zipPath` with `zip` and the given inputs, then
// renames it into place. `workingFolder` set: zip runs there (through `env -C`).
bool buildArchive(const fs::path& zipPath, const std::vector<std::string>& zipOptions,
                  const std::vector<std::string>& inputs, const std::optional<fs::path>& workingFolder,
                  std::optional<std::int64_t> progressTotal, const ZipUtils::ProgressCallback& progress,
                  KTShell::OutputCallback output) {
  std::error_code ec;
  const fs::path destinationFolder = parentOf(zipPath);
  if (!destinationFolder.empty()) fs::create_directories(destinationFolder, ec);
  auto stage = makeTemporarySibling(zipPath, true, ec);
  if (!stage) {
    printOoops(describe(ec, zipPath));
    return false;
  }
  const fs::path archive = *stage / "archive.zip";
  const std::string zip = resolveTool("zip");
  bool ok = !zip.empty();
  if (!ok) print("Ooops! Something went wrong: zip was not found");

  std::vector<std::string> arguments;
  std::string program = zip;
  if (ok && workingFolder) {
    program = "env";
    arguments = {"-C", workingFolder->string(), zip};
  }
  arguments.insert(arguments.end(), zipOptions.begin(), zipOptions.end());
  arguments.insert(arguments.end(), {"-y", "-nw", "-b", stage->string(), archive.string()});
  arguments.insert(arguments.end(), inputs.begin(), inputs.end());

  std::optional<DispatchTimerSource> timer;
  auto gate = std::make_shared<ProgressGate>();
  if (ok && progress && progressTotal && *progressTotal > 0) {
    timer.emplace(DispatchQueue::global(QoS::utility));
    timer->setEventHandler([gate, stageFolder = *stage, total = *progressTotal, progress] {
      std::lock_guard lock(gate->mutex);
      if (!gate->open) return;
      const auto written = measureFolder(stageFolder).value_or(0);
      try {
        progress(std::min(1.0, static_cast<double>(written) / static_cast<double>(total)));
      } catch (...) {
        print("zip progress callback threw");
      }
    });
    timer->schedule(1.0, 1.0);
    timer->resume();
  }

  int exitCode = -1;
  if (ok) {
    exitCode = program == "env" ? runTool("env", arguments, std::move(output))
                                : KTShell::perform({.launchPath = program,
                                                    .arguments = arguments,
                                                    .ignoreEmptyStrings = true,
                                                    .outputCallback = std::move(output)});
  }
  if (timer) timer->cancel();
  {
    std::lock_guard lock(gate->mutex);
    gate->open = false;
  }

  ok = ok && exitCode == 0 && fs::is_regular_file(archive, ec);
  if (ok) {
    setModeForNewFile(archive, zipPath);
    if (::rename(archive.c_str(), zipPath.c_str()) != 0) {
      printOoops(describe(std::error_code(errno, std::generic_category()), archive, zipPath));
      ok = false;
    }
  } else if (!zip.empty()) {
    print("Ooops! Something went wrong: zip ended with status " + std::to_string(exitCode) + " for " +
          zipPath.string());
  }
  removeItem(*stage, ec);
  URL::ktSync();
  return ok;
}

bool zipFolderWith(const std::string& srcPath, const std::string& zipPath,
                   const ZipUtils::ProgressCallback& progress, KTShell::OutputCallback output) {
  const fs::path source = absoluteOf(srcPath);
  std::error_code ec;
  if (!fs::is_directory(source, ec) || source == source.root_path()) {
    printOoops("not a folder to zip: " + srcPath);
    return false;
  }
  std::optional<std::int64_t> total;
  if (progress) total = fu_getFolderSize(source);
  // "./" keeps a name that starts with "-" from reading as an option; zip stores it without.
  return buildArchive(absoluteOf(zipPath), {"-r"}, {"./" + source.filename().string()}, source.parent_path(),
                      total, progress, std::move(output));
}

// A future that runs `work` on a fresh user-initiated queue.
template <class F>
std::future<bool> inBackground(F work) {
  return runDetached<bool>(std::move(work));
}

// Refuses archives whose entries would land outside the destination.
bool archiveIsSafe(const std::string& zipPath) {
  const auto names = ZipUtils::entryNames(zipPath);
  if (!names) {
    print("Ooops! Something went wrong: cannot read the archive " + zipPath);
    return false;
  }
  if (const auto escaping = ZipUtils::escapingEntry(*names)) {
    print("Refusing to unzip " + zipPath + ": the entry \"" + *escaping +
          "\" would land outside the destination");
    return false;
  }
  return true;
}

bool runUnzip(const std::string& zipPath, std::vector<std::string> arguments) {
  if (!archiveIsSafe(zipPath)) return false;
  const int exitCode = runTool("unzip", std::move(arguments));
  URL::ktSync();
  // 1: warnings only, everything was extracted.
  if (exitCode == 0 || exitCode == 1) return true;
  print("Ooops! Something went wrong: unzip ended with status " + std::to_string(exitCode) + " for " +
        zipPath);
  return false;
}

}  // namespace
}  // namespace detail

bool ZipUtils::zipFolder(const std::string& srcPath, const std::string& zipPath,
                         const ProgressCallback& progress) {
  return detail::zipFolderWith(srcPath, zipPath, progress, {});
}

std::future<bool> ZipUtils::asyncZipFolder(const std::string& srcPath, const std::string& zipPath,
                                           OutputCallback outputCallback, EndCallback endCallback) {
  return detail::inBackground(
      [srcPath, zipPath, outputCallback = std::move(outputCallback), endCallback = std::move(endCallback)] {
        const bool ok = detail::zipFolderWith(srcPath, zipPath, {}, outputCallback);
        if (endCallback) detail::invokeGuarded("ZipUtils.asyncZipFolder end callback", endCallback);
        return ok;
      });
}

bool ZipUtils::zipFile(const std::string& srcPath, const std::string& zipPath) {
  const fs::path source = detail::absoluteOf(srcPath);
  std::error_code ec;
  if (fs::is_directory(source, ec)) return zipFolder(srcPath, zipPath);
  if (!detail::itemExists(source)) {
    detail::printOoops("no such file to zip: " + srcPath);
    return false;
  }
  return detail::buildArchive(detail::absoluteOf(zipPath), {"-j"}, {source.string()}, std::nullopt,
                              std::nullopt, {}, {});
}

bool ZipUtils::zipFileList(const std::vector<std::string>& srcPaths, const std::string& zipPath) {
  if (srcPaths.empty()) return false;
  std::vector<std::string> inputs;
  for (const auto& path : srcPaths) {
    const fs::path source = detail::absoluteOf(path);
    if (!detail::itemExists(source)) {
      detail::printOoops("no such file to zip: " + path);
      return false;
    }
    inputs.push_back(source.string());
  }
  return detail::buildArchive(detail::absoluteOf(zipPath), {"-j"}, inputs, std::nullopt, std::nullopt, {},
                              {});
}

bool ZipUtils::zipFileList(const std::vector<URL>& urlList, const URL& to) {
  std::vector<std::string> paths;
  paths.reserve(urlList.size());
  for (const auto& url : urlList) paths.push_back(url.string());
  return zipFileList(paths, to.string());
}

std::optional<std::string> ZipUtils::zipApp(const std::string& appPath, const ProgressCallback& progress) {
  const std::string zipPath = detail::absoluteOf(appPath).string() + ".zip";
  if (!zipFolder(appPath, zipPath, progress)) return std::nullopt;
  return zipPath;
}

bool ZipUtils::unzipFile(const std::string& zipPath, const std::string& destPath) {
  return detail::runUnzip(
      zipPath, {"-o", detail::absoluteOf(zipPath).string(), "-d", detail::absoluteOf(destPath).string()});
}

std::optional<std::string> ZipUtils::unzipFileInTheSameFolder(const std::string& zipPath) {
  const std::string folder = detail::absoluteOf(zipPath).parent_path().string();
  if (!unzipFile(zipPath, folder)) return std::nullopt;
  return folder;
}

bool ZipUtils::unzip(const std::string& path) {
  return detail::runUnzip(path, {"-o", detail::absoluteOf(path).string()});
}

bool ZipUtils::unzipFolder(const std::string& zipPath, const std::string& destPath) {
  const fs::path destination = detail::absoluteOf(destPath);
  if (!detail::runUnzip(zipPath, {"-n", detail::absoluteOf(zipPath).string(), "-d", destination.string()}))
    return false;
  detail::runTool("rm", {"-rf", (destination / "__MACOSX").string()});
  URL::ktSync();
  return true;
}

std::optional<std::vector<std::string>> ZipUtils::entryNames(const std::string& zipPath) {
  const std::string unzip = detail::resolveTool("unzip");
  if (unzip.empty()) {
    print("Ooops! Something went wrong: unzip was not found");
    return std::nullopt;
  }
  std::string listing;
  const int exitCode = shellC(unzip, {"-Z1", detail::absoluteOf(zipPath).string()},
                              [&listing](const std::string& text) { listing += text; });
  if (exitCode != 0) {
    // zipinfo reports an archive without entries as a warning.
    if (exitCode == 1 && listing.find("Empty zipfile.") != std::string::npos)
      return std::vector<std::string>{};
    return std::nullopt;
  }
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < listing.size()) {
    const std::size_t end = std::min(listing.find('\n', pos), listing.size());
    if (end > pos) names.push_back(listing.substr(pos, end - pos));
    pos = end + 1;
  }
  return names;
}

std::optional<std::string> ZipUtils::escapingEntry(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return name;
    std::size_t pos = 0;
    while (pos <= name.size()) {
      const std::size_t end = std::min(name.find_first_of("/\\", pos), name.size());
      if (name.compare(pos, end - pos, "..") == 0 && end - pos == 2) return name;
      pos = end + 1;
    }
  }
  return std::nullopt;
}

bool KTZip::zipFolder(const URL& folderUrl, const URL& zipUrl, const ZipUtils::ProgressCallback& progress) {
  return ZipUtils::zipFolder(folderUrl.string(), zipUrl.string(), progress);
}

std::future<bool> KTZip::asyncZipFolder(const URL& folderUrl, const URL& zipUrl,
                                        ZipUtils::OutputCallback outputCallback,
                                        ZipUtils::EndCallback endCallback) {
  return ZipUtils::asyncZipFolder(folderUrl.string(), zipUrl.string(), std::move(outputCallback),
                                  std::move(endCallback));
}

std::future<bool> URL::zip(const URL& to) const {
  if (isFolder()) return KTZip::asyncZipFolder(*this, to);
  return detail::inBackground([from = string(), to = to.string()] { return ZipUtils::zipFile(from, to); });
}

std::future<bool> URL::asyncUnzip() const {
  return detail::inBackground([path = string()] { return ZipUtils::unzip(path); });
}

bool URL::unzip() const {
  return ZipUtils::unzip(string());
}

void URL::ktSync() {
  (void)shell("/bin/sync", {}, true);
}

}  // namespace ktv
