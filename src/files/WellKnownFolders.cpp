// Well-known folders of the user and the machine, resolved the XDG way.
#include "FileSupport.hpp"

#include "ktvantor/files/Files.hpp"
#include "ktvantor/platform/Folders.hpp"

#include <algorithm>
#include <cstdlib>

namespace fs = std::filesystem;

namespace ktv {

// Each folder getter comes in a string form and a URL form, and both read the same `folders::`
// value, so the two forms never disagree.
std::string fu_getDocumentsDirectory() {
  return folders::documents().string();
}
URL fu_getDocumentsFolderURL() {
  return URL(folders::documents());
}

// The folder sits under the user's application support folder and is created on every call before
// its URL is returned.
URL fu_getPrivateDocumentsFolderURL() {
  URL folder(folders::applicationSupport() / "PrivateDocuments");
  fu_createFolder(folder);
  return folder;
}

// The library folder is `~/.local` under the user's home.
std::string fu_getLibraryDirectory() {
  return (folders::home() / ".local").string();
}
URL fu_getLibraryDirectoryURL() {
  return URL(folders::home() / ".local");
}

std::string fu_getApplicationSupportDirectory(bool user) {
  return fu_getApplicationSupportFolderURL(user).string();
}
// With `user` false, the answer is a fixed machine-wide path instead of the per-user folder; the
// cache and preferences getters below follow the same rule.
URL fu_getApplicationSupportFolderURL(bool user) {
  return URL(user ? folders::applicationSupport() : fs::path("/usr/local/share"));
}
URL fu_getCacheFolderUrl(bool user) {
  return URL(user ? folders::caches() : fs::path("/var/cache"));
}
URL fu_getPreferencesFolderUrl(bool user) {
  return URL(user ? folders::preferences() : fs::path("/etc/xdg"));
}

std::string fu_getTempFolder() {
  return folders::temporary().string();
}
std::string fu_desktopPath() {
  return folders::desktop().string();
}
URL fu_desktopUrl() {
  return URL(folders::desktop());
}
URL fu_downloadUrl() {
  return URL(folders::downloads());
}

URL fu_getApplicationsFolder() {
  return URL("/usr/share/applications");
}

// The user's own applications folder comes first, then `<dir>/applications` for each absolute
// entry of the search list, in order. Duplicates are dropped, so "/usr/share::rel:/usr/share" adds
// `/usr/share/applications` only once.
std::vector<URL> fu_getApplicationsFolders() {
  std::vector<URL> result{URL(folders::applicationSupport() / "applications")};
  // $XDG_DATA_DIRS lists the machine's data folders, most important first.
  const char* variable = std::getenv("XDG_DATA_DIRS");
  std::string dirs = variable != nullptr && *variable != '\0' ? variable : "/usr/local/share:/usr/share";
  std::size_t pos = 0;
  // `<=` also visits a segment that ends the string, and a missing ':' is clamped to the end. For
  // "a:b": pos 0 gives "a", pos 2 gives "b", then pos 4 ends the loop.
  while (pos <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', pos), dirs.size());
    const std::string dir = dirs.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    const URL folder(fs::path(dir) / "applications");
    if (std::find(result.begin(), result.end(), folder) == result.end()) result.push_back(folder);
  }
  return result;
}

// An unreadable working directory gives an empty string rather than an error.
std::string fu_getCurrentPath() {
  std::error_code ec;
  const fs::path current = fs::current_path(ec);
  return ec ? std::string() : current.string();
}

URL fu_getURLOfFileInDocumentsFolder(const std::string& fileName) {
  return URL(folders::documents() / fileName);
}

// The copy keeps the source's last path component as its name. The result is nullopt when the
// documents folder cannot be made or the copy fails.
std::optional<URL> fu_copyToDocumentsFolder(const fs::path& url, bool overwrite) {
  const URL target(folders::documents() / detail::lastComponent(url));
  if (!fu_createFolder(folders::documents())) return std::nullopt;
  if (!fu_copyFile(url, target, overwrite)) return std::nullopt;
  return target;
}

URL URL::temp() {
  return URL(folders::temporary());
}
URL URL::desktop() {
  return URL(folders::desktop());
}
URL URL::download() {
  return URL(folders::downloads());
}
URL URL::applicationSupport() {
  return URL(folders::applicationSupport());
}

}  // namespace ktv
