/*
 * Convenience network calls built on HttpSession::shared(). Each call builds an HttpRequest,
 * starts it, and turns the response into a std::future or a completion handler, mostly through
 * startMapped. Downloads stream through DownloadJob into a hidden file beside the destination,
 * which is renamed into place only once the whole body is written. Multipart uploads send a head,
 * the content part and a tail, and the session reads file content only while sending. Completions
 * and download progress callbacks run on the session's delivery thread; download_old instead runs
 * the curl command line tool on a detached task.
 */
#include "ktvantor/net/KTNet.hpp"

#include "ktvantor/core/detail/FreshQueue.hpp"
#include "ktvantor/core/detail/Guarded.hpp"
#include "ktvantor/platform/Folders.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/platform/Uuid.hpp"
#include "ktvantor/process/KTShell.hpp"
#include "ktvantor/text/KTId.hpp"
#include "net/NetSupport.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace ktv {

namespace fs = std::filesystem;

namespace {

// Writes smaller than this are gathered before reaching the file. A piece at least this large
// arriving with an empty buffer is written straight through.
constexpr std::size_t kDownloadBlock = 65536;
// Progress from incoming data is reported at most every 100 ms. Stage messages from report() are
// always sent.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

std::string base64(std::string_view text) {
  // Sized for 4 characters per 3 input bytes, so 5 bytes give 8 characters. It is then cut to the
  // length EVP_EncodeBlock returns, and a negative result leaves it empty.
  std::string out(4 * ((text.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return out;
}

// Repeated field names are merged into one comma-joined value by HttpHeaders::add.
HttpHeaders headersOf(const std::vector<KTNet::Value>& values) {
  HttpHeaders headers;
  for (const auto& v : values) headers.add(v.field, v.value);
  return headers;
}

// Starts the request and maps its response through `answer` into the future.
template <class T, class F>
std::future<T> startMapped(HttpRequest request, F answer) {
  // A transport failure is printed before mapping. An exception thrown by `answer` is stored in
  // the future rather than escaping onto the delivery thread.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  HttpSession::shared().start(std::move(request),
                              [promise, answer = std::move(answer)](HttpResponse&& response) {
                                if (!response.transportOk()) detail::printTransportError(response);
                                try {
                                  promise->set_value(answer(response));
                                } catch (...) {
                                  promise->set_exception(std::current_exception());
                                }
                              });
  return future;
}

// Only the transport result is checked, so an error status still delivers its body. The body is
// moved out of the response.
std::optional<Data> bodyIfDelivered(HttpResponse& response) {
  if (!response.transportOk()) return std::nullopt;
  return std::move(response.body);
}

// Also gives nullopt when the body is not valid UTF-8.
std::optional<std::string> textIfDelivered(const HttpResponse& response) {
  if (!response.transportOk()) return std::nullopt;
  return response.bodyText();
}

// A temporary file name beside the destination: ".<name>.<uuid>.part".
fs::path temporaryBeside(const fs::path& destination) {
  // The dot prefix hides the file. The UUID keeps two downloads to one destination from colliding.
  // For example, dir/a.zip gives dir/.a.zip.<uuid>.part.
  return destination.parent_path() /
         ("." + destination.filename().string() + "." + newUuidString() + ".part");
}

// One streamed download (see KTNet::download). Lives until its completion has run.
class DownloadJob {
 public:
  DownloadJob(std::string url, fs::path destination, std::optional<std::int64_t> supposedSize,
              KTNet::ProgressCallback callback, std::function<void(bool)> done)
      : url_(std::move(url)),
        destination_(std::move(destination)),
        supposedSize_(supposedSize),
        progress_(destination_.filename().string()),
        callback_(std::move(callback)),
        done_(std::move(done)) {}
  // Closing and unlinking here cleans up a download whose finish() never completed the rename.
  ~DownloadJob() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }
  DownloadJob(const DownloadJob&) = delete;
  DownloadJob& operator=(const DownloadJob&) = delete;

  // Runs the download; `done` gets the result on the delivery thread (on the caller's thread
  // when the URL is refused).
  static void start(std::shared_ptr<DownloadJob> job) {
    job->report("Checking remote URL: " + job->url_);
    if (!httpUrlIsValid(job->url_) || job->destination_.filename().empty()) {
      job->done_(false);
      return;
    }
    job->report("Pre-Downloading " + job->destination_.filename().string());
    HttpRequest request{
        .url = job->url_,
        .onData = [job](const char* bytes, std::size_t size) { return job->write(bytes, size); },
        .onResponse =
            [job](const HttpResponseHead& head) { return job->begin(head.status, head.contentLength); }};
    HttpSession::shared().start(std::move(request),
                                [job](HttpResponse&& response) { job->finish(response); });
  }

 private:
  void report(std::string notes) {
    progress_.notes = std::move(notes);
    if (callback_) detail::invokeGuarded("KTNet.download progress", callback_, progress_);
  }

  // Runs once, from the first data piece, or from finish() when no body arrived. Returning false
  // for a non-2xx status or an uncreatable file aborts the transfer. O_EXCL refuses an existing
  // file.
  bool begin(long status, std::optional<std::int64_t> length) {
    began_ = true;
    if (status < 200 || status > 299) {
      print("KTNet.download: HTTP status " + std::to_string(status) + " for " +
            destination_.filename().string());
      return false;
    }
    // Prefers the server's Content-Length and falls back to the caller's expected size.
    progress_.bytesExpected = length ? length : supposedSize_;
    report("Creating Local File...");
    temporary_ = temporaryBeside(destination_);
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      temporary_.clear();
      print("Ooops! Something went wrong: cannot create a file beside " + destination_.string());
      return false;
    }
    buffer_.reserve(kDownloadBlock);
    lastReport_ = SteadyClock::now();
    return true;
  }

  // Returning false makes the session abort the transfer. The count is raised before writing, so
  // it includes a piece whose write failed.
  bool write(const char* bytes, std::size_t size) {
    progress_.bytesDownloaded += static_cast<std::int64_t>(size);
    // As bytes, so that the append is one copy rather than a conversion per element.
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes);
    if (buffer_.empty() && size >= kDownloadBlock) {
      if (!writeAll(data, size)) return false;
    } else {
      buffer_.insert(buffer_.end(), data, data + size);
      if (buffer_.size() >= kDownloadBlock && !flush()) return false;
    }
    const auto now = SteadyClock::now();
    if (callback_ && now - lastReport_ >= kProgressInterval) {
      lastReport_ = now;
      detail::invokeGuarded("KTNet.download progress", callback_, progress_);
    }
    return true;
  }

