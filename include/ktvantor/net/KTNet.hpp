// KTNet: the framework's HTTP operations (GET, POST, header-carrying requests, multipart uploads,
// streamed downloads with progress), all sent through the shared HttpSession.
//
// Every operation returns at once with a std::future (or calls back); none throws to its caller,
// except `data(std::string)`, whose future throws std::invalid_argument for a URL that is not a
// valid http, https, ftp or ftps URL. Failure is an absent value or false, after a printed line:
// "Ooops! Something went wrong: " and the transport error. Only `get` checks the HTTP status
// (200 only); the downloads require 200-299.
//
// Threading: callable from any thread. Futures become ready, and callbacks run, on the session's
// delivery thread (see HttpSession.hpp): do not wait on one of these futures there.
//
// Timeouts are the session's request timeout: the longest time a transfer may go without progress
// (and the longest connection attempt). 60 seconds unless an operation says otherwise.
#pragma once

#include "ktvantor/net/HttpSession.hpp"
#include "ktvantor/platform/Types.hpp"
#include "ktvantor/text/ETA.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ktv {

class KTNet {
 public:
  KTNet() = delete;

  // One HTTP header to set.
  struct Value {
    std::string value;
    std::string field;
    Value(std::string value, std::string forField) : value(std::move(value)), field(std::move(forField)) {}
    bool operator==(const Value&) const = default;
  };

  // A user and password for basic authorisation.
  struct User {
    std::string user;
    std::string password;
    // "Authorization: Basic " + base64(user ":" password) (standard alphabet, padded); nothing when
    // the text is not valid UTF-8.
    [[nodiscard]] std::optional<Value> fieldValue() const;
  };

  // The state of a streamed download, handed to its progress callback by value.
  class DownloadProgress {
   public:
    explicit DownloadProgress(std::optional<std::string> itemName = std::nullopt,
                              Date now = std::chrono::system_clock::now())
        : itemName(std::move(itemName)), eta(now) {}

    std::optional<std::string> itemName;
    std::int64_t bytesDownloaded = 0;
    std::optional<std::int64_t> bytesExpected;
    std::optional<std::string> notes;  // the current stage
    LocalETA eta;                      // started at construction

    // bytesDownloaded / bytesExpected (0 to 1); 0 when bytesExpected is absent or not positive.
    [[nodiscard]] double percentage() const;
    // The conversational remaining time ("About 5 seconds...") of `percentage`.
    [[nodiscard]] std::string discorsiveEta(Date now = std::chrono::system_clock::now()) const;
    // Bytes per second: bytesDownloaded / whole seconds since construction; 0 within the first second.
    [[nodiscard]] std::int64_t overallSpeed(Date now = std::chrono::system_clock::now()) const;

    // Equal when all stored fields are equal (the tracker by its start time).
    bool operator==(const DownloadProgress& other) const;
  };
  using ProgressCallback = std::function<void(const DownloadProgress& progress)>;

  // The body of a GET (any status); nothing on a transport error. The future throws
  // std::invalid_argument when the URL is not valid.
  [[nodiscard]] static std::future<std::optional<Data>> data(std::string url);
  // The body of the request (any status); nothing on a transport error or an invalid URL.
  [[nodiscard]] static std::future<std::optional<Data>> data(HttpRequest request);

  // GET, 60-second timeout, each value added as a header. The body as UTF-8 text only when there
  // was no transport error, a body is present and the status is 200.
  [[nodiscard]] static std::future<std::optional<std::string>> get(std::string at,
                                                                   std::vector<Value> fields = {});

  // GET with a request timeout of `requestTimeout` seconds (default 60) and, when given, a limit of
  // `resourceTimeout` seconds on the whole transfer; with a user, the basic "Authorization"
  // header. The body as UTF-8 text (any status).
  [[nodiscard]] static std::future<std::optional<std::string>> source(
      std::string url, std::optional<User> withUser = std::nullopt,
      std::optional<int> requestTimeout = std::nullopt, std::optional<int> resourceTimeout = std::nullopt);

