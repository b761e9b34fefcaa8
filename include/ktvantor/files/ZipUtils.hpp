// ZipUtils and KTZip: zip archives made and opened with the system's `zip` and `unzip` programs.
//
// The programs are found by the shell runner's command resolver (the login shell's search path)
// and run with argument lists through KTShell, never as shell text. Every operation ends with a
// flush of the file systems (URL::ktSync).
//
// Folders are archived with the folder itself at the top of the archive ("keep parent"): zipping
// /data/Shots gives entries "Shots/", "Shots/a.mov", ... The archive is built in a private folder
// beside the destination and renamed into place when complete, so a failed run leaves no partial
// archive and an older archive of the same name is replaced, not updated.
//
// Folders given by a symbolic link are followed: the archive holds the folder the link leads to,
// under that folder's own name. Links inside a folder are stored as links; a file given by a link
// is stored with its content under the link's name.
//
// Unzipping lists the archive first ("unzip -Z1") and refuses an archive with an entry that would
// land outside the destination (an absolute name, a ".." component, or a name below another entry
// that is not a folder, which a link could lead anywhere): nothing is extracted, a line is printed
// and the result is false. Then the archive is extracted into a fresh private folder inside the
// destination; symbolic links that lead outside the destination (absolute ones included) are
// dropped with a printed line; and the result is moved into place. Links the destination already
// holds are never followed: overwriting replaces such a link itself. The archive's name is only
// ever a name, never a wildcard pattern.
//
// Failure: false (or nullopt) with a printed line; nothing throws. Blocking: the synchronous forms
// block until the program has exited; the asynchronous forms return at once and run on a fresh
// background queue.
#pragma once

#include "ktvantor/files/URL.hpp"

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace ktv {

class ZipUtils {
 public:
  // Fraction done, 0...1 (an estimate: the archive is compressed).
  using ProgressCallback = std::function<void(double fraction)>;
  using OutputCallback = std::function<void(const std::string& text)>;
  using EndCallback = std::function<void()>;

  // Archives the folder at `srcPath` into `zipPath`, keeping the folder at the archive's top.
  // With `progress`: measures the folder first (fu_getFolderSize) and, every second while the
  // archiver runs, reports the growing archive's size over the folder's size (at most 1), on a
  // background thread; nothing is reported after the call returns.
  static bool zipFolder(const std::string& srcPath, const std::string& zipPath,
                        const ProgressCallback& progress = {});
  // The same off the caller's thread: the archiver's output lines go to `outputCallback` and
  // `endCallback` runs when it is done (both on background threads). The future tells success.
  static std::future<bool> asyncZipFolder(const std::string& srcPath, const std::string& zipPath,
                                          OutputCallback outputCallback = {}, EndCallback endCallback = {});
  // Archives one file, at the top of the archive.
  static bool zipFile(const std::string& srcPath, const std::string& zipPath);
  // Archives the files, each at the top of the archive under its own name (two files with the
  // same name fail).
  static bool zipFileList(const std::vector<std::string>& srcPaths, const std::string& zipPath);
  static bool zipFileList(const std::vector<URL>& urlList, const URL& to);
  // Archives an application bundle (a folder) into "<path>.zip" beside it; that path on success.
  static std::optional<std::string> zipApp(const std::string& appPath, const ProgressCallback& progress = {});

  // "unzip -o zipPath -d destPath": extracts, overwriting existing files (and links). An item that
  // cannot take its place (a file where a folder is, or the reverse) is left out and makes the
  // result false.
  static bool unzipFile(const std::string& zipPath, const std::string& destPath);
  // Extracts into the archive's own folder and returns that folder.
  static std::optional<std::string> unzipFileInTheSameFolder(const std::string& zipPath);
  // "unzip -o path": extracts into the process's current folder.
  static bool unzip(const std::string& path);
  // Extracts without overwriting existing items ("unzip -n"), then removes destPath/__MACOSX. An
  // archive folder where the destination holds a file or a link is left out (result false).
  static bool unzipFolder(const std::string& zipPath, const std::string& destPath);

  // The archive's entry names in archive order, as the bytes the archive holds (not necessarily
  // UTF-8); nullopt when it cannot be listed.
  [[nodiscard]] static std::optional<std::vector<std::string>> entryNames(const std::string& zipPath);
  // The first entry name that would land outside the destination (absolute, with a ".."
  // component, or below another entry that is not a folder; "\" counting as a separator); nullopt
  // when every name stays inside.
  [[nodiscard]] static std::optional<std::string> escapingEntry(const std::vector<std::string>& names);
};

// The URL forms of ZipUtils' folder archiving.
class KTZip {
 public:
  static bool zipFolder(const URL& folderUrl, const URL& zipUrl,
                        const ZipUtils::ProgressCallback& progress = {});
  static std::future<bool> asyncZipFolder(const URL& folderUrl, const URL& zipUrl,
                                          ZipUtils::OutputCallback outputCallback = {},
                                          ZipUtils::EndCallback endCallback = {});
};

}  // namespace ktv