  // The buffer is emptied even when the write fails.
  bool flush() {
    const bool ok = writeAll(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
  }

  // Loops because write() may accept only part of the bytes.
  bool writeAll(const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, bytes, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        print("Ooops! Something went wrong: writing " + temporary_.string() + " failed");
        return false;
      }
      bytes += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // The steps run in order: flush, close, rename. The close result is checked because write errors
  // can surface only at close. On any failure the temporary file is removed and done_ receives
  // false.
  void finish(const HttpResponse& response) {
    bool ok = response.transportOk();
    // Aborted transfers are not printed again, since begin() or the write path already printed
    // why.
    if (!ok && response.error != HttpError::aborted) detail::printTransportError(response);
    // A body-less answer never reached begin().
    if (ok && !began_) ok = begin(response.status, response.contentLength);
    if (ok) {
      report("Flushing and Finishing...");
      ok = flush();
      ok = ::close(fd_) == 0 && ok;
      fd_ = -1;
      if (ok && ::rename(temporary_.c_str(), destination_.c_str()) != 0) {
        print("Ooops! Something went wrong: cannot move the download to " + destination_.string());
        ok = false;
      }
      if (ok) {
        temporary_.clear();
        report("Done...");
      }
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (!ok && !temporary_.empty()) {
      ::unlink(temporary_.c_str());
      temporary_.clear();
    }
    done_(ok);
  }

  std::string url_;
  fs::path destination_;
  std::optional<std::int64_t> supposedSize_;
  KTNet::DownloadProgress progress_;
  KTNet::ProgressCallback callback_;
  std::function<void(bool)> done_;
  fs::path temporary_;
  int fd_ = -1;
  bool began_ = false;
  Data buffer_;
  SteadyClock::time_point lastReport_{};
};

// The multipart request of one file part.
HttpRequest multipartRequest(std::string url, const std::string& fileName, const std::string& mimetype,
                             HttpBodyPart content) {
  // A fresh UUID serves as boundary, so it is unlikely to appear in the content.
  const std::string boundary = newUuidString();
  const std::string head = KTNet::multipartHead(boundary, fileName, mimetype);
  const std::string tail = KTNet::multipartTail(boundary);
  return HttpRequest{
      .url = std::move(url),
      .method = "POST",
      .headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
      .body = {Data(head.begin(), head.end()), std::move(content), Data(tail.begin(), tail.end())},
      .timeout = 60};
}

}  // namespace

// Rejects credentials that are not valid UTF-8 by reusing bodyText. Otherwise it builds a Basic
// Authorization field, so user "a" with password "b" gives "Basic YTpi".
std::optional<KTNet::Value> KTNet::User::fieldValue() const {
  const std::string text = user + ":" + password;
  if (!HttpResponse{.body = Data(text.begin(), text.end())}.bodyText()) return std::nullopt;
  return Value("Basic " + base64(text), "Authorization");
}

// Returns a fraction rather than a percent: 50 of 200 bytes gives 0.25. The result is 0 while the
// expected size is unknown or not positive.
double KTNet::DownloadProgress::percentage() const {
  if (!bytesExpected || *bytesExpected <= 0) return 0;
  return static_cast<double>(bytesDownloaded) / static_cast<double>(*bytesExpected);
}

std::string KTNet::DownloadProgress::discorsiveEta(Date now) const {
  return eta.getDiscorsiveEta(percentage(), now);
}

std::int64_t KTNet::DownloadProgress::overallSpeed(Date now) const {
  // Counts whole seconds. For example, 3,000,000 bytes after 2.9 s gives 2 seconds and 1,500,000
  // bytes per second. Under one second the result is 0.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - eta.startTime()).count();
  if (seconds < 1) return 0;
  return bytesDownloaded / seconds;
}

// The eta estimators are compared only by their start time.
bool KTNet::DownloadProgress::operator==(const DownloadProgress& other) const {
  return itemName == other.itemName && bytesDownloaded == other.bytesDownloaded &&
         bytesExpected == other.bytesExpected && notes == other.notes &&
         eta.startTime() == other.eta.startTime();
}

// An invalid URL gives a future that already holds an invalid_argument exception, and nothing is
// sent.
std::future<std::optional<Data>> KTNet::data(std::string url) {
  if (!httpUrlIsValid(url)) {
    std::promise<std::optional<Data>> failed;
    failed.set_exception(std::make_exception_ptr(std::invalid_argument("invalid URL: " + url)));
    return failed.get_future();
  }
  return data(HttpRequest{.url = std::move(url)});
}

std::future<std::optional<Data>> KTNet::data(HttpRequest request) {
  return startMapped<std::optional<Data>>(std::move(request), bodyIfDelivered);
}

// Text is returned only for status 200 with a non-empty body that is valid UTF-8.
std::future<std::optional<std::string>> KTNet::get(std::string at, std::vector<Value> fields) {
  return startMapped<std::optional<std::string>>(
      HttpRequest{.url = std::move(at), .headers = headersOf(fields), .timeout = 60},
      [](const HttpResponse& response) -> std::optional<std::string> {
        if (!response.transportOk() || response.status != 200 || response.body.empty()) return std::nullopt;
        return response.bodyText();
      });
}

std::future<std::optional<std::string>> KTNet::source(std::string url, std::optional<User> withUser,
                                                      std::optional<int> requestTimeout,
                                                      std::optional<int> resourceTimeout) {
  // Timeouts are in seconds. Without a request timeout, 60 s is used. The resource timeout caps
  // the whole transfer.
  HttpRequest request{.url = std::move(url), .timeout = requestTimeout ? *requestTimeout : 60.0};
  if (resourceTimeout) request.resourceTimeout = *resourceTimeout;
  if (withUser) {
    // set replaces any Authorization field. Credentials that fieldValue rejects leave the request
    // unauthenticated.
    if (const auto field = withUser->fieldValue()) request.headers.set(field->field, field->value);
  }
  return startMapped<std::optional<std::string>>(std::move(request), textIfDelivered);
}

std::future<std::optional<Data>> KTNet::post(std::string url, std::optional<std::string> withBody,
                                             std::vector<Value> values) {
  HttpRequest request{.url = std::move(url), .method = "POST", .headers = headersOf(values)};
  // Without a body this is a POST with an empty payload.
  if (withBody) request.body.emplace_back(Data(withBody->begin(), withBody->end()));
  return startMapped<std::optional<Data>>(std::move(request), bodyIfDelivered);
}

std::future<std::optional<Data>> KTNet::post(std::string url, std::optional<std::string> withBody,
                                             std::string value, std::string field) {
  return post(std::move(url), std::move(withBody), {Value(std::move(value), std::move(field))});
}

std::future<std::optional<std::string>> KTNet::post(std::string url,
                                                    std::map<std::string, std::string> fields,
                                                    std::string body, std::optional<int> timeout) {
  // The body is always sent, even when empty. Headers are added one by one, so the map's sorted
  // order is the order they are sent in.
  HttpRequest request{.url = std::move(url),
                      .method = "POST",
                      .body = {Data(body.begin(), body.end())},
                      .timeout = timeout ? *timeout : 60.0};
  for (const auto& [field, value] : fields) request.headers.add(field, value);
  return startMapped<std::optional<std::string>>(std::move(request), textIfDelivered);
}

std::future<bool> KTNet::post(Data data, std::string to) {
  HttpRequest request{.url = std::move(to), .method = "POST"};
  request.body.emplace_back(std::move(data));
  return startMapped<bool>(std::move(request),
                           [](const HttpResponse& response) { return response.transportOk(); });
}

std::future<std::optional<Data>> KTNet::upload(fs::path localUrl, std::string uploadUrl,
                                               std::vector<Value> values,
                                               std::function<void(double)> progress) {
  // The file is streamed by the session's read callback. A file that cannot be measured fails the
  // request with HttpError::localFile.
  HttpRequest request{.url = std::move(uploadUrl),
                      .method = "POST",
                      .headers = headersOf(values),
                      .body = {std::move(localUrl)}};
  if (!request.headers.get("Content-Type")) request.headers.set("Content-Type", "application/octet-stream");
  if (progress) {
    // Progress is reported as a fraction of the upload and only once the total is known.
    request.onProgress = [progress = std::move(progress)](std::int64_t sent, std::int64_t total) {
      if (total > 0) progress(static_cast<double>(sent) / static_cast<double>(total));
    };
  }
  return startMapped<std::optional<Data>>(std::move(request), bodyIfDelivered);
}

std::string KTNet::multipartHead(const std::string& boundary, const std::string& fileName,
                                 const std::string& mimetype) {
  // The form field is always named "file". The file name and MIME type pass through headerSafe
  // before entering the part header.
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         detail::headerSafe(fileName) + "\"\r\nContent-Type: " + detail::headerSafe(mimetype) + "\r\n\r\n";
}

std::string KTNet::multipartTail(const std::string& boundary) {
  return "\r\n--" + boundary + "--\r\n";
}

std::future<bool> KTNet::uploadFile(std::string to, fs::path fileURL, std::string mimetype) {
  const std::string name = fileURL.filename().string();
  return startMapped<bool>(multipartRequest(std::move(to), name, mimetype, std::move(fileURL)),
                           [](const HttpResponse& response) { return response.transportOk(); });
}

std::future<bool> KTNet::uploadJpeg(std::string to, fs::path fileURL) {
  return uploadFile(std::move(to), std::move(fileURL), "image/jpeg");
}

std::future<bool> KTNet::upload(std::string to, Data data, std::string withFileName, std::string mimetype) {
  return startMapped<bool>(multipartRequest(std::move(to), withFileName, mimetype, std::move(data)),
                           [](const HttpResponse& response) { return response.transportOk(); });
}

namespace {
// The handler gets only the transport result, on the delivery thread. Any exception it throws is
// caught by invokeGuarded.
void multipartWithHandler(HttpRequest request, std::function<void(bool)> completionHandler) {
  HttpSession::shared().start(
      std::move(request), [handler = std::move(completionHandler)](HttpResponse&& response) {
        if (!response.transportOk()) detail::printTransportError(response);
        if (handler) detail::invokeGuarded("KTNet.upload completionHandler", handler, response.transportOk());
      });
}
}  // namespace

void KTNet::uploadFile(std::string with, fs::path fileURL, std::string mimetype,
                       std::function<void(bool)> completionHandler) {
  const std::string name = fileURL.filename().string();
  multipartWithHandler(multipartRequest(std::move(with), name, mimetype, std::move(fileURL)),
                       std::move(completionHandler));
}

void KTNet::upload(std::string with, Data data, std::string fileName, std::string mimetype,
                   std::function<void(bool)> completionHandler) {
  multipartWithHandler(multipartRequest(std::move(with), fileName, mimetype, std::move(data)),
                       std::move(completionHandler));
}

// A download without an expected size or progress reporting.
std::future<bool> KTNet::download(std::string from, fs::path to) {
  return download(std::move(from), std::move(to), {}, {});
}

// Shared ownership lets the job outlive this call until its completion has run.
void detail::startDownload(std::string from, fs::path to, std::optional<std::int64_t> supposedSize,
                           KTNet::ProgressCallback progress, std::function<void(bool)> done) {
  DownloadJob::start(std::make_shared<DownloadJob>(std::move(from), std::move(to), supposedSize,
                                                   std::move(progress), std::move(done)));
}

std::future<bool> KTNet::download(std::string from, fs::path to, std::optional<std::int64_t> supposedSize,
                                  ProgressCallback progress) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  detail::startDownload(std::move(from), std::move(to), supposedSize, std::move(progress),
                        [promise](bool ok) { promise->set_value(ok); });
  return future;
}

