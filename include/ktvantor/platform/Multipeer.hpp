// Peer-to-peer sessions on the local network: peer identities, advertising and browsing under a
// service type, invitations answered by the application, and encrypted sessions that carry data
// to connected peers.
//
// - Discovery speaks DNS-SD over multicast DNS: a peer is advertised as the service instance
//   "<peer id>._<serviceType>._tcp.local" with an SRV record (the session port), a TXT record
//   "dn=<display name>" and an A record, so that the usual DNS-SD tools see it. Where multicast is
//   not available (or not wanted), `MCNetworkOptions::unicast` lists unicast addresses to use
//   instead: every advertiser and browser binds the first free local one and talks to the others.
// - Sessions run over TCP with TLS 1.3 (OpenSSL); nothing travels in the clear. Every local peer
//   identity carries a fresh self-signed certificate (EC P-256); its id is the first 16 bytes of
//   the certificate's SHA-256 digest, so a peer's id is bound to the key that proves it. Any
//   certificate is accepted; the application gets the peer's fingerprint to compare it out of
//   band (`MCPeerID::fingerprint`).
// - Data travels in length-prefixed frames of at most `maxMessageBytes`. A peer that sends an
//   oversize or malformed frame is disconnected (state notConnected); the session goes on.
// - Reliable sends never drop or reorder; a reliable send waits while the peer's queue holds more
//   than `reliableQueueBytes`. Unreliable sends are dropped when the queue holds more than
//   `unreliableQueueBytes`.
// Threads: every advertiser, browser and connected peer has a thread of its own; delegate methods
// are called on those threads and must not block for long. Delegates are held weakly. Destroying
// an object stops it and waits for its thread (unless destroyed on that very thread).
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ktv {

namespace detail {
struct PeerCredentials;
class PeerLink;
class MdnsEndpoint;
}  // namespace detail

// A peer's identity: a display name and an id. Local identities (made with the public
// constructor) own a fresh key pair and certificate; identities of remote peers are made by the
// framework from what discovery or the session learnt. Equal when the ids are equal.
class MCPeerID {
 public:
  // A new local identity. Display names longer than 63 bytes are cut (at a character boundary).
  explicit MCPeerID(std::string displayName);

  [[nodiscard]] const std::string& displayName() const { return displayName_; }
  // 32 lower-case hex digits: the first 16 bytes of the certificate's SHA-256 digest.
  [[nodiscard]] const std::string& id() const { return id_; }
  // The certificate's SHA-256 digest as upper-case hex pairs joined by ':' (as `openssl x509
  // -fingerprint -sha256` shows it); empty for a browsed peer not yet connected.
  [[nodiscard]] const std::string& fingerprint() const { return fingerprint_; }
  // The display name, for printing.
  [[nodiscard]] std::string description() const { return displayName_; }

  friend bool operator==(const MCPeerID& a, const MCPeerID& b) { return a.id_ == b.id_; }

  // A remote identity (used by the framework and by tests).
  [[nodiscard]] static MCPeerID remote(std::string displayName, std::string id, std::string fingerprint = {});

 private:
  MCPeerID() = default;
  std::string displayName_;
  std::string id_;
  std::string fingerprint_;
  std::shared_ptr<const detail::PeerCredentials> credentials_;  // local identities only
  friend class MCSession;
  friend class MCNearbyServiceAdvertiser;
  friend class MCNearbyServiceBrowser;
  friend class detail::PeerLink;
};

// Raw values as the platform numbers them (printed by state-change handlers).
enum class MCSessionState : int { notConnected = 0, connecting = 1, connected = 2 };
enum class MCSessionSendDataMode : int { reliable = 0, unreliable = 1 };
enum class MCEncryptionPreference : int { optional = 0, required = 1, none = 2 };

// Where discovery and sessions listen and talk. The default is standard multicast DNS on every
// multicast-capable IPv4 interface.
struct MCNetworkOptions {
  // IPv4 addresses of the interfaces for multicast; empty: every up, multicast-capable, non-loopback
  // interface. With one address the session port listens on it alone.
  std::vector<std::string> interfaces;
  // "host:port" unicast addresses that replace multicast when not empty.
  std::vector<std::string> unicast;
  std::uint16_t mdnsPort = 5353;
  std::size_t maxMessageBytes = 16 * 1024 * 1024;
  std::size_t unreliableQueueBytes = 1024 * 1024;
  std::size_t reliableQueueBytes = 64 * 1024 * 1024;
};

// A failure reported to a delegate or returned by an operation.
struct MCError {
  std::string message;
};

class MCSession;

class MCSessionDelegate {
 public:
  virtual ~MCSessionDelegate() = default;
  virtual void sessionPeerDidChangeState(MCSession& session, const MCPeerID& peer, MCSessionState state) = 0;
  virtual void sessionDidReceiveData(MCSession& session, const Data& data, const MCPeerID& peer) = 0;
  // This transport carries no streams or resources: the three calls below are part of the
  // interface for delegates written against it, and are never made.
  virtual void sessionDidReceiveStream(MCSession&, const std::string& /*streamName*/, const MCPeerID&) {}
  virtual void sessionDidStartReceivingResource(MCSession&, const std::string& /*resourceName*/,
                                                const MCPeerID&) {}
  virtual void sessionDidFinishReceivingResource(MCSession&, const std::string& /*resourceName*/,
                                                 const MCPeerID&, const std::optional<MCError>&) {}
  // The peer's certificate (DER) after the TLS handshake; the connection goes on only when the
  // handler is called with true (within the invitation's time).
  virtual void sessionDidReceiveCertificate(MCSession&, const Data& /*certificate*/, const MCPeerID&,
                                            const std::function<void(bool)>& certificateHandler) {
    certificateHandler(true);
  }
};

// A set of connected peers. Sends go to connected peers only.
class MCSession : public std::enable_shared_from_this<MCSession> {
 public:
  [[nodiscard]] static std::shared_ptr<MCSession> create(
      MCPeerID myPeerID, MCEncryptionPreference encryptionPreference = MCEncryptionPreference::required,
      MCNetworkOptions options = {});
  ~MCSession();
  MCSession(const MCSession&) = delete;
  MCSession& operator=(const MCSession&) = delete;

  void setDelegate(std::weak_ptr<MCSessionDelegate> delegate);
  [[nodiscard]] const MCPeerID& myPeerID() const { return myPeerID_; }
  [[nodiscard]] MCEncryptionPreference encryptionPreference() const { return encryptionPreference_; }
  [[nodiscard]] std::vector<MCPeerID> connectedPeers() const;

  // Queues the bytes for each peer. Fails (nothing sent) when a peer is not connected, the data is
  // empty or larger than maxMessageBytes. Unreliable data for a peer whose queue is full is
  // dropped silently.
  [[nodiscard]] std::optional<MCError> sendData(const Data& data, const std::vector<MCPeerID>& toPeers,
                                                MCSessionSendDataMode mode);
  // The same without a copy: the buffer is shared by every peer's queue until sent.
  [[nodiscard]] std::optional<MCError> sendData(const std::shared_ptr<const Data>& data,
                                                const std::vector<MCPeerID>& toPeers,
                                                MCSessionSendDataMode mode);
  // Disconnects every peer.
  void disconnect();

 private:
  struct Passkey {};

 public:
  MCSession(Passkey, MCPeerID myPeerID, MCEncryptionPreference preference, MCNetworkOptions options);

 private:
  friend class MCNearbyServiceAdvertiser;
  friend class MCNearbyServiceBrowser;
  friend class detail::PeerLink;
  void attach(const std::shared_ptr<detail::PeerLink>& link);
  void linkStateChanged(const std::shared_ptr<detail::PeerLink>& link, MCSessionState state);
  void linkReceived(const MCPeerID& peer, const Data& data);
  bool linkCertificate(const Data& certificate, const MCPeerID& peer);
  [[nodiscard]] std::shared_ptr<MCSessionDelegate> delegate() const;

  const MCPeerID myPeerID_;
  const MCEncryptionPreference encryptionPreference_;
  const MCNetworkOptions options_;
  mutable std::mutex mutex_;
  std::weak_ptr<MCSessionDelegate> delegate_;
  std::vector<std::shared_ptr<detail::PeerLink>> links_;  // connecting and connected
};

class MCNearbyServiceAdvertiser;

class MCNearbyServiceAdvertiserDelegate {
 public:
  virtual ~MCNearbyServiceAdvertiserDelegate() = default;
  // Answer with handler(true, session) to connect the peer to `session`, handler(false, nullptr) to
  // refuse. The handler may be kept and called later, from any thread, at most once.
  virtual void advertiserDidReceiveInvitationFromPeer(
      MCNearbyServiceAdvertiser& advertiser, const MCPeerID& peer, const Data& context,
      std::function<void(bool, std::shared_ptr<MCSession>)> invitationHandler) = 0;
  virtual void advertiserDidNotStartAdvertisingPeer(MCNearbyServiceAdvertiser& advertiser,
                                                    const MCError& error) = 0;
};

// Advertises the local peer under a service type and receives invitations.
class MCNearbyServiceAdvertiser {
 public:
  // `serviceType`: 1 to 15 characters, lower-case ASCII letters, digits and hyphens, no hyphen at
  // either end nor two in a row; a bad one makes startAdvertisingPeer fail.
  MCNearbyServiceAdvertiser(MCPeerID myPeerID, std::optional<std::vector<std::string>> discoveryInfo,
                            std::string serviceType, MCNetworkOptions options = {});
  ~MCNearbyServiceAdvertiser();
  MCNearbyServiceAdvertiser(const MCNearbyServiceAdvertiser&) = delete;
  MCNearbyServiceAdvertiser& operator=(const MCNearbyServiceAdvertiser&) = delete;

  void setDelegate(std::weak_ptr<MCNearbyServiceAdvertiserDelegate> delegate);
  // Starts announcing and answering queries, and listening for invitations. Failures go to the
  // delegate. Starting while started does nothing.
  void startAdvertisingPeer();
  // Withdraws the advertisement (goodbye records) and stops taking invitations.
  void stopAdvertisingPeer();
  [[nodiscard]] bool isAdvertising() const;
  [[nodiscard]] const MCPeerID& myPeerID() const { return myPeerID_; }
  [[nodiscard]] const std::string& serviceType() const { return serviceType_; }
  // The TCP port taking invitations while advertising (0 otherwise).
  [[nodiscard]] std::uint16_t sessionPort() const;
  // The local discovery address ("host:port") in unicast mode while advertising.
  [[nodiscard]] std::string discoveryAddress() const;

 private:
  struct State;
  const MCPeerID myPeerID_;
  const std::string serviceType_;
  std::shared_ptr<State> state_;
};

class MCNearbyServiceBrowser;

class MCNearbyServiceBrowserDelegate {
 public:
  virtual ~MCNearbyServiceBrowserDelegate() = default;
  virtual void browserFoundPeer(MCNearbyServiceBrowser& browser, const MCPeerID& peer,
                                const std::optional<std::vector<std::string>>& discoveryInfo) = 0;
  virtual void browserLostPeer(MCNearbyServiceBrowser& browser, const MCPeerID& peer) = 0;
  virtual void browserDidNotStartBrowsingForPeers(MCNearbyServiceBrowser& browser, const MCError& error) = 0;
};

// Browses for peers advertising a service type and invites them into sessions.
class MCNearbyServiceBrowser {
 public:
  MCNearbyServiceBrowser(MCPeerID myPeerID, std::string serviceType, MCNetworkOptions options = {});
  ~MCNearbyServiceBrowser();
  MCNearbyServiceBrowser(const MCNearbyServiceBrowser&) = delete;
  MCNearbyServiceBrowser& operator=(const MCNearbyServiceBrowser&) = delete;

  void setDelegate(std::weak_ptr<MCNearbyServiceBrowserDelegate> delegate);
  void startBrowsingForPeers();
  void stopBrowsingForPeers();
  [[nodiscard]] bool isBrowsing() const;
  [[nodiscard]] const MCPeerID& myPeerID() const { return myPeerID_; }

  // Invites a found peer into `session`: the session reports the peer connecting, then connected
  // when the peer accepts, or notConnected when it refuses, cannot be reached, or does not answer
  // within `timeoutSeconds`. Returns false (nothing happens) when the peer is not currently found.
  bool invitePeer(const MCPeerID& peer, const std::shared_ptr<MCSession>& session, const Data& context = {},
                  double timeoutSeconds = 30);

 private:
  struct State;
  const MCPeerID myPeerID_;
  const std::string serviceType_;
  std::shared_ptr<State> state_;
};

// Checks a service type (see MCNearbyServiceAdvertiser); the message says what is wrong.
[[nodiscard]] std::optional<MCError> mcValidateServiceType(const std::string& serviceType);

}  // namespace ktv
