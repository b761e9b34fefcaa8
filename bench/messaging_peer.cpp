// Peer sessions: reliable 1 MiB messages between two sessions on loopback (peer_mib_per_s), beside
// a bare OpenSSL TLS 1.3 stream between two threads over loopback TCP (tls_loopback_mib_per_s).
#include "support/Bench.hpp"

#include "../tests/support/FreePorts.hpp"
#include "ktvantor/platform/Multipeer.hpp"
#include "platform/PeerLink.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Each benchmark sends 64 messages of 1 MiB per iteration, so 64 MiB per iteration.
constexpr std::size_t kMessage = 1024 * 1024;
constexpr int kMessagesPerIteration = 64;

// For example, 64 MiB sent in 0.5 s gives 128.
double mibPerSecond(double bytes, std::chrono::steady_clock::duration elapsed) {
  return bytes / (1024.0 * 1024.0) / std::chrono::duration<double>(elapsed).count();
}

// Counts what a session receives and accepts every invitation into its session.
struct Receiver : ktv::MCSessionDelegate,
                  ktv::MCNearbyServiceAdvertiserDelegate,
                  ktv::MCNearbyServiceBrowserDelegate {
  // Guards every field below; `changed` is notified after each update so that `waitFor` can
  // recheck its predicate.
  std::mutex mutex;
  std::condition_variable changed;
  // Handed to every accepted invitation, so it must be set before advertising starts.
  std::shared_ptr<ktv::MCSession> session;
  // Counts received messages; the timed loop waits on this count growing.
  std::size_t messages = 0;
  std::optional<ktv::MCPeerID> found;
  bool connected = false;

  void sessionPeerDidChangeState(ktv::MCSession&, const ktv::MCPeerID&, ktv::MCSessionState state) override {
    std::lock_guard lock(mutex);
    // Reflects only the latest state reported, so a later disconnect sets it back to false.
    connected = state == ktv::MCSessionState::connected;
    changed.notify_all();
  }
  void sessionDidReceiveData(ktv::MCSession&, const ktv::Data&, const ktv::MCPeerID&) override {
    std::lock_guard lock(mutex);
    ++messages;
    changed.notify_all();
  }
  void advertiserDidReceiveInvitationFromPeer(
      ktv::MCNearbyServiceAdvertiser&, const ktv::MCPeerID&, const ktv::Data&,
      std::function<void(bool, std::shared_ptr<ktv::MCSession>)> handler) override {
    handler(true, session);
  }
  void advertiserDidNotStartAdvertisingPeer(ktv::MCNearbyServiceAdvertiser&, const ktv::MCError&) override {}
  void browserFoundPeer(ktv::MCNearbyServiceBrowser&, const ktv::MCPeerID& peer,
                        const std::optional<std::vector<std::string>>&) override {
    std::lock_guard lock(mutex);
    found = peer;
    changed.notify_all();
  }
  void browserLostPeer(ktv::MCNearbyServiceBrowser&, const ktv::MCPeerID&) override {}
  void browserDidNotStartBrowsingForPeers(ktv::MCNearbyServiceBrowser&, const ktv::MCError&) override {}

  template <class P>
  bool waitFor(P&& predicate) {
    std::unique_lock lock(mutex);
    // Waits at most 10 seconds and returns false if the predicate still fails then. The predicate
    // is checked with the mutex held.
    return changed.wait_for(lock, std::chrono::seconds(10), predicate);
  }
};

