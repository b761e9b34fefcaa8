/*
 * Encodes and decodes DNS messages and runs the one UDP socket used for multicast DNS. parseDns
 * reads the header counts and then each question and record through Reader, which bounds-checks
 * its reads and follows compressed name pointers; decodeRecordData fills the PTR, SRV, TXT and A
 * fields of class IN records. DnsWriter collects questions, answers and additional records in
 * separate buffers with their counts, and finish puts the 12-byte header in front.
 * MdnsEndpoint::open picks unicast mode when a unicast list is given, otherwise it binds the mDNS
 * port and joins the group on each interface; sendToAll then builds one packet per outgoing local
 * address.
 */
#include "Mdns.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ktv::detail {
namespace {

// Kept in host byte order; every use converts it with htonl.
constexpr std::uint32_t kMdnsGroup = 0xE00000FB;  // 224.0.0.251
constexpr std::uint16_t kClassIn = 1;
// Caps how many compression pointers one name may follow, so a pointer loop ends in failure
// instead of spinning.
constexpr int kMaxPointerJumps = 32;

// Big-endian, as DNS puts numbers on the wire: 0x1234 pushes 0x12 and then 0x34.
void put16(Data& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Data& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Writes a dotted name as labels. A label longer than 63 bytes is cut (names we make never are).
void putName(Data& out, const std::string& name) {
  // Trace for "a.b": it pushes 1,'a', then 1,'b', then the closing 0. A trailing dot ends the loop
  // without an empty label, and an empty name writes only the root byte.
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const auto length = std::min<std::size_t>(dot - start, 63);
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(start + length));
    start = dot + 1;
  }
  out.push_back(0);
}

// Holds a pointer and a size without owning them, so the buffer must outlive the reader. u16 and
// u32 move `at` only when the read fits.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool u16(std::size_t& at, std::uint16_t& v) const {
    if (at + 2 > size_) return false;
    v = static_cast<std::uint16_t>(data_[at] << 8 | data_[at + 1]);
    at += 2;
    return true;
  }
  bool u32(std::size_t& at, std::uint32_t& v) const {
    std::uint16_t hi = 0;
    std::uint16_t lo = 0;
    if (!u16(at, hi) || !u16(at, lo)) return false;
    v = static_cast<std::uint32_t>(hi) << 16 | lo;
    return true;
  }
  // Reads a possibly compressed name starting at `at`; `at` moves past it in the message.
  bool name(std::size_t& at, std::string& out) const {
    out.clear();
    std::size_t pos = at;
    bool jumped = false;
    int jumps = 0;
    while (true) {
      if (pos >= size_) return false;
      const std::uint8_t length = data_[pos];
      // The top two bits 11 mark a pointer whose other 14 bits are an offset; for example 0xC0
      // 0x0C jumps to offset 12.
      if ((length & 0xC0) == 0xC0) {
        if (pos + 1 >= size_ || ++jumps > kMaxPointerJumps) return false;
        const std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | data_[pos + 1];
        // Only the first jump sets `at`, to just past the 2-byte pointer, because the rest of the
        // name lives elsewhere and the caller resumes right after the pointer.
        if (!jumped) at = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      // Label bytes with top bits 01 or 10 are neither a length nor a pointer, so they are
      // rejected.
      if ((length & 0xC0) != 0) return false;
      if (length == 0) {
        if (!jumped) at = pos + 1;
        return true;
      }
      // The 255 limit counts the dots between labels as well as the label text.
      if (pos + 1 + length > size_ || out.size() + length + 1 > 255) return false;
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(data_ + pos + 1), length);
      pos += 1 + length;
    }
  }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] const std::uint8_t* data() const { return data_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// `at` to `end` is the record's data, and parseDns has already checked that `end` is within the
// message. A name may jump outside this range, but the part read in place must end by `end`. Types
// without a case are accepted with nothing decoded.
bool decodeRecordData(const Reader& reader, std::size_t at, std::size_t end, DnsRecord& record) {
  switch (record.type) {
    case kDnsTypePtr:
      if (!reader.name(at, record.target)) return false;
      record.target = dnsLower(record.target);
      return at <= end;
    case kDnsTypeSrv: {
      std::uint16_t ignored = 0;
      // Priority and weight are read only to skip them.
      if (!reader.u16(at, ignored) || !reader.u16(at, ignored) || !reader.u16(at, record.port)) return false;
      if (!reader.name(at, record.target)) return false;
      record.target = dnsLower(record.target);
      return at <= end;
    }
    case kDnsTypeTxt:
      while (at < end) {
        const std::size_t length = reader.data()[at];
        if (at + 1 + length > end) return false;
        // Zero-length strings are dropped, so the single empty string that DnsWriter::txt writes
        // for an empty list decodes back to no strings.
        if (length > 0)
          record.text.emplace_back(reinterpret_cast<const char*>(reader.data() + at + 1), length);
        at += 1 + length;
      }
      return true;
    case kDnsTypeA:
      if (end - at != 4) return false;
      // The four bytes are copied as they are, so `address` stays in network byte order.
      std::memcpy(&record.address, reader.data() + at, 4);
      return true;
    default:
      return true;
  }
}

}  // namespace

