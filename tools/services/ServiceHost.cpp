/*
 * Builds one cpp-httplib server that carries every added module, then serves on it until stop().
 * bind() chooses an HTTPS server when a certificate is given and a PlainServer otherwise. It sets
 * up the worker pool, limits and logging, installs each module's routes and takes the port. run()
 * then serves on the calling thread. Modules must be added before bind(), because routes are
 * installed only there.
 */
#include "ServiceHost.hpp"

#include "PlainServer.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace ktvsvc {

ServiceHost::ServiceHost(HostOptions options) : options_(std::move(options)) {}

ServiceHost::~ServiceHost() = default;

void ServiceHost::add(std::unique_ptr<ServiceModule> module) {
  modules_.push_back(std::move(module));
}

std::string ServiceHost::url() const {
  const bool v6 = options_.bind.find(':') != std::string::npos;
  return std::string(tls() ? "https://" : "http://") + (v6 ? "[" + options_.bind + "]" : options_.bind) +
         ":" + std::to_string(port_);
}

bool ServiceHost::bind(std::string& error) {
  // A certificate without a key, or a key without a certificate, is refused before any server is
  // built.
  if (options_.tlsCert.has_value() != options_.tlsKey.has_value()) {
    error = "--tls-cert and --tls-key go together";
    return false;
  }
  if (options_.tlsCert) {
    auto server = std::make_unique<httplib::SSLServer>(options_.tlsCert->c_str(), options_.tlsKey->c_str());
    if (!server->is_valid()) {
      error = "cannot load the TLS certificate or key";
      return false;
    }
    server_ = std::move(server);
  } else {
    auto server = std::make_unique<PlainServer>();
    // Kept so stop() can reach closeIdleConnections(); server_ owns the object, and this stays
    // null for HTTPS.
    plain_ = server.get();
    server_ = std::move(server);
  }
  // A thread count of zero or less falls back to one worker.
  const auto threads = static_cast<std::size_t>(options_.threads > 0 ? options_.threads : 1);
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_->set_tcp_nodelay(true);
  // While binding, cpp-httplib hands the listening socket to this callback, and it is recorded so
  // the backlog can be raised below.
  server_->set_socket_options([this](int sock) {
    httplib::default_socket_options(sock);
    listening_ = sock;
  });
  // Clients keep their connections: the default of 5 requests per connection costs a handshake
  // every few requests.
  server_->set_keep_alive_max_count(100'000);
  server_->set_payload_max_length(options_.bodyLimit);
  if (options_.accessLog) {
    server_->set_logger([this](const httplib::Request& request, const httplib::Response& response) {
      log(request, response);
    });
  }
  // Bodies announced as too large are refused before they are read.
  server_->set_pre_routing_handler(
      [limit = options_.bodyLimit](const httplib::Request& request, httplib::Response& response) {
        // A request without Content-Length reads as 0 and passes. Only a declared length above
        // bodyLimit gets 413, and the connection closes without reading the body.
        const auto length = request.get_header_value<std::uint64_t>("Content-Length");
        if (length <= limit) return httplib::Server::HandlerResponse::Unhandled;
        response.status = 413;
        response.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      });
  for (auto& module : modules_) module->install(*server_, options_.bodyLimit);
  // With port 0 the system picks the port. bind_to_any_port returns that port or a negative value,
  // and a failed fixed port becomes -1, so the single check below covers both cases.
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.bind);
  } else {
    port_ = server_->bind_to_port(options_.bind, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    error = "cannot listen on " + options_.bind + " port " + std::to_string(options_.port);
    return false;
  }
  // cpp-httplib listens with a backlog of 5: clients connecting together beyond that lose their
  // handshake and wait a second for its retransmission.
  (void)::listen(listening_, SOMAXCONN);
  return true;
}

bool ServiceHost::run() {
  // Returns false at once when bind() never built a server.
  return server_ && server_->listen_after_bind();
}

void ServiceHost::stop() {
  if (!server_) return;
  server_->stop();
  // Kept-alive connections waiting for a request would hold run() until their keep-alive timeout.
  if (plain_) plain_->closeIdleConnections();
}

// Writes one line per answered request: UTC time, client address, method, path, status, declared
// request length ("0" when absent) and response body size. The lock keeps lines from concurrent
// workers whole, and the flush shows each line at once even on a pipe.
void ServiceHost::log(const httplib::Request& request, const httplib::Response& response) {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // The path without its query: parameters may carry digests or data.
  const auto path = request.path.substr(0, request.path.find('?'));
  std::lock_guard lock(logMutex_);
  const auto length = request.get_header_value("Content-Length");
  std::fprintf(stdout, "%s %s %s %s %d %s %zu\n", stamp, request.remote_addr.c_str(), request.method.c_str(),
               path.c_str(), response.status, length.empty() ? "0" : length.c_str(), response.body.size());
  std::fflush(stdout);
}

}  // namespace ktvsvc
