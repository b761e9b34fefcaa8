// Shared pieces of the net tests: one loopback server per test program, and a capturing server
// that records the last request byte for byte.
#pragma once

#include "support/HttpTestServer.hpp"

#include <map>
#include <mutex>
#include <string>

namespace ktvtest {

// What the capture server received last.
struct Captured {
  std::string method;
  std::map<std::string, std::string> headers;  // names lower-case
  std::string body;
  std::map<std::string, std::string> params;  // form parameters as a server parses them
  [[nodiscard]] std::string header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A plain HTTP/1.1 server on 127.0.0.1 (one connection at a time, Connection: close) that keeps
// the raw bytes of each request and answers "captured". Unlike a full server it does not parse
// form or multipart bodies, so tests see exactly what was sent.
class CaptureServer {
 public:
  CaptureServer();
  ~CaptureServer();
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/capture"; }
  [[nodiscard]] Captured last();

 private:
  void serve();
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  Captured last_;
};

class NetServers {
 public:
  static NetServers& get() {
    static NetServers servers;
    return servers;
  }
  HttpTestServer http;
  CaptureServer capture;
  [[nodiscard]] Captured last() { return capture.last(); }
  // A port on 127.0.0.1 where nothing listens.
  static std::string refusedUrl() { return "http://127.0.0.1:1/nothing"; }
};

}  // namespace ktvtest
