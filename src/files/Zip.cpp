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

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <set>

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
  arguments.insert(arguments.end(), {"-nw", "-b", stage->string(), archive.string()});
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
  std::error_code ec;
  // A symbolic link to a folder is followed: the archive holds the folder it leads to.
  const fs::path source = fs::canonical(absoluteOf(srcPath), ec);
  if (ec || !fs::is_directory(source, ec) || source == source.root_path()) {
    printOoops("not a folder to zip: " + srcPath);
    return false;
  }
  std::optional<std::int64_t> total;
  if (progress) total = fu_getFolderSize(source);
  // "./" keeps a name that starts with "-" from reading as an option; zip stores it without.
  // Links inside the folder are stored as links ("-y").
  return buildArchive(absoluteOf(zipPath), {"-r", "-y"}, {"./" + source.filename().string()},
                      source.parent_path(), total, progress, std::move(output));
}

// A future that runs `work` on a fresh user-initiated queue.
template <class F>
std::future<bool> inBackground(F work) {
  return runDetached<bool>(std::move(work));
}

// A private folder holding one symbolic link with a plain name to an archive. unzip and zipinfo
// read their archive argument as a wildcard pattern ("w/[ab].zip" opens "w/a.zip"); the link's name
// matches nothing but itself.
class PlainArchiveName {
 public:
  explicit PlainArchiveName(const std::string& zipPath) {
    const fs::path archive = absoluteOf(zipPath);
    std::error_code ec;
    if (!fs::is_regular_file(archive, ec)) return;
    std::string pattern = (fs::path(fu_getTempFolder()) / "ktv-archive-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    fs::create_symlink(archive, *folder_ / "archive.zip", ec);
    if (!ec) path_ = (*folder_ / "archive.zip").string();
  }
  ~PlainArchiveName() {
    std::error_code ec;
    if (folder_) removeItem(*folder_, ec);
  }
  PlainArchiveName(const PlainArchiveName&) = delete;
  PlainArchiveName& operator=(const PlainArchiveName&) = delete;

  // Empty when the archive is not a readable file or the link could not be made.
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::optional<fs::path> folder_;
  std::string path_;
};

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

using Components = std::vector<std::string>;

fs::path joined(const fs::path& root, const Components& components) {
  fs::path path = root;
  for (const auto& c : components) path /= c;
  return path;
}

// Resolves `target` from the folder `at` (components below `root`) as the kernel would, following
// the symbolic links found below root. The resolved components, or nullopt when the way leaves
// root at any step, is absolute, or loops.
std::optional<Components> resolveInside(const fs::path& root, Components at, const fs::path& target,
                                        int& hops) {
  if (target.is_absolute()) return std::nullopt;
  for (const auto& part : target) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (at.empty()) return std::nullopt;
      at.pop_back();
      continue;
    }
    at.push_back(name);
    const fs::path here = joined(root, at);
    const auto st = lstatOf(here);
    if (!st || !S_ISLNK(st->st_mode)) continue;
    std::error_code ec;
    const fs::path next = fs::read_symlink(here, ec);
    if (ec || ++hops > 40) return std::nullopt;
    at.pop_back();
    auto resolved = resolveInside(root, std::move(at), next, hops);
    if (!resolved) return std::nullopt;
    at = std::move(*resolved);
  }
  return at;
}

// Whether the link at `root`/`link` leads to a place inside root.
bool linkStaysInside(const fs::path& root, const fs::path& link) {
  Components at;
  for (const auto& part : link.parent_path()) at.push_back(part.string());
  std::error_code ec;
  const fs::path target = fs::read_symlink(root / link, ec);
  int hops = 0;
  return !ec && resolveInside(root, std::move(at), target, hops).has_value();
}

// The symbolic links below `root` (relative to it), links not followed.
std::vector<fs::path> linksBelow(const fs::path& root) {
  std::vector<fs::path> links;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec)) links.push_back(it->path().lexically_relative(root));
  }
  return links;
}

// Drops a link that leads outside `root`, and says so.
void dropLink(const fs::path& root, const fs::path& link, const std::string& zipPath) {
  std::error_code ec;
  fs::remove(root / link, ec);
  print("Dropped the symbolic link \"" + link.string() + "\" of " + zipPath +
        ": it leads outside the destination");
}

enum class Existing : std::uint8_t { overwrite, keep };

// Moves what `from` holds into `to`, never following a link that `to` holds. An item already there
// is replaced (overwrite; a link where a folder arrives too) or kept (keep); an item that cannot
// take its place is left out with a printed line and makes the result false. `placed` gets the
// items moved into place (relative to the destination).
bool mergeInto(const fs::path& from, const fs::path& to, const fs::path& relative, Existing existing,
               std::vector<fs::path>& placed) {
  bool ok = true;
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    const fs::path destination = to / name;
    const auto there = lstatOf(destination);
    const auto here = lstatOf(it->path());
    if (!here) continue;
    const bool folderArrives = S_ISDIR(here->st_mode);
    if (there && folderArrives && S_ISDIR(there->st_mode)) {
      ok = mergeInto(it->path(), destination, relative / name, existing, placed) && ok;
      continue;
    }
    if (there) {
      // Overwriting replaces a file or a link (the link itself, never what it leads to); a folder
      // is never replaced by a file, nor a file by a folder.
      const bool replaceable = existing == Existing::overwrite && !S_ISDIR(there->st_mode) &&
                               (!folderArrives || S_ISLNK(there->st_mode));
      if (!replaceable) {
        if (existing == Existing::overwrite || folderArrives) {
          print("Ooops! Something went wrong: " + destination.string() +
                " is in the way; the archive's item " + (relative / name).string() + " was not extracted");
          ok = false;
        }
        continue;
      }
      if (folderArrives) ::unlink(destination.c_str());
    }
    if (::rename(it->path().c_str(), destination.c_str()) != 0) {
      printOoops(describe(std::error_code(errno, std::generic_category()), it->path(), destination));
      ok = false;
      continue;
    }
    placed.push_back(relative / name);
  }
  return ok && !ec;
}