// Only ASCII A to Z change; bytes above 127 pass through untouched.
std::string dnsLower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::optional<DnsMessage> parseDns(const std::uint8_t* data, std::size_t size) {
  const Reader reader(data, size);
  DnsMessage message;
  std::size_t at = 0;
  // Question, answer, authority and additional counts, in header order.
  std::uint16_t counts[4] = {};
  if (!reader.u16(at, message.id) || !reader.u16(at, message.flags)) return std::nullopt;
  for (auto& count : counts) {
    if (!reader.u16(at, count)) return std::nullopt;
  }
  for (int i = 0; i < counts[0]; ++i) {
    DnsQuestion question;
    std::uint16_t cls = 0;
    if (!reader.name(at, question.name) || !reader.u16(at, question.type) || !reader.u16(at, cls)) {
      return std::nullopt;
    }
    question.name = dnsLower(std::move(question.name));
    // In a question's class field the top bit is the unicast-response request, and the class is
    // the low 15 bits.
    question.unicastResponse = (cls & 0x8000) != 0;
    message.questions.push_back(std::move(question));
  }
  // The three record sections are read the same way into one list; their sum fits easily in an
  // int.
  const int recordCount = counts[1] + counts[2] + counts[3];
  for (int i = 0; i < recordCount; ++i) {
    DnsRecord record;
    std::uint16_t cls = 0;
    std::uint16_t length = 0;
    if (!reader.name(at, record.name) || !reader.u16(at, record.type) || !reader.u16(at, cls) ||
        !reader.u32(at, record.ttl) || !reader.u16(at, length) || at + length > size) {
      return std::nullopt;
    }
    record.name = dnsLower(std::move(record.name));
    record.cacheFlush = (cls & 0x8000) != 0;
    // Records of another class are kept with only their name, type, ttl and flag filled in.
    if ((cls & 0x7FFF) == kClassIn && !decodeRecordData(reader, at, at + length, record)) return std::nullopt;
    at += length;
    message.records.push_back(std::move(record));
  }
  return message;
}

DnsWriter::DnsWriter(std::uint16_t id, std::uint16_t flags, bool cacheFlush)
    : id_(id), flags_(flags), cacheFlush_(cacheFlush) {}

void DnsWriter::question(const std::string& name, std::uint16_t type, bool unicastResponse) {
  putName(questions_, name);
  put16(questions_, type);
  put16(questions_, static_cast<std::uint16_t>(kClassIn | (unicastResponse ? 0x8000 : 0)));
  ++questionCount_;
}

void DnsWriter::record(const std::string& name, std::uint16_t type, bool cacheFlush, std::uint32_t ttl,
                       const Data& rdata, bool additional) {
  Data& out = additional ? additional_ : answers_;
  putName(out, name);
  put16(out, type);
  // The cache-flush bit is set only when the record asks for it and the writer allows it; PTR
  // records always pass false.
  put16(out, static_cast<std::uint16_t>(kClassIn | (cacheFlush && cacheFlush_ ? 0x8000 : 0)));
  put32(out, ttl);
  put16(out, static_cast<std::uint16_t>(rdata.size()));
  out.insert(out.end(), rdata.begin(), rdata.end());
  // Counts are ints here and are cut to 16 bits in finish.
  ++(additional ? additionalCount_ : answerCount_);
}

void DnsWriter::ptr(const std::string& name, std::uint32_t ttl, const std::string& target, bool additional) {
  Data rdata;
  putName(rdata, target);
  record(name, kDnsTypePtr, false, ttl, rdata, additional);
}

