// KTMultipeerSession: connects nearby instances of an application without a server. Every instance
// advertises itself and browses for others under one service type; peers that are invited and
// accept form an encrypted session that carries short JSON messages (`Message`) or raw data.
//
// - Built on the platform's peer layer (ktvantor/platform/Multipeer.hpp): DNS-SD over multicast
//   DNS for discovery, TLS 1.3 sessions. Where it listens and talks comes from ktv::Config:
//     "peer.discovery.unicast"     comma-separated "host:port" list that replaces multicast
//     "peer.discovery.interfaces"  comma-separated IPv4 interface addresses for multicast
//     "peer.discovery.port"        the multicast DNS port (5353)
//     "peer.max_message_bytes", "peer.unreliable_queue_bytes", "peer.reliable_queue_bytes"
// - Callbacks of the platform arrive on its own threads; the shared fields are thread-safe values;
//   pairing changes (`paired`, advertising) are applied on the main queue.
// - Diagnostics are printed lines (ktv::print). Destroying the object stops advertising and
//   browsing; peers connected to `session` stay connected while someone holds the session.
// Create it with create(); it is its platform objects' delegate (held weakly).
#pragma once

#include "ktvantor/core/KTThreadSafe.hpp"
#include "ktvantor/core/KTThreadSafeArray.hpp"
#include "ktvantor/platform/Multipeer.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ktv {

class KTMultipeerSession : public MCSessionDelegate,
                           public MCNearbyServiceAdvertiserDelegate,
                           public MCNearbyServiceBrowserDelegate,
                           public std::enable_shared_from_this<KTMultipeerSession> {
 public:
  // An addressed message; JSON keys in order "sender", "receiver" (absent: for everyone),
  // "subject", "body".
  struct Message {
    std::string sender;
    std::optional<std::string> receiver;
    std::string subject;
    std::string body;
    friend bool operator==(const Message&, const Message&) = default;
  };
  struct DataReceived {
    MCPeerID fromPeerId;
    Data data;
  };
  using InvitationHandler = std::function<void(bool, std::shared_ptr<MCSession>)>;
  using DataReceivedHandler = std::function<void(const DataReceived&)>;
  using MessageReceivedHandler = std::function<void(const Message&)>;

  // Creates the peer identity (display name `username`), a session with encryption required, an
  // advertiser without discovery information and a browser for `serviceType`; starts advertising
  // and browsing. Failures to start are printed (see the delegate methods).
  [[nodiscard]] static std::shared_ptr<KTMultipeerSession> create(
      std::string serviceType, std::string username,
      std::optional<DataReceivedHandler> dataReceivedHandler = {});
  ~KTMultipeerSession() override;
  KTMultipeerSession(const KTMultipeerSession&) = delete;
  KTMultipeerSession& operator=(const KTMultipeerSession&) = delete;

  const std::string serviceType;
  const MCPeerID myPeerID;
  const std::unique_ptr<MCNearbyServiceAdvertiser> serviceAdvertiser;
  const std::unique_ptr<MCNearbyServiceBrowser> serviceBrowser;
  const std::shared_ptr<MCSession> session;
  const std::shared_ptr<KTThreadSafeArray<MCPeerID>> availablePeers;
  KTThreadSafe<bool> recvdInvite;
  // The inviting peer; its fingerprint() is the certificate it proved in the handshake, for the
  // application to compare out of band before accepting.
  KTThreadSafe<std::optional<MCPeerID>> recvdInviteFrom;
  KTThreadSafe<bool> paired;
  KTThreadSafe<std::optional<InvitationHandler>> invitationHandler;
  KTThreadSafe<std::optional<DataReceivedHandler>> dataReceivedHandler;
  KTThreadSafe<std::optional<MessageReceivedHandler>> messageReceivedHandler;

  // Sends a Message from this peer, addressed to `to` (everyone when absent), reliably, to every
  // connected peer.
  void sendMessage(const std::string& subject, const std::string& body,
                   const std::optional<MCPeerID>& to = {});
  // Sends bytes to every connected peer (nothing when none is connected). Errors are printed as
  // "Error sending: " and the error.
  void sendData(const Data& data, bool reliable);
  // Decodes bytes as a Message and hands it to the message handler. False when they are not a
  // Message, no handler is set, or the message is addressed to another peer.
  bool interceptedMessage(const Data& from);

  // Invites a peer of availablePeers into `session` (the application chooses which). False when the
  // peer is not (or no longer) found.
  bool invite(const MCPeerID& peer, double timeoutSeconds = 30);
  // Answers the pending invitation with the stored handler; false when none is pending.
  bool answerInvitation(bool accept);

  // Delegate methods (called by the platform on its threads).
  void sessionPeerDidChangeState(MCSession& session, const MCPeerID& peer, MCSessionState state) override;
  void sessionDidReceiveData(MCSession& session, const Data& data, const MCPeerID& peer) override;
  void sessionDidReceiveStream(MCSession& session, const std::string& streamName,
                               const MCPeerID& peer) override;
  void sessionDidStartReceivingResource(MCSession& session, const std::string& resourceName,
                                        const MCPeerID& peer) override;
  void sessionDidFinishReceivingResource(MCSession& session, const std::string& resourceName,
                                         const MCPeerID& peer, const std::optional<MCError>& error) override;
  void sessionDidReceiveCertificate(MCSession& session, const Data& certificate, const MCPeerID& peer,
                                    const std::function<void(bool)>& certificateHandler) override;
  void advertiserDidReceiveInvitationFromPeer(
      MCNearbyServiceAdvertiser& advertiser, const MCPeerID& peer, const Data& context,
      std::function<void(bool, std::shared_ptr<MCSession>)> handler) override;
  void advertiserDidNotStartAdvertisingPeer(MCNearbyServiceAdvertiser& advertiser,
                                            const MCError& error) override;
  void browserFoundPeer(MCNearbyServiceBrowser& browser, const MCPeerID& peer,
                        const std::optional<std::vector<std::string>>& discoveryInfo) override;
  void browserLostPeer(MCNearbyServiceBrowser& browser, const MCPeerID& peer) override;
  void browserDidNotStartBrowsingForPeers(MCNearbyServiceBrowser& browser, const MCError& error) override;

 private:
  struct Passkey {};

 public:
  KTMultipeerSession(Passkey, std::string serviceType, std::string username, const MCNetworkOptions& options,
                     std::optional<DataReceivedHandler> dataReceivedHandler);
};

void to_json(nlohmann::ordered_json& json, const KTMultipeerSession::Message& message);
void from_json(const nlohmann::ordered_json& json, KTMultipeerSession::Message& message);

// The network options the configuration gives (see KTMultipeerSession).
[[nodiscard]] MCNetworkOptions peerNetworkOptionsFromConfig();

}  // namespace ktv
