/*
 * Uploads data to an FTP server and creates folders there through the shared HttpSession, using
 * credentials kept per instance. send makes an asynchronous PUT to the address built by url and
 * reports the outcome once through a callback. sendSync blocks until that callback runs.
 * createFolder makes a blocking HEAD request that asks for missing directories to be created. Each
 * of the three entry points rejects host, folder or file names that contain CR or LF before any
 * request is made.
 */
#include "ktvantor/core/detail/Guarded.hpp"
#include "ktvantor/net/HttpSession.hpp"
#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/remote/VexUp.hpp"

namespace ktv {

FTPUpload::FTPUpload(std::string baseUrl, std::string userName, std::string password,
                     std::string directoryPath)
    : baseUrl_(std::move(baseUrl)),
      userName_(std::move(userName)),
      password_(std::move(password)),
      directoryPath_(std::move(directoryPath)) {}

std::string FTPUpload::url(const std::string& fileName) const {
  // Only the directory plus file name go through percentEncode; baseUrl_ is inserted unencoded.
  // The directory and name are joined with no separator, so directoryPath_ must end in '/' for
  // them to form a path, e.g. "docs/" + "a b.txt".
  return "ftp://" + baseUrl_ + percentEncode(directoryPath_ + fileName, "/");
}

namespace {
bool lineBreakIn(const std::string& s) {
  return s.find_first_of("\r\n") != std::string::npos;
}
}  // namespace

void FTPUpload::send(Data data, const std::string& fileName, std::function<void(bool)> success) {
  auto report = [success = std::move(success)](bool ok) {
    if (!ok) print("Could not open stream");
    if (success) detail::invokeGuarded("FTPUpload.send success", success, ok);
  };
  if (lineBreakIn(fileName) || lineBreakIn(directoryPath_) || lineBreakIn(baseUrl_)) {
    report(false);
    return;
  }
  HttpRequest request{.url = url(fileName), .method = "PUT"};
  request.body.emplace_back(std::move(data));
  request.login = std::pair{userName_, password_};
  HttpSession::shared().start(std::move(request), [report = std::move(report)](HttpResponse&& response) {
    report(response.transportOk());
  });
}

bool FTPUpload::sendSync(Data data, const std::string& fileName) {
  if (HttpSession::refuseOnDeliveryThread("FTPUpload.send")) return false;
  auto done = std::make_shared<std::promise<bool>>();
  auto future = done->get_future();
  // The promise sits behind a shared_ptr because std::function needs a copyable callable and
  // std::promise is move-only.
  send(std::move(data), fileName, [done](bool ok) { done->set_value(ok); });
  const ScopedBlockingWait blocked;
  return future.get();
}

bool FTPUpload::createFolder(const std::string& folder) {
  std::string path = directoryPath_ + folder;
  // Ensures a trailing slash, e.g. directoryPath_ "up/" and folder "a" give "up/a/", so the HEAD
  // request targets the folder itself.
  if (!path.ends_with("/")) path += "/";
  bool ok = !lineBreakIn(path) && !lineBreakIn(baseUrl_);
  if (ok) {
    const auto response =
        HttpSession::shared().perform(HttpRequest{.url = "ftp://" + baseUrl_ + percentEncode(path, "/"),
                                                  .method = "HEAD",
                                                  .login = std::pair{userName_, password_},
                                                  .createMissingFtpDirs = true},
                                      "FTPUpload.createFolder");
    ok = response && response->transportOk();
  }
  if (!ok) print("Could not open stream");
  return ok;
}

}  // namespace ktv
