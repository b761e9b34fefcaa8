#include "PlainServer.hpp"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace ktvsvc {

namespace {

int milliseconds(time_t seconds, time_t microseconds) {
  return static_cast<int>(seconds * 1000 + microseconds / 1000);
}

// The numeric address and port of one end of a connected socket.
void endpoint(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(sock, raw, &length) : ::getsockname(sock, raw, &length)) != 0) return;
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> service{};
  if (::getnameinfo(raw, length, host.data(), host.size(), service.data(), service.size(),
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host.data();
    port = std::atoi(service.data());
  }
}

// One connection's socket as a cpp-httplib stream. Reads go through a buffer kept for the whole
// connection (the request parser reads its lines byte by byte); the socket is only polled when it
// has nothing to give or take at once.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(int sock, int readTimeoutMs, int writeTimeoutMs)
      : sock_(sock), readTimeoutMs_(readTimeoutMs), writeTimeoutMs_(writeTimeoutMs) {
    endpoint(sock, true, remoteIp_, remotePort_);
    endpoint(sock, false, localIp_, localPort_);
  }

  [[nodiscard]] bool buffered() const { return begin_ < end_; }

  bool is_readable() const override { return buffered() || ready(POLLIN, readTimeoutMs_); }
  bool is_writable() const override { return ready(POLLOUT, writeTimeoutMs_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      if (size >= buffer_.size()) return receive(ptr, size);
      const auto n = receive(buffer_.data(), buffer_.size());
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const auto n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    while (true) {
      // MSG_NOSIGNAL: a client gone away is a failed write, not SIGPIPE.
      const auto n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !ready(POLLOUT, writeTimeoutMs_)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remoteIp_;
    port = remotePort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = localIp_;
    port = localPort_;
  }
  socket_t socket() const override { return sock_; }

 private:
  ssize_t receive(char* ptr, size_t size) {
    while (true) {
      const auto n = ::recv(sock_, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !ready(POLLIN, readTimeoutMs_)) return -1;
    }
  }

  // Whether the socket becomes ready for `events` within the time limit (and has no error).
  bool ready(short events, int timeoutMs) const {
    pollfd fd{sock_, events, 0};
    int n = 0;
    do {
      n = ::poll(&fd, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (fd.revents & (POLLERR | POLLNVAL)) == 0 && (fd.revents & events) != 0;
  }

  int sock_;
  int readTimeoutMs_;
  int writeTimeoutMs_;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string remoteIp_;
  std::string localIp_;
  int remotePort_ = -1;
  int localPort_ = -1;
};

}  // namespace

PlainServer::PlainServer() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PlainServer::~PlainServer() {
  if (wake_ >= 0) ::close(wake_);
}

void PlainServer::closeIdleConnections() {
  closing_ = true;
  const std::uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

bool PlainServer::awaitRequest(socket_t sock) const {
  // A negative descriptor is ignored by poll(): without an eventfd only the timeout ends the wait.
  std::array<pollfd, 2> fds{pollfd{sock, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
  int n = 0;
  do {
    n = ::poll(fds.data(), fds.size(), milliseconds(keep_alive_timeout_sec_, 0));
  } while (n < 0 && errno == EINTR);
  // A request that arrived is answered even when stopping; a closed or failed socket ends the
  // connection in process_request.
  return n > 0 && fds[0].revents != 0;
}

bool PlainServer::process_and_close_socket(socket_t sock) {
  // Answers are small: they leave without waiting for Nagle's algorithm.
  const int one = 1;
  (void)::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SocketStream stream(sock, milliseconds(read_timeout_sec_, read_timeout_usec_),
                      milliseconds(write_timeout_sec_, write_timeout_usec_));
  bool ok = true;
  for (auto count = keep_alive_max_count_; count > 0; --count) {
    if (!stream.buffered() && !awaitRequest(sock)) break;
    const bool last = count == 1 || closing_;
    bool closedByClient = false;
    ok = process_request(stream, last, closedByClient, nullptr);
    if (!ok || closedByClient || last) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace ktvsvc