// Whether `path` is `prefix` or lies below it.
bool isWithin(const fs::path& path, const fs::path& prefix) {
  return std::mismatch(prefix.begin(), prefix.end(), path.begin(), path.end()).first == prefix.end();
}

// Extracts the archive into a fresh private folder inside the destination, drops the links that
// lead outside it, and moves the result into place without following the destination's links.
bool runUnzip(const std::string& zipPath, const fs::path& destinationPath, Existing existing) {
  if (!archiveIsSafe(zipPath)) return false;
  const PlainArchiveName archive(zipPath);
  if (archive.path().empty()) {
    print("Ooops! Something went wrong: cannot read the archive " + zipPath);
    return false;
  }
  const fs::path destination = absoluteOf(destinationPath.string());
  std::error_code ec;
  fs::create_directories(destination, ec);
  std::string pattern = (destination / ".ktv-unzip-XXXXXX").string();
  if (ec || ::mkdtemp(pattern.data()) == nullptr) {
    printOoops(describe(ec ? ec : std::error_code(errno, std::generic_category()), destination));
    return false;
  }
  const fs::path stage = pattern;
  const int exitCode = runTool("unzip", {"-o", archive.path(), "-d", stage.string()});
  // 1: warnings only, everything was extracted.
  bool ok = exitCode == 0 || exitCode == 1;
  if (!ok) {
    print("Ooops! Something went wrong: unzip ended with status " + std::to_string(exitCode) + " for " +
          zipPath);
  }
  std::vector<fs::path> links;
  if (ok) {
    for (const auto& link : linksBelow(stage)) {
      if (linkStaysInside(stage, link)) {
        links.push_back(link);
      } else {
        dropLink(stage, link, zipPath);
      }
    }
    std::vector<fs::path> placed;
    ok = mergeInto(stage, destination, {}, existing, placed);
    // Links that arrived may meet the destination's own links: check them where they now are.
    for (const auto& link : links) {
      const bool arrived =
          std::any_of(placed.begin(), placed.end(), [&](const fs::path& p) { return isWithin(link, p); });
      if (arrived && !linkStaysInside(destination, link)) dropLink(destination, link, zipPath);
    }
  }
  removeItem(stage, ec);
  URL::ktSync();
  return ok;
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
  return detail::runUnzip(zipPath, destPath, detail::Existing::overwrite);
}

std::optional<std::string> ZipUtils::unzipFileInTheSameFolder(const std::string& zipPath) {
  const std::string folder = detail::absoluteOf(zipPath).parent_path().string();
  if (!unzipFile(zipPath, folder)) return std::nullopt;
  return folder;
}

bool ZipUtils::unzip(const std::string& path) {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) {
    detail::printOoops(detail::describe(ec, "."));
    return false;
  }
  return detail::runUnzip(path, here, detail::Existing::overwrite);
}

bool ZipUtils::unzipFolder(const std::string& zipPath, const std::string& destPath) {
  const fs::path destination = detail::absoluteOf(destPath);
  if (!detail::runUnzip(zipPath, destination, detail::Existing::keep)) return false;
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
  const detail::PlainArchiveName archive(zipPath);
  if (archive.path().empty()) return std::nullopt;
  // The names arrive as raw bytes (they need not be UTF-8); the shell appends zipinfo's status.
  const std::string output =
      shell("/bin/sh", {"-c", "\"$0\" -Z1 \"$1\"; printf '\\n%d' \"$?\"", unzip, archive.path()});
  const std::size_t statusStart = output.rfind('\n');
  if (statusStart == std::string::npos) return std::nullopt;
  const std::string status = output.substr(statusStart + 1);
  const std::string listing = output.substr(0, statusStart);
  if (status != "0") {
    // zipinfo reports an archive without entries as a warning.
    if (status == "1" && listing.find("Empty zipfile.") != std::string::npos)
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
  // The components of each name ("/" and "\\" separate, "." and empty ones drop out).
  auto componentsOf = [](const std::string& name) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= name.size()) {
      const std::size_t end = std::min(name.find_first_of("/\\", pos), name.size());
      std::string part = name.substr(pos, end - pos);
      if (!part.empty() && part != ".") parts.push_back(std::move(part));
      pos = end + 1;
    }
    return parts;
  };
  std::set<std::vector<std::string>> notFolders;  // entries without a trailing separator
  for (const auto& name : names) {
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return name;
    const auto parts = componentsOf(name);
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return name;
    if (!name.empty() && name.back() != '/' && name.back() != '\\') notFolders.insert(parts);
  }
  // An entry below a file or link of the same archive: a link could lead it anywhere.
  for (const auto& name : names) {
    auto parts = componentsOf(name);
    while (!parts.empty()) {
      parts.pop_back();
      if (notFolders.count(parts) != 0) return name;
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
