// KTRemoteStorage: a versioned folder on the FTP repository, reached through VexUp on the
// configured repository (VexUp::setup). Files live at "<version>/<subPath>/<remoteName>" below
// the repository's path; their public address is `vexup.http-url` of ktv::Config (the HTTP
// address of the repository's path, with a trailing "/") followed by the same relative path.
//
// A version, sub-path or remote name with an empty or ".." component, a backslash or a line break
// is refused: the operation fails without contacting the server.
// Threading: as VexUp (any thread; synchronous forms block; asynchronous forms deliver on VexUp's
// queue). The progression callback receives percentages (0...100).
#pragma once

#include "ktvantor/remote/VexUp.hpp"

#include <future>
#include <memory>
#include <string>

namespace ktv {

class KTRemoteStorage {
 public:
  KTRemoteStorage(std::string version, std::string subPath);

  const std::string version;
  const std::string subPath;

  bool uploadFileSync(const std::string& localPath, const std::string& remoteName,
                      VexUp::ProgressionCallback progressionCallback = {});
  [[nodiscard]] std::future<bool> asyncUploadFile(const std::string& localPath, const std::string& remoteName,
                                                  VexUp::ProgressionCallback progressionCallback = {});
  [[nodiscard]] std::future<VexUpOutcome> asyncUploadFileResult(
      const std::string& localPath, const std::string& remoteName,
      VexUp::ProgressionCallback progressionCallback = {});
  bool downloadFileSync(const std::string& remoteName, const std::string& localPath);
  bool delete_(const std::string& remoteName);
  // The public address of the file; empty when the name is refused.
  [[nodiscard]] std::string getRemoteHTTPUrl(const std::string& remoteName) const;

 private:
  // "<version>/<subPath>/<remoteName>", or nothing when a part is refused.
  [[nodiscard]] std::optional<std::string> relativePath(const std::string& remoteName) const;
  std::shared_ptr<VexUp> vexUp_;
};

}  // namespace ktv
