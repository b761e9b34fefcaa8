// HttpSession: the process-wide HTTP (and FTP) session every networked part of the framework sends
// its requests through.
//
// One libcurl multi handle driven by one delivery thread carries every transfer:
// - Connections are kept alive and reused between requests to the same host; many transfers run
//   at once; there is no thread per request.
// - At most `net.maxConnectionsPerHost` (ktv::Config, default 8) connections are open to one host;
//   transfers beyond the cap wait in order until a connection is free.
// - TLS certificates and host names are always verified. The CA bundle is the system's unless
//   `net.caFile` (ktv::Config) names a PEM file to trust instead; there is no switch that turns
//   verification off. Proxies follow libcurl's usual environment variables (http_proxy,
//   https_proxy, no_proxy, ...).
// - Redirects are followed (at most 10, to http and https only). Only the schemes http, https, ftp
//   and ftps are accepted.
//
// Threading: every member may be called from any thread. Completions, `onResponse`, `onData` and
// `onProgress` run on the delivery thread, one at a time; they must be quick and must not wait
// for another transfer (that transfer could only finish on the thread they are blocking). An
// exception thrown by a callback is printed and otherwise ignored.
//
// Blocking: `perform` blocks its caller on a semaphore until the completion has arrived. On the
// delivery thread it would wait for itself forever: there it prints
// "<operation>: refused on the HTTP delivery thread" and returns nothing at once. Waiting on the
// future of `start` on the delivery thread deadlocks the same way; callbacks never do that.
//
// Failure: nothing throws to the caller. A transport failure (bad URL, name not resolved,
// connection refused, timeout, TLS, aborted by a callback) is a response with `error` set and
// `status` 0 or the status received before the failure; an HTTP error status is not a transport
// failure.
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ktv {

// Header fields in order. Names compare without letter case.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;  // name, value

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields);

  // Sets the field, replacing every value it had (at the place of its first occurrence).
  void set(std::string_view name, std::string_view value);
  // Adds a value: a field already present gets it appended after a "," (one header line); a new
  // field is appended at the end.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // The value of the field, or nothing.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;

  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }
  [[nodiscard]] bool empty() const { return fields_.empty(); }
  // Appends a received header line (kept as received, repeated names stay separate).
  void append(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// Why a transfer failed.
enum class HttpError : std::uint8_t {
  none,           // the transfer completed (whatever the status)
  invalidUrl,     // malformed URL or unsupported scheme
  hostNotFound,   // the host name did not resolve
  connectFailed,  // the connection was refused or could not be made
  timedOut,       // no progress for longer than the request timeout, or the resource timeout
  tls,            // TLS handshake or certificate verification failed
  loginDenied,    // the server refused the credentials (FTP)
  remoteFile,     // the remote file or folder is missing or refused (FTP)
  aborted,        // a callback asked to stop
  localFile,      // a body file could not be read
  other,
};

// A piece of a request body: bytes, or the whole content of a file read while sending.
using HttpBodyPart = std::variant<Data, std::filesystem::path>;

// What the server answered so far, handed to `onResponse` before the first body bytes.
struct HttpResponseHead {
  long status = 0;
  HttpHeaders headers;                        // of the final response (after redirects)
  std::optional<std::int64_t> contentLength;  // when the server announced one
};

// One request. Fill it with designated initializers: `{.url = u, .method = "POST", ...}`.
struct HttpRequest {
  std::string url;
  // "GET", "HEAD", "POST", "PUT" (an FTP upload is a "PUT"), or any other verb sent as is.
  std::string method = "GET";
  HttpHeaders headers{};
  // Sent in order; empty for no body. A file part is streamed, never read whole.
  std::vector<HttpBodyPart> body{};
  // Seconds the transfer may go without progress (and the longest time to connect) before it
  // fails as timed out; 0 for no limit.
  double timeout = 60;
  // Seconds the whole transfer may take; nothing for no limit.
  std::optional<double> resourceTimeout{};
  // Credentials handed to libcurl as user-name and password options (FTP, or HTTP basic), never
  // put into the URL.
  std::optional<std::pair<std::string, std::string>> login{};
  // FTP: create missing remote folders of the URL's path.
  bool createMissingFtpDirs = false;
  // FTP: commands sent after the transfer (for example "DELE name").
  std::vector<std::string> ftpCommandsAfter{};
  // When set, the body is handed over in pieces instead of being collected in the response;
  // returning false stops the transfer (error `aborted`).
  std::function<bool(const char* bytes, std::size_t size)> onData{};
  // Called once with the status and headers before the first `onData` (only when `onData` is
  // set and a body arrives); returning false stops the transfer.
  std::function<bool(const HttpResponseHead& head)> onResponse{};
  // Upload progress: bytes sent and bytes to send (0 when unknown).
  std::function<void(std::int64_t sent, std::int64_t total)> onProgress{};
};

struct HttpResponse {
  long status = 0;  // 0 when no response arrived
  HttpHeaders headers{};
  Data body{};  // empty when the request streamed it to `onData`
  std::optional<std::int64_t> contentLength{};
  HttpError error = HttpError::none;
  std::string errorText{};  // libcurl's description of the failure; empty on success

  [[nodiscard]] bool transportOk() const { return error == HttpError::none; }
  // The body as text when it is valid UTF-8; nothing otherwise.
  [[nodiscard]] std::optional<std::string> bodyText() const;
};

class HttpSession {
 public:
  using Completion = std::function<void(HttpResponse&& response)>;

  // The process-wide session, created on first use and kept for the life of the process.
  static HttpSession& shared();

  // Starts the request; `completion` runs on the delivery thread when it has ended.
  void start(HttpRequest request, Completion completion);
  // Starts the request; the future gives the response.
  [[nodiscard]] std::future<HttpResponse> start(HttpRequest request);
  // Runs the request and waits for its response. On the delivery thread: prints
  // "<operation>: refused on the HTTP delivery thread" and returns nothing.
  [[nodiscard]] std::optional<HttpResponse> perform(HttpRequest request, std::string_view operation);

  // True on the session's delivery thread.
  [[nodiscard]] static bool isDeliveryThread();
  // When called on the delivery thread: prints the refusal line for `operation` and returns true.
  // Synchronous forms built on `start` call it before they wait.
  static bool refuseOnDeliveryThread(std::string_view operation);

  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  class Impl;

 private:
  HttpSession();
  ~HttpSession();
  Impl* impl_;
};

// Checks a URL the way the session does before sending it: well formed, scheme http, https, ftp
// or ftps, a host present.
[[nodiscard]] bool httpUrlIsValid(std::string_view url);

// Percent-encodes every byte except A-Z a-z 0-9 "-._~" and the bytes of `keep`.
[[nodiscard]] std::string percentEncode(std::string_view text, std::string_view keep = {});

}  // namespace ktv
