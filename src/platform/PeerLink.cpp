/*
 * Carries one TLS 1.3 connection between two peers on its own thread. PeerCredentials makes a
 * P-256 key and a self-signed certificate whose SHA-256 digest gives the peer's id and
 * fingerprint. The inviter connects, checks that the server's certificate matches the advertised
 * id, sends an invitation frame and waits for an accept frame; the invitee reads the invitation,
 * asks the application through a callback and answers accept or decline. Once connected, eventLoop
 * alternates between draining the queue that send() fills and reading frames, which FrameParser
 * splits by a 4-byte big-endian length and a type byte. The link holds a reference to itself until
 * run ends and reports its states to the MCSession.
 */
#include "PeerLink.hpp"

#include "ktvantor/platform/Dispatch.hpp"

#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <future>
#include <stdexcept>

namespace ktv::detail {
namespace {

// Frame type bytes: invitation, accept, decline and application message.
constexpr std::uint8_t kInvite = 'I';
constexpr std::uint8_t kAccept = 'A';
constexpr std::uint8_t kDecline = 'D';
constexpr std::uint8_t kMessage = 'M';
constexpr std::size_t kInlinePayload = 16 * 1024;  // smaller payloads travel in the header's buffer
// The parser's limit is at least this, so an invitation with its context fits even when
// maxMessageBytes is smaller.
constexpr std::size_t kInvitationLimit = 64 * 1024;
// Time allowed to the invitee for the TLS handshake and reading the invitation.
constexpr double kInviteeHandshakeSeconds = 10;

int acceptEveryCertificate(int /*preverified*/, X509_STORE_CTX* /*context*/) {
  return 1;
}

SSL_CTX* makeContext(const SSL_METHOD* method, bool server, EVP_PKEY* key, X509* certificate) {
  SSL_CTX* context = SSL_CTX_new(method);
  if (context == nullptr) return nullptr;
  // Only TLS 1.3 is offered and accepted.
  SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_use_certificate(context, certificate);
  SSL_CTX_use_PrivateKey(context, key);
  // Every certificate is accepted (peers are self-signed); the application compares fingerprints.
  // The server asks for the client's certificate so that both sides know each other's.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                     acceptEveryCertificate);
  // No session tickets are used, so every connection does a full handshake and presents its
  // certificate.
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  if (server) SSL_CTX_set_num_tickets(context, 0);
  // Partial writes let SSL_write report progress that pumpWrites tracks by offset; a moving buffer
  // lets a retry pass a pointer recomputed from that offset.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return context;
}

Data derOf(X509* certificate) {
  // First call gives the length, second fills the buffer; i2d_X509 advances the pointer it is
  // given, so a copy is passed. Returns empty on failure.
  const int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return {};
  Data der(static_cast<std::size_t>(length));
  auto* out = der.data();
  i2d_X509(certificate, &out);
  return der;
}

void frameHeader(Data& out, std::uint8_t type, std::size_t payloadSize) {
  // The length counts the type byte plus the payload, sent big-endian. Example: a 3-byte payload
  // gives 00 00 00 04 followed by the type.
  const auto length = static_cast<std::uint32_t>(payloadSize + 1);
  out.push_back(static_cast<std::uint8_t>(length >> 24));
  out.push_back(static_cast<std::uint8_t>(length >> 16));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  out.push_back(type);
}

Data frame(std::uint8_t type, const Data& payload = {}) {
  Data out;
  out.reserve(5 + payload.size());
  frameHeader(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<double> secondsUntil(std::optional<SteadyClock::time_point> deadline) {
  if (!deadline) return std::nullopt;
  return std::chrono::duration<double>(*deadline - SteadyClock::now()).count();
}

}  // namespace

PeerCredentials::PeerCredentials() {
  key = EVP_EC_gen("P-256");
  certificate = X509_new();
  if (key == nullptr || certificate == nullptr) throw std::runtime_error("cannot create a peer key pair");
  // Version value 2 means X.509 v3.
  X509_set_version(certificate, 2);
  std::uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // Shifting out one bit keeps the random serial positive in 63 bits.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), serial >> 1);
  // Valid from an hour before creation to about ten years after.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 10L * 365 * 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("ktvantor peer"), -1, -1, 0);
  // Issuer equals subject and the certificate is signed with its own key, so it is self-signed.
  X509_set_issuer_name(certificate, name);
  if (X509_sign(certificate, key, EVP_sha256()) <= 0)
    throw std::runtime_error("cannot sign a peer certificate");
  // Id and fingerprint come from the certificate's DER bytes, the same way the remote side
  // computes them after the handshake.
  certificateIdentity(derOf(certificate), id, fingerprint);
  serverContext = makeContext(TLS_server_method(), true, key, certificate);
  clientContext = makeContext(TLS_client_method(), false, key, certificate);
  if (serverContext == nullptr || clientContext == nullptr)
    throw std::runtime_error("cannot create TLS contexts");
}

PeerCredentials::~PeerCredentials() {
  SSL_CTX_free(serverContext);
  SSL_CTX_free(clientContext);
  X509_free(certificate);
  EVP_PKEY_free(key);
}

void certificateIdentity(const Data& der, std::string& id, std::string& fingerprint) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr);
  id.clear();
  fingerprint.clear();
  char hex[4];
  for (unsigned int i = 0; i < length; ++i) {
    // The id is the lowercase hex of the digest's first 16 bytes, 32 characters; the fingerprint
    // is all 32 bytes in uppercase hex joined by colons. Example: a digest starting 0a 1b gives id
    // "0a1b..." and fingerprint "0A:1B:...". hex holds two digits and the terminator.
    if (i < 16) {
      std::snprintf(hex, sizeof hex, "%02x", digest[i]);
      id += hex;
    }
    std::snprintf(hex, sizeof hex, "%02X", digest[i]);
    if (i > 0) fingerprint += ':';
    fingerprint += hex;
  }
}

bool FrameParser::feed(const std::uint8_t* data, std::size_t size,
                       const std::function<bool(std::uint8_t, Data&&)>& onFrame) {
  while (size > 0) {
    if (headerFill_ < sizeof header_) {
      const auto take = std::min(size, sizeof header_ - headerFill_);
      std::copy_n(data, take, header_ + headerFill_);
      headerFill_ += take;
      data += take;
      size -= take;
      // The length is incomplete until four bytes have arrived.
      if (headerFill_ < 4) return true;
      // The length is checked as soon as it is known: a bad one never leaves the link waiting.
      const std::size_t length =
          static_cast<std::size_t>(header_[0]) << 24 | header_[1] << 16 | header_[2] << 8 | header_[3];
      // A length of 0 lacks even the type byte, and a payload above the limit is refused; either
      // makes feed return false.
      if (length == 0 || length - 1 > limit_) return false;
      // The type byte has not arrived yet.
      if (headerFill_ < sizeof header_) return true;
      payload_.resize(length - 1);
      payloadFill_ = 0;
      // A frame with no payload gets no further bytes to trigger commit, so it is delivered here.
      if (length == 1 && !commit(0, onFrame)) return false;
      continue;
    }
    // Copies at most the rest of the current payload; bytes past it start the next header on the
    // next turn.
    const auto take = std::min(size, payload_.size() - payloadFill_);
    std::copy_n(data, take, payload_.data() + payloadFill_);
    data += take;
    size -= take;
    if (!commit(take, onFrame)) return false;
  }
  return true;
}

std::span<std::uint8_t> FrameParser::payloadSpace() {
  // Empty until a header is complete, so callers can only read straight into a payload whose size
  // is known.
  if (headerFill_ < sizeof header_) return {};
  return {payload_.data() + payloadFill_, payload_.size() - payloadFill_};
}

bool FrameParser::commit(std::size_t count, const std::function<bool(std::uint8_t, Data&&)>& onFrame) {
  payloadFill_ += count;
  // Delivers only when the payload is full; headerFill_ is reset first so the next bytes begin a
  // new header.
  if (payloadFill_ < payload_.size()) return true;
  headerFill_ = 0;
  const bool ok = onFrame(header_[4], std::move(payload_));
  // The moved-from buffer is reset to a known empty state for the next frame.
  payload_ = Data();
  return ok;
}

PeerLink::PeerLink(Role role, int fd, MCNetworkOptions options)
    : role_(role),
      fd_(fd),
      wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      options_(std::move(options)),
      parser_(std::max(options_.maxMessageBytes, kInvitationLimit)) {}

PeerLink::~PeerLink() {
  if (thread_.joinable()) {
    // When the last reference is dropped on the link's own thread (at the end of run), joining
    // would throw, so the thread is detached.
    if (onLinkThread()) {
      thread_.detach();
    } else {
      // Otherwise the thread is told to stop, woken from poll and joined before the SSL object and
      // descriptors are freed.
      stopping_ = true;
      wake();
      thread_.join();
    }
  }
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::shared_ptr<PeerLink> PeerLink::invite(const std::shared_ptr<MCSession>& session, const MCPeerID& peer,
                                           const sockaddr_in& address, Data context, double timeoutSeconds) {
  // The socket is created later, on the link's thread, when it connects.
  std::shared_ptr<PeerLink> link(new PeerLink(Role::inviter, -1, session->options_));
  link->session_ = session;
  link->peer_ = peer;
  link->me_ = session->myPeerID();
  link->address_ = address;
  link->context_ = std::move(context);
  link->timeoutSeconds_ = timeoutSeconds;
  // Attached before its thread starts, so the session lists the link before any state change
  // arrives.
  session->attach(link);
  link->start();
  return link;
}

std::shared_ptr<PeerLink> PeerLink::serve(int fd, const MCPeerID& me, const MCNetworkOptions& options,
                                          InvitationCallback onInvitation, EndCallback onEnd) {
  // The invitee starts without a session; it gets one only if the application accepts.
  std::shared_ptr<PeerLink> link(new PeerLink(Role::invitee, fd, options));
  link->me_ = me;
  link->onInvitation_ = std::move(onInvitation);
  link->onEnd_ = std::move(onEnd);
  link->start();
  return link;
}

void PeerLink::start() {
  // The link keeps itself alive while its thread runs; run releases this reference as its last
  // step.
  self_ = shared_from_this();
  thread_ = std::thread([this] {
    // Recorded on the thread itself, for the checks that skip joining from the link's own thread.
    threadId_ = std::this_thread::get_id();
    run();
  });
}

void PeerLink::setPeer(MCPeerID peer) {
  std::lock_guard lock(mutex_);
  peer_ = std::move(peer);
}

void PeerLink::wake() {
  const std::uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void PeerLink::close() {
  // Sets both flags: stopping_ ends the thread's waits and loops, closed_ makes send refuse and
  // wakes senders blocked on a full queue.
  stopping_ = true;
  wake();
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  roomAvailable_.notify_all();
  if (thread_.joinable() && !onLinkThread()) thread_.join();
}

void PeerLink::closeUnlessAccepted() {
  {
    std::lock_guard lock(mutex_);
    // An accepted invitation leaves the link to its session.
    if (decision_ && decision_->first) return;
  }
  close();
}

bool PeerLink::send(const std::shared_ptr<const Data>& data, MCSessionSendDataMode mode) {
  // Counts the 5-byte frame header along with the payload, matching what pumpWrites subtracts.
  const auto size = data->size() + 5;
  {
    std::unique_lock lock(mutex_);
    if (closed_ || !connected_) return false;
    if (mode == MCSessionSendDataMode::unreliable) {
      // An unreliable message is dropped while returning true when it would push the queue past
      // its limit, but an empty queue always takes one, however large. Example: limit 1000, queue
      // 0, message 5000 bytes: queued.
      if (queuedBytes_ + size > options_.unreliableQueueBytes && queuedBytes_ > 0) return true;  // dropped
    } else if (queuedBytes_ > options_.reliableQueueBytes && !onLinkThread()) {
      ScopedBlockingWait blocking;
      roomAvailable_.wait(lock, [&] { return closed_ || queuedBytes_ <= options_.reliableQueueBytes; });
      if (closed_) return false;
    }
    Outgoing outgoing;
    // Payloads up to 16 KiB are copied next to the header; larger ones are shared by pointer and
    // written from the caller's buffer.
    if (data->size() <= kInlinePayload) {
      outgoing.head.reserve(size);
      frameHeader(outgoing.head, kMessage, data->size());
      outgoing.head.insert(outgoing.head.end(), data->begin(), data->end());
    } else {
      frameHeader(outgoing.head, kMessage, data->size());
      outgoing.body = data;
    }
    queue_.push_back(std::move(outgoing));
    queuedBytes_ += size;
  }
  // Wakes the link thread after the lock is released, so it picks up the queued frame.
  wake();
  return true;
}

bool PeerLink::waitFd(short events, std::optional<SteadyClock::time_point> deadline, short* ready) {
  if (stopping_) return false;
  pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
  int timeout = -1;
  if (auto left = secondsUntil(deadline)) {
    // A deadline already passed counts as a timeout.
    if (*left <= 0) return false;
    timeout = static_cast<int>(*left * 1000) + 1;
  }
  const int count = poll(fds, 2, timeout);
  // An interrupted poll returns true so the caller simply retries.
  if (count < 0) return errno == EINTR;
  // Timeout and a stop request both report failure.
  if (count == 0 || stopping_) return false;
  if (fds[1].revents & POLLIN) {
    std::uint64_t ignored = 0;
    (void)!read(wakeFd_, &ignored, sizeof ignored);
  }
  // The socket's revents let eventLoop tell reading from hang-up or error.
  if (ready != nullptr) *ready = fds[0].revents;
  return true;
}

bool PeerLink::handshake(SSL_CTX* context, SteadyClock::time_point deadline) {
  ssl_ = SSL_new(context);
  // The socket is non-blocking, so the handshake is driven step by step below.
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
  if (role_ == Role::inviter) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  while (true) {
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) return true;
    const int error = SSL_get_error(ssl_, result);
    // The error queue is cleared after each failure so that later SSL_get_error calls are not
    // misled by stale entries.
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ) {
      if (!waitFd(POLLIN, deadline)) return false;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      if (!waitFd(POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
}

std::optional<PeerLink::PeerCertificate> PeerLink::secureChannel(SSL_CTX* context,
                                                                 SteadyClock::time_point deadline) {
  const int one = 1;
  // Disables Nagle's algorithm so small frames such as answers go out at once.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!handshake(context, deadline)) return std::nullopt;
  // The inviter gets the server's certificate; the invitee gets the client's, which the server
  // context requires. The extra reference taken here is released once the DER bytes are copied.
  X509* certificate = SSL_get1_peer_certificate(ssl_);
  if (certificate == nullptr) return std::nullopt;
  PeerCertificate result;
  result.der = derOf(certificate);
  X509_free(certificate);
  certificateIdentity(result.der, result.id, result.fingerprint);
  return result;
}

// Writes all bytes before the deadline; used for handshake frames, before eventLoop takes over the
// socket.
bool PeerLink::writeNow(const Data& bytes, SteadyClock::time_point deadline) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const int n = SSL_write(ssl_, bytes.data() + offset, static_cast<int>(bytes.size() - offset));
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      continue;
    }
    const int error = SSL_get_error(ssl_, n);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_WRITE) {
      if (!waitFd(POLLOUT, deadline)) return false;
    } else if (error == SSL_ERROR_WANT_READ) {
      if (!waitFd(POLLIN, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool PeerLink::pumpReads() {
  std::uint8_t buffer[64 * 1024];
  // Every complete frame goes into early_; the parser's return value follows this callback.
  const auto collect = [&](std::uint8_t type, Data&& payload) {
    early_.emplace_back(type, std::move(payload));
    return true;
  };
  while (true) {
    // Large payloads are read straight into the message's own buffer.
    const auto space = parser_.payloadSpace();
    // When at least 64 KiB of payload remain, bytes are read straight into the message's buffer
    // instead of going through the stack buffer.
    const bool direct = space.size() >= sizeof buffer;
    const int n =
        direct ? SSL_read(ssl_, space.data(), static_cast<int>(std::min<std::size_t>(space.size(), INT_MAX)))
               : SSL_read(ssl_, buffer, sizeof buffer);
    if (n > 0) {
      const auto count = static_cast<std::size_t>(n);
      const bool ok = direct ? parser_.commit(count, collect) : parser_.feed(buffer, count, collect);
      if (!ok) return false;
      // Before the link is connected, frames stay in early_ for readFrame or the checks in
      // inviteeExchange; afterwards each message goes to the session at once.
      if (connected_) {
        while (!early_.empty()) {
          auto [type, payload] = std::move(early_.front());
          early_.pop_front();
          // Once connected only message frames are allowed; any other type ends the link.
          if (type != kMessage) return false;
          if (auto session = session_.lock()) session->linkReceived(peer_, payload);
        }
      }
      continue;
    }
    const int error = SSL_get_error(ssl_, n);
    ERR_clear_error();
    // Returns true only when TLS is waiting for more I/O; a closed connection or error returns
    // false and ends the caller's loop.
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  }
}

std::optional<std::pair<std::uint8_t, Data>> PeerLink::readFrame(SteadyClock::time_point deadline) {
  // Returns the oldest frame, reading until one is complete; nullopt on deadline, stop or error.
  while (early_.empty()) {
    if (!waitFd(POLLIN, deadline) || !pumpReads()) return std::nullopt;
  }
  auto first = std::move(early_.front());
  early_.pop_front();
  return first;
}

bool PeerLink::inviterExchange(SteadyClock::time_point deadline) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
    // A non-blocking connect usually reports EINPROGRESS; the socket becoming writable ends it,
    // and SO_ERROR tells whether it succeeded.
    if (errno != EINPROGRESS || !waitFd(POLLOUT, deadline)) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  const auto certificate = secureChannel(me_.credentials_->clientContext, deadline);
  // The advertised id is the certificate's digest: a different certificate is a different peer.
  if (!certificate || certificate->id != peer_.id()) return false;
  // The peer is rebuilt from the certificate so its fingerprint comes from the connection; the
  // advertised display name is kept.
  setPeer(MCPeerID::remote(peer_.displayName(), certificate->id, certificate->fingerprint));
  auto session = session_.lock();
  // The session's delegate may reject the certificate; this can block up to 30 s apart from the
  // deadline.
  if (!session || !session->linkCertificate(certificate->der, peer_)) return false;
  // Dropped so the link thread does not hold the session alive during the exchange.
  session.reset();

  const auto& name = me_.displayName();
  // The invitation payload is a 2-byte big-endian name length, the name, then the context.
  // Example: name "Bob" gives 00 03 'B' 'o' 'b' followed by the context bytes.
  Data invitation{static_cast<std::uint8_t>(name.size() >> 8), static_cast<std::uint8_t>(name.size())};
  invitation.insert(invitation.end(), name.begin(), name.end());
  invitation.insert(invitation.end(), context_.begin(), context_.end());
  if (!writeNow(frame(kInvite, invitation), deadline)) return false;
  const auto answer = readFrame(deadline);
  // A decline, any other frame or no frame before the deadline counts as refused.
  return answer && answer->first == kAccept;
}

bool PeerLink::inviteeExchange() {
  const auto deadline = SteadyClock::now() + toSteady(kInviteeHandshakeSeconds);
  const auto certificate = secureChannel(me_.credentials_->serverContext, deadline);
  if (!certificate) return false;

  const auto invitation = readFrame(deadline);
  if (!invitation || invitation->first != kInvite || invitation->second.size() < 2) return false;
  const auto& payload = invitation->second;
  const std::size_t nameLength = static_cast<std::size_t>(payload[0]) << 8 | payload[1];
  // The name must fit in the payload and be at most 255 bytes; whatever follows it is the context.
  if (payload.size() < 2 + nameLength || nameLength > 255) return false;
  setPeer(
      MCPeerID::remote(std::string(payload.begin() + 2, payload.begin() + 2 + static_cast<long>(nameLength)),
                       certificate->id, certificate->fingerprint));
  const Data context(payload.begin() + 2 + static_cast<long>(nameLength), payload.end());

  std::weak_ptr<PeerLink> weak = shared_from_this();
  // The handler holds the link weakly, so an answer given after the link ended does nothing; only
  // the first answer is kept.
  onInvitation_(peer_, context, [weak](bool accept, std::shared_ptr<MCSession> session) {
    auto link = weak.lock();
    if (!link) return;
    {
      std::lock_guard lock(link->mutex_);
      if (link->decision_) return;  // answered already
      link->decision_.emplace(accept, std::move(session));
    }
    link->wake();
  });
  // Wait for the application's answer; the inviter sends nothing meanwhile and gives up by closing.
  std::shared_ptr<MCSession> session;
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (decision_) {
        // Accepting without a session is turned into a decline; the decision's session reference
        // is cleared so only session_ keeps it.
        if (decision_->first) session = decision_->second;
        if (!session) decision_->first = false;
        decision_->second.reset();
        break;
      }
    }
    // No deadline applies while the application decides; a closed connection, a stop request or
    // any frame from the inviter ends the wait.
    if (!waitFd(POLLIN, std::nullopt) || !pumpReads() || !early_.empty()) return false;
  }
  if (!session) {
    // The decline is sent on a best-effort basis with a 1 s limit; the link then ends.
    writeNow(frame(kDecline), SteadyClock::now() + toSteady(1));
    return false;
  }
  session_ = session;
  // Attached and reported as connecting before the certificate check, so the session's delegate
  // sees the peer while deciding.
  session->attach(shared_from_this());
  session->linkStateChanged(shared_from_this(), MCSessionState::connecting);
  if (!session->linkCertificate(certificate->der, peer_)) {
    writeNow(frame(kDecline), SteadyClock::now() + toSteady(1));
    return false;
  }
  // Connected only when the accept frame was fully written.
  return writeNow(frame(kAccept), SteadyClock::now() + toSteady(kInviteeHandshakeSeconds));
}

bool PeerLink::pumpWrites(bool& wantWrite) {
  while (true) {
    // current_ survives between calls, so a frame cut short by WANT_WRITE resumes at
    // currentOffset_.
    if (!current_) {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return true;
      current_ = std::move(queue_.front());
      queue_.pop_front();
      currentOffset_ = 0;
    }
    const auto headSize = current_->head.size();
    const auto total = headSize + (current_->body ? current_->body->size() : 0);
    while (currentOffset_ < total) {
      const std::uint8_t* from = currentOffset_ < headSize
                                     ? current_->head.data() + currentOffset_
                                     : current_->body->data() + (currentOffset_ - headSize);
      // Each write stays within the head or within the body, because the two live in separate
      // buffers.
      const auto left = (currentOffset_ < headSize ? headSize : total) - currentOffset_;
      const int n = SSL_write(ssl_, from, static_cast<int>(std::min<std::size_t>(left, INT_MAX)));
      if (n > 0) {
        currentOffset_ += static_cast<std::size_t>(n);
        continue;
      }
      const int error = SSL_get_error(ssl_, n);
      ERR_clear_error();
      if (error == SSL_ERROR_WANT_WRITE) {
        // Tells eventLoop to wait for POLLOUT before trying again.
        wantWrite = true;
        return true;
      }
      // WANT_READ returns true without POLLOUT, so the loop waits for input, which pumpReads then
      // consumes; any other error ends the link.
      return error == SSL_ERROR_WANT_READ;
    }
    current_.reset();
    {
      std::lock_guard lock(mutex_);
      // Frees the whole frame's share of the queue and wakes blocked reliable senders.
      queuedBytes_ -= total;
    }
    roomAvailable_.notify_all();
  }
}

bool PeerLink::eventLoop() {
  while (!stopping_) {
    bool wantWrite = false;
    // Writes come first on each turn, so data queued by send() goes out before the next wait.
    if (!pumpWrites(wantWrite)) return false;
    short ready = 0;
    if (!waitFd(static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), std::nullopt, &ready)) {
      // A timeout or interrupted poll only loops again; a stop request ends the link.
      if (stopping_) return false;
      continue;
    }
    // Hang-up and error are passed to pumpReads as well, which notices the closed connection and
    // ends the loop.
    if ((ready & (POLLIN | POLLHUP | POLLERR)) && !pumpReads()) return false;
  }
  return false;
}

void PeerLink::finish(bool wasAttached) {
  connected_ = false;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Queued frames are discarded and blocked senders released, since nothing more will be
    // written.
    queue_.clear();
    queuedBytes_ = 0;
  }
  roomAvailable_.notify_all();
  // close_notify is sent only when the link ends on its own, not after close() or destruction
  // asked it to stop.
  if (ssl_ != nullptr && !stopping_) {
    SSL_shutdown(ssl_);  // best effort close_notify
  }
  // Only a link that was reported to a session gets a notConnected report, which also removes it
  // from the session.
  if (wasAttached) {
    if (auto session = session_.lock())
      session->linkStateChanged(shared_from_this(), MCSessionState::notConnected);
  }
  // Lets the advertiser drop the link from its pending list.
  if (onEnd_) onEnd_(shared_from_this());
}

void PeerLink::run() {
  bool attached = false;
  if (role_ == Role::inviter) {
    // An inviter is attached from the start, so it always reports connecting and, at the end,
    // notConnected.
    attached = true;
    if (auto session = session_.lock())
      session->linkStateChanged(shared_from_this(), MCSessionState::connecting);
    const auto deadline = SteadyClock::now() + toSteady(timeoutSeconds_);
    if (inviterExchange(deadline)) connected_ = true;
  } else {
    const bool accepted = inviteeExchange();
    // An invitee counts as attached only if an accepted invitation gave it a session.
    attached = session_.lock() != nullptr;
    if (accepted) connected_ = true;
  }
  if (connected_) {
    if (auto session = session_.lock())
      session->linkStateChanged(shared_from_this(), MCSessionState::connected);
    // Frames that arrived with the answer.
    bool ok = true;
    // Frames that arrived with the answer are delivered before the event loop; a non-message frame
    // ends the link instead.
    while (ok && !early_.empty()) {
      auto [type, payload] = std::move(early_.front());
      early_.pop_front();
      ok = type == kMessage;
      if (auto session = ok ? session_.lock() : nullptr) session->linkReceived(peer_, payload);
    }
    if (ok) eventLoop();
  }
  finish(attached);
  // Moving self_ into a local lets the link be destroyed here, on its own thread, when nothing
  // else holds it; the destructor then detaches the thread.
  auto keep = std::move(self_);  // may destroy the link, on this thread: the last thing done
}

}  // namespace ktv::detail