void peer_throughput(benchmark::State& state) {
  ktv::MCNetworkOptions options;
  // Both sides use the same four free loopback UDP addresses from one options value.
  options.unicast = ktvtest::freeLoopbackUdpAddresses(4);
  auto host = std::make_shared<Receiver>();
  host->session =
      ktv::MCSession::create(ktv::MCPeerID("host"), ktv::MCEncryptionPreference::required, options);
  host->session->setDelegate(host);
  ktv::MCNearbyServiceAdvertiser advertiser(host->session->myPeerID(), std::nullopt, "ktv-bench", options);
  advertiser.setDelegate(host);
  advertiser.startAdvertisingPeer();
  auto guest = std::make_shared<Receiver>();
  auto guestSession =
      ktv::MCSession::create(ktv::MCPeerID("guest"), ktv::MCEncryptionPreference::required, options);
  guestSession->setDelegate(guest);
  ktv::MCNearbyServiceBrowser browser(guestSession->myPeerID(), "ktv-bench", options);
  browser.setDelegate(guest);
  browser.startBrowsingForPeers();
  // Three steps run in order: wait until the browser finds the host, send the invitation, then
  // wait for the guest to report connected. Any failure skips the benchmark and still records a
  // figure of 0.
  if (!guest->waitFor([&] { return guest->found.has_value(); }) ||
      !browser.invitePeer(*guest->found, guestSession) || !guest->waitFor([&] { return guest->connected; })) {
    state.SkipWithError("the sessions did not connect");
    ktvbench::figure("peer_mib_per_s", 0);
    return;
  }
  // The peer list is read once after connecting and reused for every send.
  const auto peers = guestSession->connectedPeers();
  // One buffer sent again and again, as an application sends data it holds (no copy per send).
  const auto message = std::make_shared<const ktv::Data>(kMessage, 0x5A);
  double bytes = 0;
  std::chrono::steady_clock::duration elapsed{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The count before sending, so the wait below looks for exactly 64 new messages.
    const auto before = host->messages;
    for (int i = 0; i < kMessagesPerIteration; ++i) {
      (void)guestSession->sendData(message, peers, ktv::MCSessionSendDataMode::reliable);
    }
    host->waitFor([&] { return host->messages == before + kMessagesPerIteration; });
    // Only send-and-receive time is summed, not setup, and the published figure is computed from
    // this sum.
    elapsed += std::chrono::steady_clock::now() - start;
    bytes += static_cast<double>(kMessage) * kMessagesPerIteration;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  ktvbench::figure("peer_mib_per_s", mibPerSecond(bytes, elapsed));
}
BENCHMARK(peer_throughput)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: one TLS 1.3 connection over loopback TCP, a writer thread and a reader thread,
// blocking sockets, the same bytes in 1 MiB writes.
void tls_loopback(benchmark::State& state) {
  ktv::detail::PeerCredentials server;
  ktv::detail::PeerCredentials client;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address carries port 0, so bind takes a free port, which `getsockname` reads back
  // before connecting.
  socklen_t length = sizeof address;
  const int writerFd = socket(AF_INET, SOCK_STREAM, 0);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      connect(writerFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("no loopback connection");
    ktvbench::figure("tls_loopback_mib_per_s", 0);
    return;
  }
  // Called after connect; the listen backlog of 1 holds the pending connection until it is
  // accepted here.
  const int readerFd = accept(listener, nullptr, nullptr);
  const int one = 1;
  setsockopt(writerFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(readerFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* writer = SSL_new(client.clientContext);
  SSL* reader = SSL_new(server.serverContext);
  SSL_set_fd(writer, writerFd);
  SSL_set_fd(reader, readerFd);
  // On blocking sockets each side of the handshake waits for the other, so the accept side runs on
  // its own thread while connect runs here.
  std::thread accepting([&] { SSL_accept(reader); });
  SSL_connect(writer);
  accepting.join();
  // SSL_set_fd leaves the sockets blocking; the contexts allow partial writes, so write in a loop.
  const ktv::Data message(kMessage, 0x5A);
  double bytes = 0;
  std::chrono::steady_clock::duration elapsed{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // A fresh reader each iteration consumes exactly 64 MiB in chunks of at most 1 MiB and stops
    // early on any read error.
    std::thread reading([&] {
      std::vector<std::uint8_t> buffer(kMessage);
      std::size_t left = kMessage * kMessagesPerIteration;
      while (left > 0) {
        const int n = SSL_read(reader, buffer.data(), static_cast<int>(std::min(left, buffer.size())));
        if (n <= 0) break;
        left -= static_cast<std::size_t>(n);
      }
    });
    for (int i = 0; i < kMessagesPerIteration; ++i) {
      std::size_t offset = 0;
      // Keeps writing from `offset` until the whole 1 MiB is sent, since one SSL_write may accept
      // only part of it.
      while (offset < message.size()) {
        const int n = SSL_write(writer, message.data() + offset, static_cast<int>(message.size() - offset));
        if (n <= 0) break;
        offset += static_cast<std::size_t>(n);
      }
    }
    // Joining the reader makes the clock stop only after every byte has been read.
    reading.join();
    elapsed += std::chrono::steady_clock::now() - start;
    bytes += static_cast<double>(kMessage) * kMessagesPerIteration;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  ktvbench::figure("tls_loopback_mib_per_s", mibPerSecond(bytes, elapsed));
  // The SSL objects are freed before their sockets are closed.
  SSL_free(writer);
  SSL_free(reader);
  close(writerFd);
  close(readerFd);
  close(listener);
}
BENCHMARK(tls_loopback)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