  // POST of the text body (none when absent) with the headers; the response body (any status).
  [[nodiscard]] static std::future<std::optional<Data>> post(std::string url,
                                                             std::optional<std::string> withBody,
                                                             std::vector<Value> values = {});
  // The same with one header.
  [[nodiscard]] static std::future<std::optional<Data>> post(std::string url,
                                                             std::optional<std::string> withBody,
                                                             std::string value, std::string field);
  // POST with the fields as headers and a timeout (default 60 s); the response body as UTF-8 text.
  [[nodiscard]] static std::future<std::optional<std::string>> post(std::string url,
                                                                    std::map<std::string, std::string> fields,
                                                                    std::string body,
                                                                    std::optional<int> timeout);
  // POST of raw bytes; true when the transfer completed.
  [[nodiscard]] static std::future<bool> post(Data data, std::string to);

  // POST of the file's bytes (streamed) with the headers ("Content-Type: application/octet-stream"
  // unless they set one); `progress` receives the fraction sent (0 to 1) on the delivery thread.
  // The response body (any status).
  [[nodiscard]] static std::future<std::optional<Data>> upload(std::filesystem::path localUrl,
                                                               std::string uploadUrl,
                                                               std::vector<Value> values = {},
                                                               std::function<void(double)> progress = {});

  // Multipart uploads: one part named "file" holding the file (streamed) or the bytes, boundary a
  // fresh upper-case UUID; see multipartHead/multipartTail. True when the transfer completed.
  [[nodiscard]] static std::future<bool> uploadFile(std::string to, std::filesystem::path fileURL,
                                                    std::string mimetype);
  [[nodiscard]] static std::future<bool> uploadJpeg(std::string to, std::filesystem::path fileURL);
  [[nodiscard]] static std::future<bool> upload(std::string to, Data data, std::string withFileName,
                                                std::string mimetype);
  // Callback forms; the handler runs on the delivery thread with the same result.
  static void uploadFile(std::string with, std::filesystem::path fileURL, std::string mimetype,
                         std::function<void(bool)> completionHandler);
  static void upload(std::string with, Data data, std::string fileName, std::string mimetype,
                     std::function<void(bool)> completionHandler);
  // The bytes before and after the file's content in a multipart body:
  //   "--" B "\r\n" "Content-Disposition: form-data; name=\"file\"; filename=\"" N "\"\r\n"
  //   "Content-Type: " M "\r\n\r\n"  ...content...  "\r\n--" B "--\r\n"
  // A '"', CR or LF in the file name is sent as %22, %0D, %0A (they would end the header).
  [[nodiscard]] static std::string multipartHead(const std::string& boundary, const std::string& fileName,
                                                 const std::string& mimetype);
  [[nodiscard]] static std::string multipartTail(const std::string& boundary);

  // Downloads to the file (see the streamed download below, without progress).
  [[nodiscard]] static std::future<bool> download(std::string from, std::filesystem::path to);
  // Streamed download. Stages in `notes`: "Checking remote URL: " + URL, "Pre-Downloading " +
  // the destination's name, "Creating Local File...", then the bytes as they arrive (reported at
  // most every 0.1 seconds), "Flushing and Finishing...", "Done...". Bytes are written in blocks of
  // 64 KiB to a temporary file beside the destination, which replaces the destination only when
  // the whole body has arrived with a status of 200-299; on any failure the temporary file is
  // removed and a file already at the destination stays untouched. bytesExpected is the announced
  // length, else `supposedSize`. The first two stages are reported on the caller's thread, the
  // others on the delivery thread; never two at once. True when the file is complete.
  [[nodiscard]] static std::future<bool> download(std::string from, std::filesystem::path to,
                                                  std::optional<std::int64_t> supposedSize,
                                                  ProgressCallback progress);
  [[nodiscard]] static std::future<bool> httpDownload(std::string from, std::filesystem::path to,
                                                      std::optional<std::int64_t> supposedSize,
                                                      ProgressCallback progress);
  // The older download: runs "/usr/bin/curl" through KTShell (URL and destination as separate
  // arguments, never shell text) into a temporary file that replaces the destination on success.
  // Progress reports only the first and last stages. Runs off the caller's thread.
  [[nodiscard]] static std::future<bool> download_old(std::string from, std::filesystem::path to,
                                                      std::optional<std::int64_t> supposedSize = std::nullopt,
                                                      ProgressCallback progress = {});

  // The size of a remote item: it is downloaded into a fresh folder below
  // <temporary>/KTSizeOfRemoteItem; at least 1000 bytes gives its size, anything else (smaller,
  // failed) nothing. The file and its folder are deleted afterwards.
  [[nodiscard]] static std::future<std::optional<std::int64_t>> size(std::string ofRemoteItem);
};

}  // namespace ktv
