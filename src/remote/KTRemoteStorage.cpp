/*
 * Maps a caller's remote name to the path version/subPath/name and forwards uploads, downloads,
 * deletes and URL building to the VexUp client created in the constructor. Every method first runs
 * the joined path through a check that refuses empty, "." or ".." components, backslashes and line
 * breaks. A refused name never reaches the client; it yields false, an empty string, or a future
 * that already holds a failure. The synchronous and asynchronous variants differ only in how the
 * client's outcome is handed back.
 */
#include "ktvantor/remote/KTRemoteStorage.hpp"

#include "ktvantor/core/Config.hpp"

#include <sstream>

namespace ktv {

namespace {

// True when every "/"-separated component is a plain name.
bool isPlainPath(const std::string& path) {
  // An empty path, or one holding a backslash, CR or LF, is refused before splitting, because
  // splitting on '/' alone would not catch these characters.
  if (path.empty() || path.find_first_of("\\\r\n") != std::string::npos) return false;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    // Empty parts catch doubled or leading slashes: "v1//a" splits into "v1", "", "a" and fails. A
    // trailing slash leaves no empty part for getline, so the return below checks for it
    // separately.
    if (part.empty() || part == "." || part == "..") return false;
  }
  return !path.ends_with('/');
}

// Builds a future that is already satisfied, so callers of the result variant get a failed outcome
// with code -1 and the client is never contacted.
std::future<VexUpOutcome> refused() {
  std::promise<VexUpOutcome> promise;
  promise.set_value({false, -1, "nome remoto non valido"});
  return promise.get_future();
}

}  // namespace

KTRemoteStorage::KTRemoteStorage(std::string version, std::string subPath)
    : version(std::move(version)), subPath(std::move(subPath)), vexUp_(VexUp::setup()) {}

std::optional<std::string> KTRemoteStorage::relativePath(const std::string& remoteName) const {
  // The check runs on the joined string, so an empty or dotted version or subPath makes every name
  // fail. For example, version "2", subPath "img" and name "a.png" give "2/img/a.png".
  auto path = version + "/" + subPath + "/" + remoteName;
  return isPlainPath(path) ? std::optional(std::move(path)) : std::nullopt;
}

bool KTRemoteStorage::uploadFileSync(const std::string& localPath, const std::string& remoteName,
                                     VexUp::ProgressionCallback progressionCallback) {
  const auto path = relativePath(remoteName);
  return path && vexUp_->uploadFileResult(localPath, *path, std::move(progressionCallback)).success;
}

std::future<bool> KTRemoteStorage::asyncUploadFile(const std::string& localPath,
                                                   const std::string& remoteName,
                                                   VexUp::ProgressionCallback progressionCallback) {
  const auto path = relativePath(remoteName);
  // The deferred task keeps the return type a std::future<bool> but does no work until get() or
  // wait() is called.
  if (!path) return std::async(std::launch::deferred, [] { return false; });
  return vexUp_->asyncUploadFileChecked(localPath, *path, std::move(progressionCallback));
}

std::future<VexUpOutcome> KTRemoteStorage::asyncUploadFileResult(
    const std::string& localPath, const std::string& remoteName,
    VexUp::ProgressionCallback progressionCallback) {
  const auto path = relativePath(remoteName);
  if (!path) return refused();
  return vexUp_->asyncUploadFileResult(localPath, *path, std::move(progressionCallback));
}

bool KTRemoteStorage::downloadFileSync(const std::string& remoteName, const std::string& localPath) {
  const auto path = relativePath(remoteName);
  return path && vexUp_->downloadFile(*path, localPath).success;
}

bool KTRemoteStorage::delete_(const std::string& remoteName) {
  const auto path = relativePath(remoteName);
  return path && vexUp_->deleteRemoteFile(*path).success;
}

std::string KTRemoteStorage::getRemoteHTTPUrl(const std::string& remoteName) const {
  const auto path = relativePath(remoteName);
  // The configured base is joined with no separator. If the key is missing, the result is just the
  // relative path.
  return path ? Config::get("vexup.http-url", "") + *path : "";
}

}  // namespace ktv
