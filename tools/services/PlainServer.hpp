// The plain-HTTP server of ServiceHost: cpp-httplib's request handling with our own loop over each
// connection. Between requests a kept-alive connection waits in poll() on its socket and on a wake-up
// descriptor, so closeIdleConnections() ends idle connections at once instead of after the keep-alive
// timeout (cpp-httplib alone keeps a stopping server waiting for every idle client). Requests
// already arrived or in progress are still answered, with "Connection: close".
#pragma once

#include <httplib.h>

#include <atomic>

namespace ktvsvc {

class PlainServer final : public httplib::Server {
 public:
  PlainServer();
  ~PlainServer() override;
  PlainServer(const PlainServer&) = delete;
  PlainServer& operator=(const PlainServer&) = delete;

  // Ends the connections waiting for a request; later requests end their connection. Any thread.
  void closeIdleConnections();

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Waits for the next request: true when data arrived, false on timeout, close or stop.
  bool awaitRequest(socket_t sock) const;

  int wake_ = -1;  // an eventfd, readable once closeIdleConnections() ran
  std::atomic<bool> closing_{false};
};

}  // namespace ktvsvc
