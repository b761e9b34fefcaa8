/*
 * Implements CaptureServer. The constructor binds a loopback socket and starts a thread running
 * serve(). serve() accepts one connection at a time, reads until the request head and its
 * Content-Length bytes have arrived, parses the request into Captured, stores it under the mutex
 * for last(), sends a fixed "captured" reply and closes the connection. The destructor shuts the
 * listening socket down so that accept fails, the loop ends and join returns.
 */
#include "net/NetTestSupport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace ktvtest {

CaptureServer::CaptureServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 from the zero-initialisation, so the kernel picks a free one; getsockname
  // then reads it back into port_.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("capture server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

CaptureServer::~CaptureServer() {
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  if (thread_.joinable()) thread_.join();
}

Captured CaptureServer::last() {
  std::lock_guard lock(mutex_);
  return last_;
}

void CaptureServer::serve() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // accept fails once the destructor has shut down and closed the listening socket, and this
    // return ends the thread.
    if (fd < 0) return;
    std::string data;
    char buffer[65536];
    std::size_t headEnd = std::string::npos;
    std::size_t expected = 0;
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // A closed connection or an error ends the read, and whatever arrived so far is still
      // parsed.
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      // The head end is searched for only until it is found. Once found, Content-Length is read
      // from a lower-cased copy of the head.
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        std::string lower = data.substr(0, headEnd);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = lower.find("\r\ncontent-length:");
        // 17 is the length of "\r\ncontent-length:", 2 plus 15, so parsing starts right after the
        // colon, and stoul skips the leading space. Without that header the body is taken to be
        // empty.
        expected = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
      }
      // For example, a head ending at offset 100 with Content-Length 5 is complete once 109 bytes
      // are held: 100 + 4 + 5.
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + expected) break;
    }
    Captured got;
    if (headEnd != std::string::npos) {
      const std::string head = data.substr(0, headEnd);
      got.method = head.substr(0, head.find(' '));
      // Header lines start after the request line, and each pass takes the text between two CRLFs.
      // A name that repeats keeps only its last value.
      std::size_t pos = head.find("\r\n");
      while (pos != std::string::npos) {
        const std::size_t next = head.find("\r\n", pos + 2);
        const std::string line =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          got.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        pos = next;
      }
      got.body = data.substr(headEnd + 4);
      httplib::Params params;
      // The body is also parsed as form text, so params hold decoded values whatever the body
      // actually contained.
      httplib::detail::parse_query_text(got.body, params);
      for (const auto& [k, v] : params) got.params[k] = v;
    }
    {
      std::lock_guard lock(mutex_);
      last_ = got;
    }
    // Content-Length 8 matches the eight bytes of "captured", and Connection: close matches the
    // one-request-per-connection loop.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\ncaptured";
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
}

}  // namespace ktvtest
