/*
 * Finds peers on the local network over multicast DNS and connects them through PeerLink objects.
 * An advertiser's State runs a thread that announces its records twice, answers matching queries
 * and hands each incoming TCP connection to PeerLink::serve. A browser's State runs a thread that
 * sends PTR queries at growing intervals, keeps answering instances in a map keyed by peer id and
 * reports found and lost peers to its delegate. MCSession keeps the links, fed by attach and
 * linkStateChanged, and forwards data, state changes and certificate checks to its own delegate.
 * Both discovery States share DiscoveryThread, where `control` serialises start and stop and
 * `mutex` guards the data the thread and callers both touch.
 */
#include "ktvantor/platform/Multipeer.hpp"

#include "Mdns.hpp"
#include "PeerLink.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

namespace ktv {

using detail::DnsMessage;
using detail::DnsWriter;
using detail::MdnsEndpoint;
using detail::PeerLink;

namespace {

// TTL in seconds for announcements and ordinary answers; a browser also uses it as the lifetime of
// a found peer, so an advertiser that goes silent is lost about 120 s after its last answer.
constexpr std::uint32_t kRecordTtl = 120;
// Shorter TTL used only in replies to legacy queriers, those asking from a port other than 5353.
constexpr std::uint32_t kLegacyTtl = 10;
constexpr std::uint16_t kStandardMdnsPort = 5353;
// Upper bound, in seconds, on the gap between a browser's queries.
constexpr double kMaxQueryInterval = 60;
// Connections still in their handshake or waiting for an answer; more are closed at once, so that
// a flood of connections cannot exhaust threads.
constexpr std::size_t kMaxPendingInvitations = 32;
// DNS-SD service enumeration name; a query for it gets a PTR pointing at this service's type name.
const std::string kServicesName = "_services._dns-sd._udp.local";

// For example "chat" becomes "_chat._tcp.local"; callers validate the type before it is advertised
// or browsed.
std::string typeName(const std::string& serviceType) {
  return "_" + serviceType + "._tcp.local";
}

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
std::string cutUtf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // `end` is below size here, so text[end] exists. A byte of the form 10xxxxxx continues a
  // character, so stepping back past such bytes lands on a character start. Example: "aé" is 61 C3
  // A9; with limit 2, text[2] is A9, a continuation byte, so end drops to 1 and the result is "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// The thread, wake-up descriptor and endpoint shared by advertisers and browsers.
struct DiscoveryThread {
  // Held across the whole of start or stop, so that two callers cannot both open an endpoint or
  // join the thread.
  std::mutex control;  // serialises start and stop
  // Guards the fields the background thread shares with callers, such as delegate, owner, pending
  // and found.
  std::mutex mutex;
  std::thread thread;
  std::atomic<bool> running{false};
  // Non-blocking eventfd: each wake() adds to its counter and one read resets it, which makes poll
  // return early.
  int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::unique_ptr<MdnsEndpoint> endpoint;