std::future<bool> KTNet::httpDownload(std::string from, fs::path to, std::optional<std::int64_t> supposedSize,
                                      ProgressCallback progress) {
  return download(std::move(from), std::move(to), supposedSize, std::move(progress));
}

// Runs the curl command line tool on a detached task. -f makes an HTTP error status a non-zero
// exit, and -L follows redirects. Progress is reported only at the start and at the end.
std::future<bool> KTNet::download_old(std::string from, fs::path to, std::optional<std::int64_t> supposedSize,
                                      ProgressCallback progress) {
  return detail::runDetached<bool>([from = std::move(from), to = std::move(to), supposedSize,
                                    progress = std::move(progress)] {
    DownloadProgress state(to.filename().string());
    state.bytesExpected = supposedSize;
    auto report = [&](std::string notes) {
      state.notes = std::move(notes);
      if (progress) detail::invokeGuarded("KTNet.download_old progress", progress, state);
    };
    report("Checking remote URL: " + from);
    if (!httpUrlIsValid(from) || to.filename().empty()) return false;
    const fs::path temporary = temporaryBeside(to);
    const int code = KTShell::performSync({.launchPath = "/usr/bin/curl",
                                           .arguments = {"-s", "-f", "-L", "--proto", "=http,https,ftp,ftps",
                                                         "-o", temporary.string(), "--url", from}});
    std::error_code ec;
    // A zero exit without an output file is also a failure. Removing a missing file just sets ec.
    if (code != 0 || !fs::exists(temporary, ec)) {
      fs::remove(temporary, ec);
      print("KTNet.download_old: curl exit " + std::to_string(code));
      return false;
    }
    fs::rename(temporary, to, ec);
    if (ec) {
      fs::remove(temporary, ec);
      return false;
    }
    // Measured after the rename, so it reads the final destination.
    state.bytesDownloaded = static_cast<std::int64_t>(fs::file_size(to, ec));
    report("Done...");
    return true;
  });
}

