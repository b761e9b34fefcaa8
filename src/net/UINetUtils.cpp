#include "ktvantor/net/UINetUtils.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/core/detail/Guarded.hpp"
#include "ktvantor/net/HttpSession.hpp"
#include "ktvantor/platform/Folders.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/remote/VexUp.hpp"
#include "net/NetSupport.hpp"

#include <fstream>

namespace ktv {

namespace fs = std::filesystem;

namespace {

// True when the text holds either line-break character.
bool lineBreakIn(const std::string& s) {
  return s.find_first_of("\r\n") != std::string::npos;
}

std::optional<HttpRequest> downloadRequest(const std::string& remotePath) {
  const std::string host = UINetUtils::server();
  // FTP commands are line-based, so a line break in the host or path is refused here rather than
  // sent.
  if (host.empty() || lineBreakIn(remotePath) || lineBreakIn(host)) return std::nullopt;
  return HttpRequest{.url = "ftp://" + host + percentEncode(remotePath, "/"),
                     .login = std::pair{UINetUtils::user(), UINetUtils::password()}};
}

// The body is moved out, so the response is spent after this call; a failed transfer prints its
// error text and gives nothing.
std::optional<Data> downloaded(HttpResponse&& response) {
  if (!response.transportOk()) {
    print("Error took place while downloading a file. Error description: " + response.errorText);
    return std::nullopt;
  }
  return std::move(response.body);
}

void printRefusedDownload() {
  print("Error took place while downloading a file. Error description: no FTP server or an invalid path");
}

// An FTPUpload with an empty folder, for folder creation where each path handed to it is a full
// one.
FTPUpload uploader() {
  return FTPUpload(UINetUtils::server(), UINetUtils::user(), UINetUtils::password(), "");
}

}  // namespace

// All three settings default to empty; an empty server makes every transfer below refuse or fail.
std::string UINetUtils::server() {
  return Config::get("ftp.server", "");
}
std::string UINetUtils::user() {
  return Config::get("ftp.user", "");
}
std::string UINetUtils::password() {
  return Config::get("ftp.password", "");
}

// Nothing when the request is refused, when perform gives no response, or when the transfer
// failed; otherwise the whole body in memory.
std::optional<Data> UINetUtils::ftpDownloadToData(const std::string& remotePath) {
  auto request = downloadRequest(remotePath);
  if (!request) {
    printRefusedDownload();
    return std::nullopt;
  }
  auto response = HttpSession::shared().perform(std::move(*request), "UINetUtils.ftpDownload");
  if (!response) return std::nullopt;
  return downloaded(std::move(*response));
}

std::optional<Data> UINetUtils::ftpDownloadSync(const std::string& remotePath) {
  return ftpDownloadToData(remotePath);
}

void UINetUtils::ftpDownload(const std::string& remotePath,
                             std::function<void(std::optional<Data>)> completionHandler) {
  auto request = downloadRequest(remotePath);
  if (!request) {
    printRefusedDownload();
    // A refused request calls the handler synchronously with nothing, before ftpDownload returns.
    if (completionHandler)
      detail::invokeGuarded("UINetUtils.ftpDownload completionHandler", completionHandler, std::nullopt);
    return;
  }
  HttpSession::shared().start(
      std::move(*request), [handler = std::move(completionHandler)](HttpResponse&& response) {
        auto data = downloaded(std::move(response));
        if (handler)
          detail::invokeGuarded("UINetUtils.ftpDownload completionHandler", handler, std::move(data));
      });
}

void UINetUtils::ftpDownloadJSONData(const std::string& remotePath,
                                     std::function<void(std::optional<nlohmann::json>)> completionHandler) {
  ftpDownload(remotePath, [handler = std::move(completionHandler)](std::optional<Data> data) {
    std::optional<nlohmann::json> json;
    if (data) {
      // Parsing with exceptions turned off gives a discarded value for invalid input, an empty
      // body included, and that becomes nothing.
      auto parsed = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
      if (!parsed.is_discarded()) json = std::move(parsed);
    }
    if (handler)
      detail::invokeGuarded("UINetUtils.ftpDownloadJSONData completionHandler", handler, std::move(json));
  });
}

// Creates missing folders by uploading localFile to remotePath with createMissingFtpDirs set, so
// the folders come into being as part of the PUT.
void UINetUtils::ftpCreateFolder(const fs::path& localFile, const std::string& remotePath,
                                 std::function<void(bool)> callback) {
  auto report = [callback = std::move(callback)](bool ok) {
    // Refused and failed transfers alike print the same line before the callback gets false.
    if (!ok) print("Could not open stream");
    if (callback) detail::invokeGuarded("UINetUtils.ftpCreateFolder callback", callback, ok);
  };
  const std::string host = server();
  if (host.empty() || lineBreakIn(remotePath) || lineBreakIn(host)) {
    report(false);
    return;
  }
  HttpRequest request{.url = "ftp://" + host + percentEncode(remotePath, "/"), .method = "PUT"};
  request.body.emplace_back(localFile);
  request.login = std::pair{user(), password()};
  request.createMissingFtpDirs = true;
  HttpSession::shared().start(std::move(request), [report = std::move(report)](HttpResponse&& response) {
    report(response.transportOk());
  });
}

// Creates each prefix of remotePath in turn, synchronously: a//b/ gives /a and then /a/b, because
// empty segments are skipped. An empty path returns true without contacting the server, and the
// walk stops at the first prefix createFolder rejects.
bool UINetUtils::ftpCreateAllFolders(const std::string& remotePath) {
  if (server().empty()) {
    print("Could not open stream");
    return false;
  }
  FTPUpload ftp = uploader();
  std::string prefix;
  std::size_t start = 0;
  while (start < remotePath.size()) {
    const auto end = remotePath.find('/', start);
    const std::string part =
        remotePath.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) {
      prefix += "/" + part;
      if (!ftp.createFolder(prefix)) return false;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

void UINetUtils::ftpUpload(const fs::path& localFile, const std::string& remotePath,
                           std::function<void(bool)> callback) {
  auto data = detail::readFileBytes(localFile);
  const auto slash = remotePath.rfind('/');
  // Splits at the last slash: dir/sub/f.pdf gives folder dir/sub/ and name f.pdf, f.pdf gives
  // folder / and the same name, and dir/ gives an empty name, which is refused below.
  const std::string folder = slash == std::string::npos ? std::string("/") : remotePath.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? remotePath : remotePath.substr(slash + 1);
  // The failure path calls the callback synchronously; otherwise the callback is moved into send.
  if (!data || name.empty() || server().empty()) {
    print("Could not open stream");
    if (callback) detail::invokeGuarded("UINetUtils.ftpUpload callback", callback, false);
    return;
  }
  FTPUpload(server(), user(), password(), folder).send(std::move(*data), name, std::move(callback));
}

void UINetUtils::downloadFileAsync(const std::string& remoteUrl, const fs::path& localUrl,
                                   std::function<void(bool)> success) {
  // No expected size and no progress callback; the boolean from the download is passed straight to
  // success.
  detail::startDownload(remoteUrl, localUrl, std::nullopt, nullptr, [success = std::move(success)](bool ok) {
    if (success) detail::invokeGuarded("UINetUtils.downloadFileAsync success", success, ok);
  });
}

fs::path UINetUtils::saveDataToTempFile(const Data& data) {
  const fs::path folder = folders::temporary();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A fixed name, so each call overwrites the file written by the previous one.
  const fs::path file = folder / "temp.ext";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  out.close();
  // Checked after close, so a failed open, write or close all give an empty path; a folder that
  // could not be created shows up here as a failed open.
  if (!out) return {};
  return file;
}

std::optional<Data> UINetUtils::fileToData(const fs::path& url) {
  return detail::readFileBytes(url);
}

}  // namespace ktv