void DnsWriter::srv(const std::string& name, std::uint32_t ttl, std::uint16_t port, const std::string& target,
                    bool additional) {
  Data rdata;
  put16(rdata, 0);
  put16(rdata, 0);
  put16(rdata, port);
  putName(rdata, target);
  record(name, kDnsTypeSrv, true, ttl, rdata, additional);
}

void DnsWriter::txt(const std::string& name, std::uint32_t ttl, const std::vector<std::string>& strings,
                    bool additional) {
  Data rdata;
  for (const auto& s : strings) {
    // A string longer than 255 bytes is cut, because its length must fit in one byte.
    const auto length = std::min<std::size_t>(s.size(), 255);
    rdata.push_back(static_cast<std::uint8_t>(length));
    rdata.insert(rdata.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(length));
  }
  if (rdata.empty()) rdata.push_back(0);  // an empty TXT record holds one empty string
  record(name, kDnsTypeTxt, true, ttl, rdata, additional);
}

void DnsWriter::a(const std::string& name, std::uint32_t ttl, std::uint32_t address, bool additional) {
  Data rdata(4);
  // The value is copied byte for byte, so an address held in network byte order reaches the wire
  // unchanged.
  std::memcpy(rdata.data(), &address, 4);
  record(name, kDnsTypeA, true, ttl, rdata, additional);
}

Data DnsWriter::finish() const {
  Data out;
  // 12 is the fixed header size: six 16-bit fields.
  out.reserve(12 + questions_.size() + answers_.size() + additional_.size());
  put16(out, id_);
  put16(out, flags_);
  put16(out, static_cast<std::uint16_t>(questionCount_));
  put16(out, static_cast<std::uint16_t>(answerCount_));
  // The authority count is always zero, since the writer has no authority section.
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(additionalCount_));
  out.insert(out.end(), questions_.begin(), questions_.end());
  out.insert(out.end(), answers_.begin(), answers_.end());
  out.insert(out.end(), additional_.begin(), additional_.end());
  return out;
}

std::optional<sockaddr_in> parseHostPort(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) return std::nullopt;
  const auto portText = text.substr(colon + 1);
  // At most five digits keeps stoul from overflowing or throwing; the range check below then
  // rejects values such as "99999" or "0".
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const auto port = std::stoul(portText);
  if (port == 0 || port > 65535) return std::nullopt;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

std::string formatAddress(const sockaddr_in& address) {
  char host[INET_ADDRSTRLEN] = {};
  // INET_ADDRSTRLEN is large enough for any dotted quad.
  inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

namespace {

MCError socketError(const std::string& what) {
  return MCError{what + ": " + std::strerror(errno)};
}

// An explicit interface list wins, and one bad entry fails the whole list. Otherwise every IPv4
// interface that is up, multicast-capable and not loopback is used. On failure `error` is set and
// the result is empty.
std::vector<std::uint32_t> multicastInterfaces(const MCNetworkOptions& options,
                                               std::optional<MCError>& error) {
  std::vector<std::uint32_t> result;
  for (const auto& text : options.interfaces) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
      error = MCError{"not an IPv4 interface address: " + text};
      return {};
    }
    result.push_back(address.s_addr);
  }
  if (!options.interfaces.empty()) return result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    error = socketError("cannot list the network interfaces");
    return {};
  }
  for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto flags = entry->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) continue;
    result.push_back(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
  }
  freeifaddrs(list);
  if (result.empty()) error = MCError{"no multicast-capable network interface is up"};
  return result;
}

}  // namespace

