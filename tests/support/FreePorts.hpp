// Free loopback UDP ports for tests that give peers a unicast discovery list.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ktvtest {

// `count` distinct UDP ports on 127.0.0.1 that were free a moment ago, as "127.0.0.1:<port>".
inline std::vector<std::string> freeLoopbackUdpAddresses(int count) {
  std::vector<int> sockets;
  std::vector<std::string> addresses;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd >= 0) close(fd);
      continue;
    }
    sockets.push_back(fd);
    addresses.push_back("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  }
  for (const int fd : sockets) close(fd);
  return addresses;
}

// The addresses joined by commas (the form of the "peer.discovery.unicast" setting).
inline std::string joinAddresses(const std::vector<std::string>& addresses) {
  std::string text;
  for (const auto& a : addresses) text += (text.empty() ? "" : ",") + a;
  return text;
}

}  // namespace ktvtest
