/*
 * Exercises the peer-to-peer layer over loopback. Advertisers are checked against an external
 * Python zeroconf browser in unicast and multicast modes. A session host is fed malformed traffic
 * by a raw TLS client and must drop only that connection while still serving a well-behaved guest.
 * The DNS codec is checked for record parsing, a self-referencing name pointer and truncation.
 * Recorder collects delegate callbacks under its mutex, and tests poll it with waitUntil rather
 * than expecting callbacks to have run when a call returns.
 */
#include "ktvantor/platform/Multipeer.hpp"

#include "platform/Mdns.hpp"
#include "platform/PeerLink.hpp"

#include "core/WaitUntil.hpp"
#include "support/FreePorts.hpp"
#include "support/RunTool.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <mutex>

namespace {

using namespace ktv;
using ktvtest::waitUntil;

// Records what the platform tells its delegates; accepts every invitation into `session`.
struct Recorder : MCSessionDelegate, MCNearbyServiceAdvertiserDelegate, MCNearbyServiceBrowserDelegate {
  // Guards the vectors below, which callbacks append to while tests read them through count() and
  // receivedCount().
  std::mutex mutex;
  // Session handed back whenever an invitation is accepted.
  std::shared_ptr<MCSession> session;
  // When false, invitations are declined with a null session.
  bool accept = true;
  // Each state change, with the peer's display name, in arrival order.
  std::vector<std::pair<std::string, MCSessionState>> states;
  std::vector<std::string> received;
  std::vector<MCPeerID> found;
  std::vector<std::string> errors;

  void sessionPeerDidChangeState(MCSession&, const MCPeerID& peer, MCSessionState state) override {
    std::lock_guard lock(mutex);
    states.emplace_back(peer.displayName(), state);
  }
  void sessionDidReceiveData(MCSession&, const Data& data, const MCPeerID&) override {
    std::lock_guard lock(mutex);
    received.emplace_back(data.begin(), data.end());
  }
  void advertiserDidReceiveInvitationFromPeer(
      MCNearbyServiceAdvertiser&, const MCPeerID&, const Data&,
      std::function<void(bool, std::shared_ptr<MCSession>)> handler) override {
    // Answers at once with the accept flag; a declined invitation passes nullptr instead of the
    // session.
    handler(accept, accept ? session : nullptr);
  }
  void advertiserDidNotStartAdvertisingPeer(MCNearbyServiceAdvertiser&, const MCError& error) override {
    std::lock_guard lock(mutex);
    errors.push_back(error.message);
  }
  void browserFoundPeer(MCNearbyServiceBrowser&, const MCPeerID& peer,
                        const std::optional<std::vector<std::string>>&) override {
    std::lock_guard lock(mutex);
    found.push_back(peer);
  }
  void browserLostPeer(MCNearbyServiceBrowser&, const MCPeerID&) override {}
  void browserDidNotStartBrowsingForPeers(MCNearbyServiceBrowser&, const MCError& error) override {
    std::lock_guard lock(mutex);
    errors.push_back(error.message);
  }
  // Number of recorded changes into state; tests poll it through waitUntil until a target count is
  // reached.
  std::size_t count(MCSessionState state) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(states.begin(), states.end(), [&](const auto& s) { return s.second == state; }));
  }
  std::size_t receivedCount() {
    std::lock_guard lock(mutex);
    return received.size();
  }
};

// count free loopback UDP addresses form the unicast discovery list. The 1024-byte message limit
// is what makes the 2000-byte send at the end of the garbage test refused.
MCNetworkOptions unicastOptions(int count) {
  MCNetworkOptions options;
  options.unicast = ktvtest::freeLoopbackUdpAddresses(count);
  options.maxMessageBytes = 1024;
  return options;
}

// Runs the Python zeroconf browser against `serviceType`; its output lists what it found.
std::string browseWithZeroconf(const std::string& mode, const std::string& serviceType,
                               const std::string& port) {
  // Unicast mode queries the given loopback address and port directly, and multicast mode uses the
  // plain browser. The script waits up to 8 seconds for a first find, then 0.2 seconds more for
  // others. It prints one line per service with the name, the port, the "dn" TXT property and the
  // addresses.
  static const char* script = R"(
import sys, time
from zeroconf import Zeroconf, ServiceBrowser, ServiceListener, IPVersion, ServiceInfo
mode, type_, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
found = []
class Listener(ServiceListener):
    def add_service(self, zc, t, name): found.append(name)
    def update_service(self, zc, t, name): pass
    def remove_service(self, zc, t, name): pass
if mode == "unicast":
    zc = Zeroconf(interfaces=['127.0.0.1'], unicast=True, ip_version=IPVersion.V4Only)
    browser = ServiceBrowser(zc, type_, Listener(), addr='127.0.0.1', port=port)
else:
    zc = Zeroconf(interfaces=['127.0.0.1'], ip_version=IPVersion.V4Only)
    browser = ServiceBrowser(zc, type_, Listener())
end = time.time() + 8
while not found and time.time() < end: time.sleep(0.05)
time.sleep(0.2)
for name in found:
    info = ServiceInfo(type_, name)
    info.load_from_cache(zc)
    print("FOUND", name, info.port, info.properties.get(b"dn"), info.parsed_addresses())
browser.cancel()
zc.close()
)";
  // Runs the script with the system Python, so the zeroconf package must be importable there.
  return ktvtest::runProgram("/usr/bin/python3", {"-c", script, mode, serviceType, port}).output;
}