  ~DiscoveryThread() {
    stop();
    ::close(wakeFd);
  }
  void wake() const {
    const std::uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
  }
  // Polls the endpoint, `extraFd` (when >= 0) and the wake-up descriptor. Returns the readiness of
  // the endpoint and the extra descriptor.
  std::pair<bool, bool> wait(double seconds, int extraFd) const {
    // The third entry is ignored when extraFd is negative, because only two descriptors are then
    // polled.
    pollfd fds[3] = {{endpoint->fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}, {extraFd, POLLIN, 0}};
    // The extra millisecond keeps truncation from waking just before the deadline, and a past
    // deadline still gives 1 ms. Example: 0.2504 s becomes 250 + 1 = 251 ms. The clamp keeps the
    // product inside int.
    const int timeout = static_cast<int>(std::clamp(seconds, 0.0, 3600.0) * 1000) + 1;
    // A timeout and a poll error both report that nothing is ready; the caller's loop then checks
    // `running` and its timers again.
    if (poll(fds, extraFd >= 0 ? 3 : 2, timeout) <= 0) return {false, false};
    // Drains the counter so the next poll does not return at once for a wake-up already seen.
    if (fds[1].revents & POLLIN) {
      std::uint64_t ignored = 0;
      (void)!read(wakeFd, &ignored, sizeof ignored);
    }
    return {(fds[0].revents & POLLIN) != 0, extraFd >= 0 && (fds[2].revents & POLLIN) != 0};
  }
  // Stops the thread and waits for it, unless called on it (it then ends on its own).
  void stop() {
    // Cleared before the wake-up, so the loop sees it false when poll returns.
    running = false;
    wake();
    if (!thread.joinable()) return;
    // Joining from the thread itself would throw, so the thread is detached and leaves its loop
    // because running is false.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
};

// Negative once `when` has passed; callers treat values <= 0 as due.
double secondsTo(SteadyClock::time_point when) {
  return std::chrono::duration<double>(when - SteadyClock::now()).count();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// MCPeerID

MCPeerID::MCPeerID(std::string displayName)
    : displayName_(cutUtf8(std::move(displayName), 63)),
      credentials_(std::make_shared<const detail::PeerCredentials>()) {
  // Each locally built MCPeerID gets a new key pair, so its id and fingerprint come from that
  // certificate; the display name is cut to 63 bytes.
  id_ = credentials_->id;
  fingerprint_ = credentials_->fingerprint;
}

// Builds an identity without credentials, for peers known only by name, id and fingerprint.
MCPeerID MCPeerID::remote(std::string displayName, std::string id, std::string fingerprint) {
  MCPeerID peer;
  peer.displayName_ = std::move(displayName);
  peer.id_ = std::move(id);
  peer.fingerprint_ = std::move(fingerprint);
  return peer;
}

// Accepts 1 to 15 characters from a-z, 0-9 and '-', where a hyphen may not come first, last or
// right after another hyphen. Example: "a-b" passes, "-ab" and "a--b" fail at the hyphen. Returns
// nullopt when the type is valid.
std::optional<MCError> mcValidateServiceType(const std::string& serviceType) {
  if (serviceType.empty() || serviceType.size() > 15) {
    return MCError{"the service type must have 1 to 15 characters: \"" + serviceType + "\""};
  }
  for (std::size_t i = 0; i < serviceType.size(); ++i) {
    const char c = serviceType[i];
    const bool hyphen = c == '-';
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || hyphen)) {
      return MCError{"the service type may hold only a-z, 0-9 and '-': \"" + serviceType + "\""};
    }
    if (hyphen && (i == 0 || i + 1 == serviceType.size() || serviceType[i - 1] == '-')) {
      return MCError{"misplaced '-' in the service type: \"" + serviceType + "\""};
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// MCSession

std::shared_ptr<MCSession> MCSession::create(MCPeerID myPeerID, MCEncryptionPreference encryptionPreference,
                                             MCNetworkOptions options) {
  // The Passkey keeps construction behind create, so every session is owned by a shared_ptr, which
  // PeerLink relies on for its weak reference to the session.
  return std::make_shared<MCSession>(Passkey{}, std::move(myPeerID), encryptionPreference,
                                     std::move(options));
}

MCSession::MCSession(Passkey, MCPeerID myPeerID, MCEncryptionPreference preference, MCNetworkOptions options)
    : myPeerID_(std::move(myPeerID)), encryptionPreference_(preference), options_(std::move(options)) {}

MCSession::~MCSession() {
  // Closes every link; each one's thread is joined unless this runs on that thread.
  disconnect();
}

void MCSession::setDelegate(std::weak_ptr<MCSessionDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<MCSessionDelegate> MCSession::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

std::vector<MCPeerID> MCSession::connectedPeers() const {
  std::lock_guard lock(mutex_);
  std::vector<MCPeerID> peers;
  for (const auto& link : links_) {
    // Several links may carry the same peer, so duplicates are dropped by MCPeerID equality, and
    // only connected links count.
    if (link->isConnected() && std::find(peers.begin(), peers.end(), link->peer()) == peers.end()) {
      peers.push_back(link->peer());
    }
  }
  return peers;
}

std::optional<MCError> MCSession::sendData(const Data& data, const std::vector<MCPeerID>& toPeers,
                                           MCSessionSendDataMode mode) {
  // Copies the bytes once into a shared buffer, so large messages can be queued by every link
  // without another copy.
  return sendData(std::make_shared<const Data>(data), toPeers, mode);
}

std::optional<MCError> MCSession::sendData(const std::shared_ptr<const Data>& data,
                                           const std::vector<MCPeerID>& toPeers, MCSessionSendDataMode mode) {
  if (!data || data->empty()) return MCError{"no data to send"};
  if (data->size() > options_.maxMessageBytes) {
    return MCError{"the data is larger than " + std::to_string(options_.maxMessageBytes) + " bytes"};
  }
  // Checks run before any link is looked up, so an invalid call queues nothing.
  if (toPeers.empty()) return MCError{"no peers to send to"};
  std::vector<std::shared_ptr<PeerLink>> targets;
  {
    // The lock is released before sending, because a reliable send can block until its queue
    // drains, and linkStateChanged needs this mutex meanwhile.
    std::lock_guard lock(mutex_);
    // All or nothing: if any listed peer has no connected link, nothing is sent. For a peer with
    // several links the first connected one is used.
    for (const auto& peer : toPeers) {
      auto it = std::find_if(links_.begin(), links_.end(),
                             [&](const auto& link) { return link->isConnected() && link->peer() == peer; });
      if (it == links_.end()) return MCError{"peer " + peer.displayName() + " is not connected"};
      targets.push_back(*it);
    }
  }
  std::optional<MCError> error;
  for (const auto& link : targets) {
    // A link that closed after the lookup does not stop delivery to the others; the last such
    // failure is returned.
    if (!link->send(data, mode)) error = MCError{"peer " + link->peer().displayName() + " is not connected"};
  }
  return error;
}

// Links are swapped out under the lock and closed outside it: close joins the link thread, whose
// finish calls linkStateChanged, which takes this mutex and would wait forever.
void MCSession::disconnect() {
  std::vector<std::shared_ptr<PeerLink>> links;
  {
    std::lock_guard lock(mutex_);
    links.swap(links_);
  }
  for (const auto& link : links) link->close();
}

void MCSession::attach(const std::shared_ptr<PeerLink>& link) {
  std::lock_guard lock(mutex_);
  links_.push_back(link);
}

void MCSession::linkStateChanged(const std::shared_ptr<PeerLink>& link, MCSessionState state) {
  // Only a link that is not connected is removed; connecting and connected links stay in the list.
  if (state == MCSessionState::notConnected) {
    std::lock_guard lock(mutex_);
    std::erase(links_, link);
  }
  // The delegate is called without the mutex held, so it may call back into the session.
  if (auto d = delegate()) d->sessionPeerDidChangeState(*this, link->peer(), state);
}

void MCSession::linkReceived(const MCPeerID& peer, const Data& data) {
  if (auto d = delegate()) d->sessionDidReceiveData(*this, data, peer);
}

bool MCSession::linkCertificate(const Data& certificate, const MCPeerID& peer) {
  auto d = delegate();
  // With no delegate every certificate is accepted.
  if (!d) return true;
  auto answer = std::make_shared<std::promise<bool>>();
  // The once_flag lets only the first answer set the promise, since a second set_value would
  // throw; later calls are ignored.
  auto once = std::make_shared<std::once_flag>();
  auto future = answer->get_future();
  d->sessionDidReceiveCertificate(*this, certificate, peer, [answer, once](bool accept) {
    std::call_once(*once, [&] { answer->set_value(accept); });
  });
  // Blocks the calling link thread for up to 30 s; no answer within that time counts as a
  // rejection. The shared promise stays alive, so a late answer is still harmless.
  return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready && future.get();
}

// ---------------------------------------------------------------------------------------------
// MCNearbyServiceAdvertiser

struct MCNearbyServiceAdvertiser::State : DiscoveryThread, std::enable_shared_from_this<State> {
  // Raw pointer to the advertiser, cleared under `mutex` by its destructor; invitation callbacks
  // check it before using it.
  MCNearbyServiceAdvertiser* owner = nullptr;
  MCPeerID me = MCPeerID::remote({}, {});
  MCNetworkOptions options;
  // TXT strings: "dn=" plus the display name first, then any discovery info.
  std::vector<std::string> text;
  std::weak_ptr<MCNearbyServiceAdvertiserDelegate> delegate;
  int listenFd = -1;
  // Atomic because sessionPort reads it from other threads while start and stop write it.
  std::atomic<std::uint16_t> port{0};
  std::string typeName;
  std::string instanceName;
  std::string hostName;
  std::vector<std::shared_ptr<PeerLink>> pending;  // invitations not yet answered or handed over

  Data response(std::uint16_t id, const std::vector<detail::DnsQuestion>& echo, std::uint32_t ttl,
                std::uint32_t localAddress, bool servicesOnly, bool legacy) const {
    // Builds a DNS response carrying the given id and echoed questions, as legacy replies need.
    DnsWriter writer(id, detail::kDnsFlagResponse, !legacy);
    for (const auto& q : echo) writer.question(q.name, q.type);
    // An answer to service enumeration carries only the PTR to the type name.
    if (servicesOnly) {
      writer.ptr(kServicesName, ttl, typeName);
      return writer.finish();
    }
    // A full answer: PTR from type to instance, SRV with the invitation port and host, TXT with
    // the discovery strings and A with the address of the interface it is sent on.
    writer.ptr(typeName, ttl, instanceName);
    writer.srv(instanceName, ttl, port, hostName, true);
    writer.txt(instanceName, ttl, text, true);
    writer.a(hostName, ttl, localAddress, true);
    return writer.finish();
  }

  void announce(std::uint32_t ttl) const {
    // The builder is called with each local address the endpoint sends from, so the A record
    // carries the right address for that network.
    endpoint->sendToAll([&](std::uint32_t local) { return response(0, {}, ttl, local, false, false); });
  }

  void answer(const DnsMessage& query, const sockaddr_in& source) const {
    bool service = false;
    bool services = false;
    bool unicastAsked = false;
    // A question matches when it names the type (PTR or ANY), the instance (SRV, TXT or ANY) or
    // the host (A or ANY); the enumeration name is tracked apart because it needs a smaller
    // answer.
    for (const auto& q : query.questions) {
      const bool any = q.type == detail::kDnsTypeAny;
      if ((q.name == typeName && (q.type == detail::kDnsTypePtr || any)) ||
          (q.name == instanceName &&
           (q.type == detail::kDnsTypeSrv || q.type == detail::kDnsTypeTxt || any)) ||
          (q.name == hostName && (q.type == detail::kDnsTypeA || any))) {
        service = true;
        unicastAsked = unicastAsked || q.unicastResponse;
      } else if (q.name == kServicesName && (q.type == detail::kDnsTypePtr || any)) {
        services = true;
        unicastAsked = unicastAsked || q.unicastResponse;
      }
    }
    if (!service && !services) return;
    // A multicast endpoint that receives a query from a port other than 5353 treats it as a legacy
    // one-shot querier.
    const bool legacy = !endpoint->isUnicast() && ntohs(source.sin_port) != kStandardMdnsPort;
    // Unicast endpoints, legacy queriers and questions with the unicast-response bit get a direct
    // reply to the source; every other query is answered by multicast on all addresses. Example: a
    // QU query for the type name alone gets one unicast packet with all four records and TTL 120.
    if (endpoint->isUnicast() || legacy || unicastAsked) {
      const auto ttl = legacy ? kLegacyTtl : kRecordTtl;
      const auto local = MdnsEndpoint::localAddressFor(source);
      const std::vector<detail::DnsQuestion> none;
      // Only legacy replies echo the query id and questions and use the 10 s TTL; others use id 0
      // and no questions.
      endpoint->sendTo(source, response(legacy ? query.id : 0, legacy ? query.questions : none, ttl, local,
                                        !service, legacy));
      return;
    }
    endpoint->sendToAll(
        [&](std::uint32_t local) { return response(0, {}, kRecordTtl, local, !service, false); });
  }

  void acceptInvitation() {
    // Non-blocking, because PeerLink polls the socket itself.
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lock(mutex);
      // Over the cap the connection is closed at once, before any link or thread exists for it.
      if (pending.size() >= kMaxPendingInvitations) {
        ::close(fd);
        return;
      }
    }
    // Callbacks hold only a weak reference, so a pending link does not keep the advertiser's state
    // alive.
    std::weak_ptr<State> weak = shared_from_this();
    auto link = PeerLink::serve(
        fd, me, options,
        [weak](const MCPeerID& peer, const Data& context,
               std::function<void(bool, std::shared_ptr<MCSession>)> handler) {
          // Delegate and owner are read under the mutex and used outside it; a missing state,
          // delegate or advertiser, or a stopped advertiser, declines the invitation through the
          // handler.
          auto state = weak.lock();
          std::shared_ptr<MCNearbyServiceAdvertiserDelegate> d;
          MCNearbyServiceAdvertiser* advertiser = nullptr;
          if (state) {
            std::lock_guard lock(state->mutex);
            d = state->delegate.lock();
            advertiser = state->owner;
          }
          if (!d || !advertiser || !state->running) {
            handler(false, nullptr);
            return;
          }
          d->advertiserDidReceiveInvitationFromPeer(*advertiser, peer, context, std::move(handler));
        },
        [weak](const std::shared_ptr<PeerLink>& ended) {
          // Runs when the link's thread ends, removing it from the pending list.
          if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            std::erase(state->pending, ended);
          }
        });
    std::lock_guard lock(mutex);
    pending.push_back(std::move(link));
  }

  void run() {
    // The first announcement is due at once.
    auto nextAnnouncement = SteadyClock::now();
    int announcements = 0;
    while (running) {
      // Exactly two announcements are sent, one second apart; after that the thread only answers
      // queries and accepts invitations.
      if (announcements < 2 && secondsTo(nextAnnouncement) <= 0) {
        announce(kRecordTtl);
        ++announcements;
        nextAnnouncement = SteadyClock::now() + std::chrono::seconds(1);
      }
      // Once announcing is done, the wait is up to an hour, cut short by traffic or by a wake-up
      // from stop.
      const double waitSeconds = announcements < 2 ? secondsTo(nextAnnouncement) : 3600;
      const auto [datagram, invitation] = wait(waitSeconds, listenFd);
      if (!running) break;
      if (invitation) acceptInvitation();
      // Drains every queued datagram before waiting again; receive returning nothing ends the
      // burst.
      while (datagram) {
        auto received = endpoint->receive();
        if (!received) break;
        auto message = detail::parseDns(received->bytes.data(), received->bytes.size());
        // Responses from other hosts are ignored; only queries are answered.
        if (message && !message->isResponse()) answer(*message, received->source);
      }
    }
  }
};

MCNearbyServiceAdvertiser::MCNearbyServiceAdvertiser(MCPeerID myPeerID,
                                                     std::optional<std::vector<std::string>> discoveryInfo,
                                                     std::string serviceType, MCNetworkOptions options)
    : myPeerID_(std::move(myPeerID)),
      serviceType_(std::move(serviceType)),
      state_(std::make_shared<State>()) {
  state_->owner = this;
  state_->me = myPeerID_;
  state_->options = std::move(options);
  state_->text.push_back("dn=" + myPeerID_.displayName());
  if (discoveryInfo) state_->text.insert(state_->text.end(), discoveryInfo->begin(), discoveryInfo->end());
  state_->typeName = typeName(serviceType_);
  // The instance name is the peer id before the type name, e.g. "<32 hex
  // digits>._chat._tcp.local"; browsers read the id back from it.
  state_->instanceName = myPeerID_.id() + "." + state_->typeName;
  // The host name uses the first 12 characters of the id.
  state_->hostName = "ktv-" + myPeerID_.id().substr(0, 12) + ".local";
}

MCNearbyServiceAdvertiser::~MCNearbyServiceAdvertiser() {
  // The owner is cleared only after stopping, and under the mutex, so an invitation callback
  // racing with destruction sees null and declines.
  stopAdvertisingPeer();
  std::lock_guard lock(state_->mutex);
  state_->owner = nullptr;
}

void MCNearbyServiceAdvertiser::setDelegate(std::weak_ptr<MCNearbyServiceAdvertiserDelegate> delegate) {
  std::lock_guard lock(state_->mutex);
  state_->delegate = std::move(delegate);
}

void MCNearbyServiceAdvertiser::startAdvertisingPeer() {
  auto& state = *state_;
  std::lock_guard control(state.control);
  // Starting twice is a no-op.
  if (state.running) return;
  // Failures are reported to the delegate, which is read under the mutex and called after it is
  // released.
  auto fail = [&](const MCError& error) {
    std::shared_ptr<MCNearbyServiceAdvertiserDelegate> d;
    {
      std::lock_guard lock(state.mutex);
      d = state.delegate.lock();
    }
    if (d) d->advertiserDidNotStartAdvertisingPeer(*this, error);
  };
  if (auto error = mcValidateServiceType(serviceType_)) return fail(*error);
  auto opened = MdnsEndpoint::open(state.options);
  if (auto* error = std::get_if<MCError>(&opened)) return fail(*error);
  state.endpoint = std::move(std::get<0>(opened));

  state.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Zero-initialised, so the port is 0 and the kernel picks one; getsockname reads it back for the
  // SRV record.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = state.endpoint->listenAddress();
  socklen_t length = sizeof address;
  if (state.listenFd < 0 ||
      bind(state.listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(state.listenFd, 16) != 0 ||
      getsockname(state.listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Any failed step closes the socket and drops the endpoint, leaving the state as before the
    // call.
    if (state.listenFd >= 0) ::close(state.listenFd);
    state.listenFd = -1;
    state.endpoint.reset();
    return fail(MCError{"cannot listen for invitations"});
  }
  state.port = ntohs(address.sin_port);
  state.running = true;
  // The thread holds its own shared_ptr to the state, so the state outlives the advertiser while
  // the thread still runs.
  state.thread = std::thread([keep = state_] { keep->run(); });
}

void MCNearbyServiceAdvertiser::stopAdvertisingPeer() {
  auto& state = *state_;
  std::lock_guard control(state.control);
  // Only returns early when neither the flag nor a thread is left, so a thread that was detached
  // but is still joinable gets cleaned up.
  if (!state.running && !state.thread.joinable()) return;
  // The thread stops first, so it no longer uses the endpoint when the goodbye is sent from this
  // thread.
  state.stop();
  if (state.endpoint) state.announce(0);  // goodbye: the records expire at once
  std::vector<std::shared_ptr<PeerLink>> pending;
  {
    std::lock_guard lock(state.mutex);
    pending.swap(state.pending);
  }
  // A link whose invitation was accepted already belongs to a session and is left open; the rest
  // are closed.
  for (const auto& link : pending) link->closeUnlessAccepted();
  if (state.listenFd >= 0) ::close(state.listenFd);
  state.listenFd = -1;
  state.port = 0;
  state.endpoint.reset();
}

bool MCNearbyServiceAdvertiser::isAdvertising() const {
  return state_->running;
}

std::uint16_t MCNearbyServiceAdvertiser::sessionPort() const {
  return state_->running ? state_->port.load() : std::uint16_t{0};
}

std::string MCNearbyServiceAdvertiser::discoveryAddress() const {
  return state_->running && state_->endpoint ? state_->endpoint->localAddress() : std::string();
}

// ---------------------------------------------------------------------------------------------
// MCNearbyServiceBrowser

struct MCNearbyServiceBrowser::State : DiscoveryThread {
  struct Found {
    MCPeerID peer;
    // Source address of the answering datagram, with the port taken from the SRV record.
    sockaddr_in address;
    // Refreshed by each answer; run loses the peer when this passes.
    SteadyClock::time_point expiry;
  };
  MCNearbyServiceBrowser* owner = nullptr;
  std::string myId;
  MCNetworkOptions options;
  std::string typeName;
  std::weak_ptr<MCNearbyServiceBrowserDelegate> delegate;
  std::map<std::string, Found> found;  // by peer id

  // Snapshot of delegate and owner taken under the mutex, so callbacks can run after it is
  // released.
  std::pair<std::shared_ptr<MCNearbyServiceBrowserDelegate>, MCNearbyServiceBrowser*> target() {
    std::lock_guard lock(mutex);
    return {delegate.lock(), owner};
  }

  void query() const {
    // A single PTR question for the type name with id 0; the same bytes are sent on every address.
    DnsWriter writer(0, 0);
    writer.question(typeName, detail::kDnsTypePtr);
    const auto packet = writer.finish();
    endpoint->sendToAll([&packet](std::uint32_t) { return Data(packet); });
  }

  void lose(const std::string& id) {
    std::optional<MCPeerID> lost;
    {
      std::lock_guard lock(mutex);
      auto it = found.find(id);
      // An unknown id reports nothing, so repeated goodbyes or an expiry after a goodbye give one
      // loss.
      if (it == found.end()) return;
      lost = it->second.peer;
      found.erase(it);
    }
    auto [d, browser] = target();
    // Called outside the mutex, and not once browsing has stopped.
    if (d && browser && running) d->browserLostPeer(*browser, *lost);
  }

  void handle(const DnsMessage& message, const sockaddr_in& source) {
    const std::string suffix = "." + typeName;
    for (const auto& record : message.records) {
      // Only PTR records for this service type start a peer; other records are read only as that
      // instance's details.
      if (record.type != detail::kDnsTypePtr || record.name != typeName) continue;
      const auto& instance = record.target;
      // The instance must be "<id>.<type name>" with a non-empty id.
      if (instance.size() <= suffix.size() || !instance.ends_with(suffix)) continue;
      const auto id = instance.substr(0, instance.size() - suffix.size());
      // The browser's own advertisement is skipped.
      if (id == myId) continue;
      // TTL 0 is a goodbye, as sent by stopAdvertisingPeer, so the peer is lost at once.
      if (record.ttl == 0) {
        lose(id);
        continue;
      }
      const detail::DnsRecord* srv = nullptr;
      std::string displayName;
      bool hasText = false;
      for (const auto& other : message.records) {
        if (other.name != instance) continue;
        if (other.type == detail::kDnsTypeSrv) srv = &other;
        if (other.type == detail::kDnsTypeTxt) {
          hasText = true;
          for (const auto& entry : other.text) {
            // If several entries start with "dn=", the last one gives the display name.
            if (entry.starts_with("dn=")) displayName = entry.substr(3);
          }
        }
      }
      // An SRV and a TXT record for the instance must travel in the same message, and the id must
      // have the 32 characters a certificate id has.
      if (srv == nullptr || !hasText || id.size() != 32) continue;
      // The SRV target host is not looked up; the sender's address is used with the SRV port.
      sockaddr_in address = source;
      address.sin_port = htons(srv->port);
      // Example: an answer with TTL 120 keeps the peer until 120 s later unless another answer
      // refreshes it.
      const auto expiry = SteadyClock::now() + std::chrono::seconds(record.ttl);
      bool isNew = false;
      MCPeerID peer = MCPeerID::remote(displayName, id);
      {
        std::lock_guard lock(mutex);
        // insert_or_assign refreshes address and expiry of a known peer; only a new id is reported
        // as found.
        auto [it, inserted] = found.insert_or_assign(id, Found{peer, address, expiry});
        isNew = inserted;
      }
      if (isNew) {
        auto [d, browser] = target();
        if (d && browser && running) d->browserFoundPeer(*browser, peer, std::nullopt);
      }
    }
  }

  void run() {
    // Intervals double from 1 s up to 60 s, so queries go out at 0, 1, 3, 7, 15, 31, 63, 123 s and
    // then every 60 s.
    double interval = 1;
    auto nextQuery = SteadyClock::now();
    while (running) {
      if (secondsTo(nextQuery) <= 0) {
        query();
        nextQuery = SteadyClock::now() + toSteady(interval);
        interval = std::min(interval * 2, kMaxQueryInterval);
      }
      std::vector<std::string> expired;
      // The wait ends at the next query or the earliest expiry, whichever comes first.
      auto nextEvent = nextQuery;
      {
        std::lock_guard lock(mutex);
        const auto now = SteadyClock::now();
        for (const auto& [id, entry] : found) {
          if (entry.expiry <= now) expired.push_back(id);
          nextEvent = std::min(nextEvent, entry.expiry);
        }
      }
      for (const auto& id : expired) lose(id);
      // nextEvent may still point at an expiry just handled, so the loop recomputes instead of
      // waiting.
      if (!expired.empty()) continue;
      const auto [datagram, unused] = wait(secondsTo(nextEvent), -1);
      // Stops draining at once when browsing stops, so no found peers are reported after stop.
      while (datagram && running) {
        auto received = endpoint->receive();
        if (!received) break;
        auto message = detail::parseDns(received->bytes.data(), received->bytes.size());
        if (message && message->isResponse()) handle(*message, received->source);
      }
    }
  }
};

MCNearbyServiceBrowser::MCNearbyServiceBrowser(MCPeerID myPeerID, std::string serviceType,
                                               MCNetworkOptions options)
    : myPeerID_(std::move(myPeerID)),
      serviceType_(std::move(serviceType)),
      state_(std::make_shared<State>()) {
  state_->owner = this;
  state_->myId = myPeerID_.id();
  state_->options = std::move(options);
  state_->typeName = typeName(serviceType_);
}

MCNearbyServiceBrowser::~MCNearbyServiceBrowser() {
  stopBrowsingForPeers();
  std::lock_guard lock(state_->mutex);
  state_->owner = nullptr;
}

void MCNearbyServiceBrowser::setDelegate(std::weak_ptr<MCNearbyServiceBrowserDelegate> delegate) {
  std::lock_guard lock(state_->mutex);
  state_->delegate = std::move(delegate);
}

void MCNearbyServiceBrowser::startBrowsingForPeers() {
  auto& state = *state_;
  std::lock_guard control(state.control);
  // Starting twice is a no-op.
  if (state.running) return;
  std::optional<MCError> error = mcValidateServiceType(serviceType_);
  if (!error) {
    auto opened = MdnsEndpoint::open(state.options);
    if (auto* failure = std::get_if<MCError>(&opened)) {
      error = *failure;
    } else {
      state.endpoint = std::move(std::get<0>(opened));
    }
  }
  if (error) {
    auto [d, browser] = state.target();
    // The failure goes to the delegate and the browser stays stopped.
    if (d) d->browserDidNotStartBrowsingForPeers(*this, *error);
    return;
  }
  state.running = true;
  state.thread = std::thread([keep = state_] { keep->run(); });
}

void MCNearbyServiceBrowser::stopBrowsingForPeers() {
  auto& state = *state_;
  std::lock_guard control(state.control);
  // Runs even when not browsing; clearing `found` afterwards makes later invitations fail until
  // peers are found again.
  state.stop();
  state.endpoint.reset();
  std::lock_guard lock(state.mutex);
  state.found.clear();
}

bool MCNearbyServiceBrowser::isBrowsing() const {
  return state_->running;
}

bool MCNearbyServiceBrowser::invitePeer(const MCPeerID& peer, const std::shared_ptr<MCSession>& session,
                                        const Data& context, double timeoutSeconds) {
  // Returns false without trying when no session is given or the peer is not among the found
  // peers.
  if (!session) return false;
  sockaddr_in address{};
  MCPeerID known = peer;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->found.find(peer.id());
    if (it == state_->found.end()) return false;
    address = it->second.address;
    // The stored peer is used, so the name read from TXT travels with the invitation.
    known = it->second.peer;
  }
  // The result of the invitation reaches the session's delegate as state changes; true means only
  // that the attempt started.
  PeerLink::invite(session, known, address, context, timeoutSeconds);
  return true;
}

}  // namespace ktv