// Measures the item by downloading all of it into a fresh folder, then deleting the folder.
// Results under 1000 bytes count as unknown.
std::future<std::optional<std::int64_t>> KTNet::size(std::string ofRemoteItem) {
  const fs::path folder = folders::temporary() / "KTSizeOfRemoteItem" / KTId::newId();
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::string name = fs::path(ofRemoteItem).filename().string();
  if (const auto cut = name.find_first_of("?#"); cut != std::string::npos) name.erase(cut);
  if (name.empty() || name == "." || name == "..") name = "item";
  const fs::path file = folder / name;
  auto promise = std::make_shared<std::promise<std::optional<std::int64_t>>>();
  auto future = promise->get_future();
  DownloadJob::start(std::make_shared<DownloadJob>(std::move(ofRemoteItem), file, std::nullopt, nullptr,
                                                   [promise, folder, file](bool ok) {
                                                     std::optional<std::int64_t> result;
                                                     std::error_code e;
                                                     // A failed download is not measured. The folder is
                                                     // removed in every case before the future is set.
                                                     const auto bytes = ok ? fs::file_size(file, e) : 0;
                                                     if (ok && !e && bytes >= 1000) {
                                                       result = static_cast<std::int64_t>(bytes);
                                                     }
                                                     fs::remove_all(folder, e);
                                                     promise->set_value(result);
                                                   }));
  return future;
}

}  // namespace ktv