std::variant<std::unique_ptr<MdnsEndpoint>, MCError> MdnsEndpoint::open(const MCNetworkOptions& options) {
  // Returning early on any error destroys the endpoint, whose destructor closes the socket.
  std::unique_ptr<MdnsEndpoint> endpoint(new MdnsEndpoint);
  endpoint->fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (endpoint->fd_ < 0) return socketError("cannot open a UDP socket");
  const int fd = endpoint->fd_;
  const int one = 1;

  if (!options.unicast.empty()) {
    endpoint->unicast_ = true;
    std::vector<sockaddr_in> list;
    for (const auto& text : options.unicast) {
      auto address = parseHostPort(text);
      if (!address) return MCError{"not a host:port address: " + text};
      list.push_back(*address);
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Addresses are tried in list order; a failed bind leaves the socket unbound, so the next
      // one can be tried. The first that binds becomes this endpoint and the rest become its
      // destinations.
      if (bind(fd, reinterpret_cast<const sockaddr*>(&list[i]), sizeof list[i]) != 0) continue;
      endpoint->self_ = list[i];
      endpoint->listenAddress_ = list[i].sin_addr.s_addr;
      for (std::size_t j = 0; j < list.size(); ++j) {
        if (j != i) endpoint->destinations_.push_back(list[j]);
      }
      return endpoint;
    }
    return MCError{"no free local address in the unicast discovery list"};
  }

  std::optional<MCError> error;
  endpoint->interfaces_ = multicastInterfaces(options, error);
  if (error) return *error;
  // Lets other responders on the same host bind the same port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(options.mdnsPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return socketError("cannot bind the mDNS port " + std::to_string(options.mdnsPort));
  }
  for (const auto interfaceAddress : endpoint->interfaces_) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(kMdnsGroup);
    request.imr_interface.s_addr = interfaceAddress;
    // EADDRINUSE means the group is already joined on that interface, for example when an address
    // is listed twice, so it is not an error.
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0 && errno != EADDRINUSE) {
      return socketError("cannot join the mDNS group");
    }
  }
  const unsigned char ttl = 255;
  const unsigned char loop = 1;
  // mDNS packets go out with IP TTL 255; loopback lets other processes on this host see what this
  // one sends.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  endpoint->port_ = options.mdnsPort;
  // With one interface, TCP listeners bind to that interface's address; with several, they bind to
  // any.
  endpoint->listenAddress_ =
      endpoint->interfaces_.size() == 1 ? endpoint->interfaces_.front() : htonl(INADDR_ANY);
  return endpoint;
}

MdnsEndpoint::~MdnsEndpoint() {
  if (fd_ >= 0) ::close(fd_);
}

void MdnsEndpoint::sendToAll(const std::function<Data(std::uint32_t)>& build) const {
  if (unicast_) {
    for (const auto& destination : destinations_) {
      // When the socket is bound to the wildcard address, the kernel's route to each destination
      // chooses the local address passed to `build`.
      const auto local =
          self_.sin_addr.s_addr != htonl(INADDR_ANY) ? self_.sin_addr.s_addr : localAddressFor(destination);
      sendTo(destination, build(local));
    }
    return;
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(port_);
  group.sin_addr.s_addr = htonl(kMdnsGroup);
  for (const auto interfaceAddress : interfaces_) {
    in_addr outgoing{};
    outgoing.s_addr = interfaceAddress;
    // Setting the outgoing interface before each send makes the packet leave on that interface,
    // and `build` receives the same address to advertise.
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing);
    sendTo(group, build(interfaceAddress));
  }
}

void MdnsEndpoint::sendTo(const sockaddr_in& destination, const Data& packet) const {
  // A lost datagram is like one lost on the network: discovery repeats itself.
  (void)sendto(fd_, packet.data(), packet.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
}

std::uint32_t MdnsEndpoint::localAddressFor(const sockaddr_in& destination) {
  // A separate socket is used so the shared one stays unconnected.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return htonl(INADDR_LOOPBACK);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  std::uint32_t result = htonl(INADDR_LOOPBACK);
  // Connecting a UDP socket sends nothing; it only chooses the route and source address that
  // getsockname then reports. Any failure falls back to loopback.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    result = local.sin_addr.s_addr;
  }
  ::close(fd);
  return result;
}

std::optional<Datagram> MdnsEndpoint::receive() const {
  Datagram datagram;
  // A datagram longer than 9000 bytes is cut to fit, since recvfrom drops the excess.
  datagram.bytes.resize(9000);
  socklen_t length = sizeof datagram.source;
  const auto n = recvfrom(fd_, datagram.bytes.data(), datagram.bytes.size(), 0,
                          reinterpret_cast<sockaddr*>(&datagram.source), &length);
  // The socket is non-blocking, so an empty queue fails here with EAGAIN, the same as any other
  // error.
  if (n < 0) return std::nullopt;
  datagram.bytes.resize(static_cast<std::size_t>(n));
  return datagram;
}

std::string MdnsEndpoint::localAddress() const {
  // Empty in multicast mode, which has no single host:port.
  return unicast_ ? formatAddress(self_) : std::string();
}

}  // namespace ktv::detail
