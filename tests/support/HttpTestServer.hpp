// A real HTTP (or HTTPS) server on 127.0.0.1 for the networking tests, built on cpp-httplib.
//
// It listens on a free port from construction to destruction and serves these cases:
//   GET  /status/<code>       that status, body "status <code>"
//   GET  /bytes/<n>           n bytes ('a' + i % 26) with a Content-Length
//   GET  /chunked/<n>         the same bytes, chunked, no length
//   GET  /slow/<ms>           headers at once, then nothing for <ms> milliseconds, then "late"
//   GET  /drop/<n>            announces n bytes, sends half, then closes the connection
//   GET  /redirect/<n>        302 to /bytes/<n>
//   GET  /auth                200 "welcome" with "Authorization: Basic dXNlcjpwYXNz" (user:pass), else 401
//   GET  /headers             the request's headers, one "Name: value" line each (names lower-case)
//   GET  /badutf8             bytes that are not UTF-8
//   POST /echo, PUT /echo     the request body byte for byte; header "X-Content-Type" repeats the
//                             request's Content-Type
// Tests may add routes through server() before the first request.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace ktvtest {

class HttpTestServer {
 public:
  enum class Scheme { http, https };
  explicit HttpTestServer(Scheme scheme = Scheme::http);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path (https for the TLS server).
  [[nodiscard]] std::string url(std::string_view path) const;
  [[nodiscard]] httplib::Server& server() { return *server_; }

  // The self-signed certificate (for 127.0.0.1) the HTTPS server presents; made once per process.
  [[nodiscard]] static const std::filesystem::path& certificateFile();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string scheme_;
  std::shared_ptr<std::atomic<bool>> stopping_;
};

// The body /bytes/<n> serves.
[[nodiscard]] std::string patternBytes(std::size_t n);

}  // namespace ktvtest
