// The HTTP(S) server that carries the modules of `ktv-services`: binds the address, serves many
// requests at once on a pool of worker threads, limits request bodies and writes one access-log
// line per request (address, method, path, status, sizes; never a body or a parameter).
//
// bind() and run() are called by one thread; stop() may be called from any thread (and from the
// signal waiter of runServices), after which run() returns once the requests in progress have
// been answered.
#pragma once

#include "ServiceModule.hpp"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace ktvsvc {

class PlainServer;

struct HostOptions {
  std::string bind = "127.0.0.1";
  int port = 8470;                               // 0: any free port
  std::optional<std::filesystem::path> tlsCert;  // both or neither
  std::optional<std::filesystem::path> tlsKey;
  std::size_t bodyLimit = std::size_t{64} << 20;
  int threads = 32;  // worker threads; each keep-alive connection holds one while open
  bool accessLog = true;
};

class ServiceHost {
 public:
  explicit ServiceHost(HostOptions options);
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  void add(std::unique_ptr<ServiceModule> module);

  // Binds the address; false with `error` filled when the TLS files or the address are unusable.
  bool bind(std::string& error);
  // Serves until stop(). Returns false when serving failed.
  bool run();
  void stop();

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] bool tls() const { return options_.tlsCert.has_value(); }
  [[nodiscard]] std::string url() const;
  [[nodiscard]] const std::vector<std::unique_ptr<ServiceModule>>& modules() const { return modules_; }

 private:
  void log(const httplib::Request& request, const httplib::Response& response);

  HostOptions options_;
  std::unique_ptr<httplib::Server> server_;
  PlainServer* plain_ = nullptr;  // server_ when serving plain HTTP
  int listening_ = -1;            // the listening socket, once bound
  std::vector<std::unique_ptr<ServiceModule>> modules_;
  std::mutex logMutex_;
  int port_ = 0;
};

}  // namespace ktvsvc
