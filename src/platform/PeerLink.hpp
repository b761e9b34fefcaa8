// One TLS 1.3 connection between two peers (private to the platform area): the invitation
// exchange, then data frames both ways, all on the link's own thread.
//
// Frames: a 4-byte big-endian length of what follows, a type byte, the payload.
//   'I' invitation: 2-byte length of the display name, the name, the context bytes
//   'A' accepted, 'D' declined (empty), 'M' data.
// A frame longer than the limit, of an unknown or unexpected type, or a malformed invitation ends
// the connection.
#pragma once

#include "ktvantor/platform/Multipeer.hpp"

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace ktv::detail {

// A local identity's key pair, certificate and TLS contexts.
struct PeerCredentials {
  PeerCredentials();
  ~PeerCredentials();
  PeerCredentials(const PeerCredentials&) = delete;
  PeerCredentials& operator=(const PeerCredentials&) = delete;

  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  SSL_CTX* serverContext = nullptr;
  SSL_CTX* clientContext = nullptr;
  std::string id;
  std::string fingerprint;
};

// The id and fingerprint of a DER certificate (see MCPeerID).
void certificateIdentity(const Data& der, std::string& id, std::string& fingerprint);

// Incremental frame decoder.
class FrameParser {
 public:
  explicit FrameParser(std::size_t limit) : limit_(limit) {}
  // Feeds bytes; calls onFrame(type, payload) per complete frame. False on an oversize or empty
  // frame or when onFrame returns false.
  bool feed(const std::uint8_t* data, std::size_t size,
            const std::function<bool(std::uint8_t, Data&&)>& onFrame);
  // Where the rest of the current frame's payload goes (empty between frames): a reader may fill
  // it directly and then call commit() with the count, saving a copy of large payloads.
  [[nodiscard]] std::span<std::uint8_t> payloadSpace();
  bool commit(std::size_t count, const std::function<bool(std::uint8_t, Data&&)>& onFrame);

 private:
  std::size_t limit_;
  std::uint8_t header_[5] = {};
  std::size_t headerFill_ = 0;
  Data payload_;
  std::size_t payloadFill_ = 0;
};

class PeerLink : public std::enable_shared_from_this<PeerLink> {
 public:
  // Called on the link's thread when an invitation arrived: the handler answers it.
  using InvitationCallback =
      std::function<void(const MCPeerID& peer, const Data& context,
                         std::function<void(bool, std::shared_ptr<MCSession>)> handler)>;
  // Told when the link's thread ends (invitee links only, for the advertiser's bookkeeping).
  using EndCallback = std::function<void(const std::shared_ptr<PeerLink>&)>;

  // Starts inviting `peer` at `address` into `session`.
  static std::shared_ptr<PeerLink> invite(const std::shared_ptr<MCSession>& session, const MCPeerID& peer,
                                          const sockaddr_in& address, Data context, double timeoutSeconds);
  // Starts serving an accepted connection on the invitee's side.
  static std::shared_ptr<PeerLink> serve(int fd, const MCPeerID& me, const MCNetworkOptions& options,
                                         InvitationCallback onInvitation, EndCallback onEnd);
  ~PeerLink();
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  // The peer (its fingerprint known once the handshake is done). Any thread.
  [[nodiscard]] MCPeerID peer() const {
    std::lock_guard lock(mutex_);
    return peer_;
  }
  [[nodiscard]] bool isConnected() const { return connected_.load(); }
  // Queues a data frame. False when the link is closed. Unreliable frames are dropped (true) when
  // the queue is full; reliable ones wait for room.
  bool send(const std::shared_ptr<const Data>& data, MCSessionSendDataMode mode);
  // Ends the connection and waits for the thread (unless called on it).
  void close();
  // Ends an invitee's connection unless its invitation was accepted (an advertiser that stops
  // keeps the peers it let in).
  void closeUnlessAccepted();

 private:
  enum class Role { inviter, invitee };
  struct Outgoing {
    Data head;  // frame header, with the payload when small
    std::shared_ptr<const Data> body;
  };
  PeerLink(Role role, int fd, MCNetworkOptions options);
  void start();
  void run();
  struct PeerCertificate {
    Data der;
    std::string id;
    std::string fingerprint;
  };
  bool handshake(SSL_CTX* context, SteadyClock::time_point deadline);
  // Sets TCP_NODELAY, runs the TLS handshake and reads the peer's certificate.
  std::optional<PeerCertificate> secureChannel(SSL_CTX* context, SteadyClock::time_point deadline);
  bool inviterExchange(SteadyClock::time_point deadline);
  bool inviteeExchange();
  // Waits until the socket is ready for `events` (its readiness in `ready`), the link is woken, or
  // the deadline passes. False on timeout, stop or error.
  bool waitFd(short events, std::optional<SteadyClock::time_point> deadline, short* ready = nullptr);
  bool writeNow(const Data& bytes, SteadyClock::time_point deadline);
  std::optional<std::pair<std::uint8_t, Data>> readFrame(SteadyClock::time_point deadline);
  bool eventLoop();
  bool pumpWrites(bool& wantWrite);
  bool pumpReads();
  void enqueue(std::uint8_t type, const std::shared_ptr<const Data>& body, bool small);
  void wake();
  void finish(bool wasAttached);
  void setPeer(MCPeerID peer);
  [[nodiscard]] bool onLinkThread() const { return threadId_.load() == std::this_thread::get_id(); }

  const Role role_;
  int fd_;
  int wakeFd_;
  const MCNetworkOptions options_;
  SSL* ssl_ = nullptr;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_;  // the link's thread, readable from any thread
  std::shared_ptr<PeerLink> self_;         // keeps the link alive while its thread runs
  std::atomic<bool> stopping_{false};
  std::atomic<bool> connected_{false};
  FrameParser parser_;

  // Inviter.
  std::weak_ptr<MCSession> session_;
  MCPeerID peer_ = MCPeerID::remote({}, {});
  sockaddr_in address_{};
  Data context_;
  double timeoutSeconds_ = 30;
  // Invitee.
  MCPeerID me_ = MCPeerID::remote({}, {});
  InvitationCallback onInvitation_;
  EndCallback onEnd_;

  mutable std::mutex mutex_;  // guards what follows, and writes of peer_
  std::condition_variable roomAvailable_;
  std::deque<Outgoing> queue_;
  std::size_t queuedBytes_ = 0;
  bool closed_ = false;
  std::optional<std::pair<bool, std::shared_ptr<MCSession>>> decision_;
  std::deque<std::pair<std::uint8_t, Data>> early_;  // frames read before the event loop
  std::optional<Outgoing> current_;
  std::size_t currentOffset_ = 0;  // bytes of head then body already written
};

}  // namespace ktv::detail