TEST(Multipeer, ZeroconfFindsTheAdvertisementThroughTheUnicastList) {
  auto options = unicastOptions(1);
  MCPeerID me("Zoë zeroconf");
  // No discovery info is passed; the service type "ktv-zc" is browsed as "_ktv-zc._tcp.local.".
  MCNearbyServiceAdvertiser advertiser(me, std::nullopt, "ktv-zc", options);
  advertiser.startAdvertisingPeer();
  ASSERT_TRUE(advertiser.isAdvertising());
  // discoveryAddress is "host:port"; only the part after the first colon is passed on as the port.
  const auto address = advertiser.discoveryAddress();
  const auto output =
      browseWithZeroconf("unicast", "_ktv-zc._tcp.local.", address.substr(address.find(':') + 1));
  // The instance name is the peer's id, not its display name. The display name travels in the dn
  // property, which Python prints as bytes, so the non-ASCII letter shows as escaped UTF-8.
  const std::string expected = "FOUND " + me.id() + "._ktv-zc._tcp.local. " +
                               std::to_string(advertiser.sessionPort()) +
                               " b'Zo\\xc3\\xab zeroconf' ['127.0.0.1']";
  EXPECT_NE(output.find(expected), std::string::npos) << output << "\nexpected: " << expected;
}

// Multicast on the loopback interface, where the machine allows it (the test skips otherwise).
TEST(Multipeer, ZeroconfFindsTheAdvertisementByMulticastOnLoopback) {
  MCNetworkOptions options;
  options.interfaces = {"127.0.0.1"};
  MCPeerID me("multicast");
  MCNearbyServiceAdvertiser advertiser(me, std::nullopt, "ktv-mc", options);
  auto recorder = std::make_shared<Recorder>();
  advertiser.setDelegate(recorder);
  advertiser.startAdvertisingPeer();
  // A failed start is reported through the delegate, so errors.at(0) holds the reason.
  if (!advertiser.isAdvertising()) GTEST_SKIP() << "no multicast DNS on loopback: " << recorder->errors.at(0);
  const auto output = browseWithZeroconf("multicast", "_ktv-mc._tcp.local.", "5353");
  // Skips rather than fails when nothing answers, since multicast on loopback depends on the
  // machine.
  if (output.find("FOUND") == std::string::npos)
    GTEST_SKIP() << "loopback carries no multicast here: " << output;
  EXPECT_NE(
      output.find("FOUND " + me.id() + "._ktv-mc._tcp.local. " + std::to_string(advertiser.sessionPort())),
      std::string::npos)
      << output;
}

