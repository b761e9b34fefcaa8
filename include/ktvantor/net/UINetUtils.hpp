// UINetUtils: small FTP helpers on the configured account, and two file helpers.
//
// The account comes from ktv::Config: "ftp.server" (host, optionally ":port"), "ftp.user",
// "ftp.password" (empty by default). Transfers go through the shared HttpSession with the user
// name and password handed to libcurl as options: they never appear in a URL, a printed line or a
// command line. Remote paths start with "/"; a CR or LF in one is refused (it would smuggle FTP
// commands); other characters are percent-encoded.
//
// Threading: callbacks run on the session's delivery thread. The synchronous forms block the
// caller and are refused (nothing, false) on the delivery thread.
// Failure: a failed download prints "Error took place while downloading a file. Error
// description: " + the transfer error; folder creation and uploads print "Could not open stream".
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ktv {

class UINetUtils {
 public:
  UINetUtils() = delete;

  [[nodiscard]] static std::string server();
  [[nodiscard]] static std::string user();
  [[nodiscard]] static std::string password();

  // The remote file's bytes; nothing on failure.
  [[nodiscard]] static std::optional<Data> ftpDownloadToData(const std::string& remotePath);
  [[nodiscard]] static std::optional<Data> ftpDownloadSync(const std::string& remotePath);
  static void ftpDownload(const std::string& remotePath,
                          std::function<void(std::optional<Data>)> completionHandler);
  // The remote file parsed as JSON; nothing when it cannot be downloaded or parsed.
  static void ftpDownloadJSONData(const std::string& remotePath,
                                  std::function<void(std::optional<nlohmann::json>)> completionHandler);

  // Uploads the local file to `remotePath`, creating the missing folders of the path.
  static void ftpCreateFolder(const std::filesystem::path& localFile, const std::string& remotePath,
                              std::function<void(bool)> callback);
  // Creates each prefix of `remotePath` in turn (split on "/"); false at the first that fails.
  static bool ftpCreateAllFolders(const std::string& remotePath);
  // Uploads the local file to `remotePath` (FTPUpload); the folder must exist.
  static void ftpUpload(const std::filesystem::path& localFile, const std::string& remotePath,
                        std::function<void(bool)> callback);

  // Downloads `remoteUrl` (KTNet::download) and calls `success` with the result.
  static void downloadFileAsync(const std::string& remoteUrl, const std::filesystem::path& localUrl,
                                std::function<void(bool)> success);

  // Writes the bytes to "temp.ext" in the temporary folder and returns its path (empty on failure).
  static std::filesystem::path saveDataToTempFile(const Data& data);
  [[nodiscard]] static std::optional<Data> fileToData(const std::filesystem::path& url);
};

}  // namespace ktv
