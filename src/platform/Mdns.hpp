// Multicast DNS for peer discovery (private to the platform area): the DNS message codec and the
// UDP endpoint that sends to the multicast group or to a list of unicast addresses.
#pragma once

#include "ktvantor/platform/Multipeer.hpp"

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ktv::detail {

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypePtr = 12;
inline constexpr std::uint16_t kDnsTypeTxt = 16;
inline constexpr std::uint16_t kDnsTypeSrv = 33;
inline constexpr std::uint16_t kDnsTypeAny = 255;
inline constexpr std::uint16_t kDnsFlagResponse = 0x8400;  // QR and AA

struct DnsQuestion {
  std::string name;  // dotted, without the final dot, lower-case
  std::uint16_t type = 0;
  bool unicastResponse = false;  // the QU bit
};

struct DnsRecord {
  std::string name;  // dotted, lower-case
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  bool cacheFlush = false;
  // Decoded data of the types we use.
  std::string target;             // PTR, SRV (lower-case)
  std::uint16_t port = 0;         // SRV
  std::vector<std::string> text;  // TXT strings
  std::uint32_t address = 0;      // A, network byte order
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> records;  // answers, authority and additional records together

  [[nodiscard]] bool isResponse() const { return (flags & 0x8000) != 0; }
};

// Decodes a DNS message; nothing when it is malformed (truncated, bad labels, pointer loops).
[[nodiscard]] std::optional<DnsMessage> parseDns(const std::uint8_t* data, std::size_t size);

// Encodes a DNS message without name compression. Records go to the answer section unless marked
// additional.
class DnsWriter {
 public:
  // `cacheFlush`: whether SRV, TXT and A records carry the cache-flush bit (never in answers to
  // legacy unicast queries).
  DnsWriter(std::uint16_t id, std::uint16_t flags, bool cacheFlush = true);
  void question(const std::string& name, std::uint16_t type, bool unicastResponse = false);
  void ptr(const std::string& name, std::uint32_t ttl, const std::string& target, bool additional = false);
  void srv(const std::string& name, std::uint32_t ttl, std::uint16_t port, const std::string& target,
           bool additional = false);
  void txt(const std::string& name, std::uint32_t ttl, const std::vector<std::string>& strings,
           bool additional = false);
  void a(const std::string& name, std::uint32_t ttl, std::uint32_t address, bool additional = false);
  [[nodiscard]] Data finish() const;

 private:
  void record(const std::string& name, std::uint16_t type, bool cacheFlush, std::uint32_t ttl,
              const Data& rdata, bool additional);
  std::uint16_t id_;
  std::uint16_t flags_;
  bool cacheFlush_;
  Data questions_;
  Data answers_;
  Data additional_;
  int questionCount_ = 0;
  int answerCount_ = 0;
  int additionalCount_ = 0;
};

// Lower-cases ASCII letters (DNS names compare without case).
[[nodiscard]] std::string dnsLower(std::string text);

// A received datagram.
struct Datagram {
  Data bytes;
  sockaddr_in source{};
};

// One UDP socket for multicast DNS: in multicast mode bound to the mDNS port (shared with other
// responders) and joined to 224.0.0.251 on the chosen interfaces; in unicast mode bound to the
// first free local address of the list.
class MdnsEndpoint {
 public:
  // Opens the endpoint; the error says why it could not.
  [[nodiscard]] static std::variant<std::unique_ptr<MdnsEndpoint>, MCError> open(
      const MCNetworkOptions& options);
  ~MdnsEndpoint();
  MdnsEndpoint(const MdnsEndpoint&) = delete;
  MdnsEndpoint& operator=(const MdnsEndpoint&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool isUnicast() const { return unicast_; }
  // Sends to the group on every interface (or to every other address of the list); `build` makes
  // the packet for the local address it leaves from (network byte order).
  void sendToAll(const std::function<Data(std::uint32_t localAddress)>& build) const;
  // Sends one packet to one address.
  void sendTo(const sockaddr_in& destination, const Data& packet) const;
  // The local address a packet to `destination` leaves from (network byte order).
  [[nodiscard]] static std::uint32_t localAddressFor(const sockaddr_in& destination);
  // Reads one waiting datagram; nothing when none is waiting.
  [[nodiscard]] std::optional<Datagram> receive() const;
  // "host:port" of the socket in unicast mode.
  [[nodiscard]] std::string localAddress() const;
  // The address TCP listeners should bind (network byte order): the unicast host, the single
  // configured interface, or any.
  [[nodiscard]] std::uint32_t listenAddress() const { return listenAddress_; }

 private:
  MdnsEndpoint() = default;
  int fd_ = -1;
  bool unicast_ = false;
  std::uint16_t port_ = 0;
  std::vector<std::uint32_t> interfaces_;  // multicast mode
  std::vector<sockaddr_in> destinations_;  // unicast mode: every other address of the list
  sockaddr_in self_{};
  std::uint32_t listenAddress_ = 0;
};

// Parses "host:port" (IPv4 dotted quad); nothing when malformed.
[[nodiscard]] std::optional<sockaddr_in> parseHostPort(const std::string& text);
[[nodiscard]] std::string formatAddress(const sockaddr_in& address);

}  // namespace ktv::detail