// A raw TLS client that speaks the frame protocol, to send what a well-behaved peer never would.
class RawPeer {
 public:
  // Connects a plain TCP socket to the loopback port; a failed connect is remembered in connected_
  // and reported by handshake().
  explicit RawPeer(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawPeer() {
    // ssl_ exists only after handshake(); the socket is closed either way.
    if (ssl_ != nullptr) SSL_free(ssl_);
    close(fd_);
  }
  bool handshake() {
    // Uses the client context of freshly made peer credentials, so the host sees a TLS client with
    // its own identity.
    ssl_ = SSL_new(credentials_.clientContext);
    SSL_set_fd(ssl_, fd_);
    return connected_ && SSL_connect(ssl_) == 1;
  }
  // Bytes go straight onto the socket, bypassing TLS; (void)! discards the result without an
  // unused-result warning.
  void sendPlain(const std::string& bytes) { (void)!write(fd_, bytes.data(), bytes.size()); }
  bool send(const Data& bytes) { return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0; }
  bool invite() {
    const std::string name = "raw";
    // Frame layout as built here: four length bytes, high byte first, then a type byte, a two-byte
    // name length and the name. For "raw" the length byte is 1 + 2 + 3 = 6.
    Data frame{0,
               0,
               0,
               static_cast<std::uint8_t>(1 + 2 + name.size()),
               'I',
               0,
               static_cast<std::uint8_t>(name.size())};
    frame.insert(frame.end(), name.begin(), name.end());
    std::uint8_t answer[5] = {};
    // Succeeds only if a five-byte reply arrives whose type byte, after the four length bytes, is
    // 'A'.
    return send(frame) && SSL_read(ssl_, answer, 5) == 5 && answer[4] == 'A';
  }
  // True when the other side closed the connection.
  bool closedByPeer() {
    std::uint8_t byte = 0;
    // SSL_read returns zero or less on a close or an error, and either one counts here.
    return SSL_read(ssl_, &byte, 1) <= 0;
  }

 private:
  // Credentials used only for their client TLS context.
  detail::PeerCredentials credentials_;
  int fd_ = -1;
  bool connected_ = false;
  SSL* ssl_ = nullptr;
};

TEST(Multipeer, GarbageFromAPeerEndsThatConnectionOnlyAndTheSessionGoesOn) {
  auto options = unicastOptions(4);
  auto recorder = std::make_shared<Recorder>();
  recorder->session = MCSession::create(MCPeerID("host"), MCEncryptionPreference::required, options);
  recorder->session->setDelegate(recorder);
  MCNearbyServiceAdvertiser advertiser(recorder->session->myPeerID(), std::nullopt, "ktv-garbage", options);
  advertiser.setDelegate(recorder);
  advertiser.startAdvertisingPeer();
  ASSERT_TRUE(advertiser.isAdvertising());
  const auto port = advertiser.sessionPort();

  {
    // A client that never starts TLS; leaving the block closes it. The counts checked below show
    // it adds no notConnected report.
    RawPeer plain(port);  // not TLS at all
    plain.sendPlain("GET / HTTP/1.0\r\n\r\n");
  }
  struct Case {
    const char* what;
    Data frame;
  };
  // Each bad frame follows a successful invitation: a length of all ones far above the limit, an
  // unknown type letter, a zero-length frame with no type at all, and a repeated 'I' on an already
  // invited connection.
  const Case cases[] = {
      {"oversize frame", {0xFF, 0xFF, 0xFF, 0xFF, 'M'}},
      {"unknown frame type", {0, 0, 0, 2, 'Z', 1}},
      {"empty frame", {0, 0, 0, 0}},
      {"second invitation", {0, 0, 0, 3, 'I', 0, 0}},
  };
  std::size_t ended = 0;
  for (const auto& c : cases) {
    RawPeer raw(port);
    ASSERT_TRUE(raw.handshake()) << c.what;
    ASSERT_TRUE(raw.invite()) << c.what;
    ASSERT_TRUE(raw.send(c.frame)) << c.what;
    EXPECT_TRUE(raw.closedByPeer()) << c.what;
    ++ended;
    // Each bad frame must add exactly one notConnected change; comparing with the running total
    // catches both missing and extra reports.
    EXPECT_TRUE(waitUntil([&] { return recorder->count(MCSessionState::notConnected) == ended; })) << c.what;
  }
  // Every raw peer has been dropped, so none remain connected.
  EXPECT_TRUE(recorder->session->connectedPeers().empty());

  // A well-behaved peer still finds the host, connects and is heard.
  auto guest = std::make_shared<Recorder>();
  auto guestSession = MCSession::create(MCPeerID("guest"), MCEncryptionPreference::required, options);
  guestSession->setDelegate(guest);
  MCNearbyServiceBrowser browser(guestSession->myPeerID(), "ktv-garbage", options);
  browser.setDelegate(guest);
  browser.startBrowsingForPeers();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(guest->mutex);
    return !guest->found.empty();
  }));
  // Invites the first peer found; the host's Recorder accepts into its own session.
  ASSERT_TRUE(browser.invitePeer(guest->found.front(), guestSession));
  ASSERT_TRUE(waitUntil([&] { return guest->count(MCSessionState::connected) == 1; }));
  // Matching fingerprints show the guest reached the host's identity and not some other
  // advertiser.
  EXPECT_EQ(guestSession->connectedPeers().at(0).fingerprint(), recorder->session->myPeerID().fingerprint());
  // sendData's result tests false when the send goes through and true when it is refused, as the
  // 2000-byte send below shows. The host then receives exactly one message.
  EXPECT_FALSE(guestSession->sendData(Data{'o', 'k'}, guestSession->connectedPeers(),
                                      MCSessionSendDataMode::reliable));
  EXPECT_TRUE(waitUntil([&] { return recorder->receivedCount() == 1; }));
  // Larger than the limit: refused by the sender.
  EXPECT_TRUE(guestSession->sendData(Data(2000, 'x'), guestSession->connectedPeers(),
                                     MCSessionSendDataMode::reliable));
}

TEST(Multipeer, DnsCodecReadsCompressedNamesAndRejectsPointerLoops) {
  // Builds a response with id 7 holding two records. parseDns must return both in order, the
  // second with its port and target intact.
  detail::DnsWriter writer(7, detail::kDnsFlagResponse);
  writer.ptr("_x._tcp.local", 120, "abc._x._tcp.local");
  writer.srv("abc._x._tcp.local", 120, 4242, "host.local", true);
  const auto packet = writer.finish();
  const auto parsed = detail::parseDns(packet.data(), packet.size());
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->records.size(), 2u);
  EXPECT_EQ(parsed->records[1].port, 4242);
  EXPECT_EQ(parsed->records[1].target, "host.local");

  // One question whose name points back at itself.
  const Data loop{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1};
  EXPECT_FALSE(detail::parseDns(loop.data(), loop.size()));
  // Every truncated prefix of the valid packet, down to zero bytes, must be rejected rather than
  // read past its end.
  for (std::size_t cut = 0; cut < packet.size(); ++cut) EXPECT_FALSE(detail::parseDns(packet.data(), cut));
}

}  // namespace
