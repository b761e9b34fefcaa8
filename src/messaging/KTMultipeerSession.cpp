/*
 * Wraps a multipeer session, advertiser and browser that share one peer ID, one service type and
 * network options read from config. create builds the object, registers it as delegate of all
 * three and starts advertising and browsing; the destructor stops both. Outgoing text becomes a
 * JSON Message (sender, optional receiver, subject, body) sent to every connected peer. Incoming
 * data goes raw to the data handler, and interceptedMessage turns such JSON back into a Message
 * for the message handler. Invitations wait until answerInvitation, and connection changes are
 * applied on the main queue: advertising stops while connected and restarts on disconnect.
 */
#include "ktvantor/messaging/KTMultipeerSession.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Print.hpp"

#include <sstream>
#include <utility>

namespace ktv {
namespace {

// Splits the comma-separated config value into items trimmed of spaces and tabs, dropping blank
// ones; for example " a, ,b " gives {"a","b"}, and an unset key gives an empty list.
std::vector<std::string> configList(std::string_view key) {
  std::vector<std::string> items;
  std::stringstream text(Config::get(key, ""));
  std::string item;
  while (std::getline(text, item, ',')) {
    const auto first = item.find_first_not_of(" \t");
    const auto last = item.find_last_not_of(" \t");
    // When first is found, a non-blank character exists, so last is never npos here.
    if (first != std::string::npos) items.push_back(item.substr(first, last - first + 1));
  }
  return items;
}

// A zero or negative configured size keeps the fallback, so no option is ever set to 0.
std::size_t configSize(std::string_view key, std::size_t fallback) {
  const auto value = Config::getInt(key, static_cast<std::int64_t>(fallback));
  return value > 0 ? static_cast<std::size_t>(value) : fallback;
}

}  // namespace

// Starts from the MCNetworkOptions defaults, and each key overrides only the field it names.
MCNetworkOptions peerNetworkOptionsFromConfig() {
  MCNetworkOptions options;
  options.unicast = configList("peer.discovery.unicast");
  options.interfaces = configList("peer.discovery.interfaces");
  const auto port = Config::getInt("peer.discovery.port", options.mdnsPort);
  // Only ports 1 to 65535 are taken; 70000 keeps the default instead of being narrowed to 4464.
  if (port > 0 && port <= 65535) options.mdnsPort = static_cast<std::uint16_t>(port);
  options.maxMessageBytes = configSize("peer.max_message_bytes", options.maxMessageBytes);
  options.unreliableQueueBytes = configSize("peer.unreliable_queue_bytes", options.unreliableQueueBytes);
  options.reliableQueueBytes = configSize("peer.reliable_queue_bytes", options.reliableQueueBytes);
  return options;
}

// With no receiver the key is left out, and from_json reads that back as nullopt.
void to_json(nlohmann::ordered_json& json, const KTMultipeerSession::Message& message) {
  json = nlohmann::ordered_json::object();
  json["sender"] = message.sender;
  if (message.receiver) json["receiver"] = *message.receiver;
  json["subject"] = message.subject;
  json["body"] = message.body;
}

// A missing sender, subject or body throws from at(); a receiver that is absent or null both
// become nullopt.
void from_json(const nlohmann::ordered_json& json, KTMultipeerSession::Message& message) {
  message.sender = json.at("sender").get<std::string>();
  const auto receiver = json.find("receiver");
  message.receiver = receiver == json.end() || receiver->is_null()
                         ? std::nullopt
                         : std::optional<std::string>(receiver->get<std::string>());
  message.subject = json.at("subject").get<std::string>();
  message.body = json.at("body").get<std::string>();
}

// Delegates are registered only once the shared_ptr exists. Advertising and browsing start last,
// so callbacks can only arrive after every delegate is set.
std::shared_ptr<KTMultipeerSession> KTMultipeerSession::create(
    std::string serviceType, std::string username, std::optional<DataReceivedHandler> dataReceivedHandler) {
  auto self =
      std::make_shared<KTMultipeerSession>(Passkey{}, std::move(serviceType), std::move(username),
                                           peerNetworkOptionsFromConfig(), std::move(dataReceivedHandler));
  self->session->setDelegate(self);
  self->serviceAdvertiser->setDelegate(self);
  self->serviceBrowser->setDelegate(self);
  self->serviceAdvertiser->startAdvertisingPeer();
  self->serviceBrowser->startBrowsingForPeers();
  return self;
}

// Only builds the parts, with encryption required on the session; nothing starts until create.
KTMultipeerSession::KTMultipeerSession(Passkey, std::string serviceType_, std::string username,
                                       const MCNetworkOptions& options,
                                       std::optional<DataReceivedHandler> dataHandler)
    : serviceType(std::move(serviceType_)),
      myPeerID(std::move(username)),
      serviceAdvertiser(
          std::make_unique<MCNearbyServiceAdvertiser>(myPeerID, std::nullopt, serviceType, options)),
      serviceBrowser(std::make_unique<MCNearbyServiceBrowser>(myPeerID, serviceType, options)),
      session(MCSession::create(myPeerID, MCEncryptionPreference::required, options)),
      availablePeers(KTThreadSafeArray<MCPeerID>::create()),
      recvdInvite(false),
      paired(false),
      dataReceivedHandler(std::move(dataHandler)) {}

// Stops discovery only; the session itself is not touched here.
KTMultipeerSession::~KTMultipeerSession() {
  serviceAdvertiser->stopAdvertisingPeer();
  serviceBrowser->stopBrowsingForPeers();
}

// Naming a receiver does not narrow delivery: the data still goes to all connected peers, and each
// receiver filters in interceptedMessage.
void KTMultipeerSession::sendMessage(const std::string& subject, const std::string& body,
                                     const std::optional<MCPeerID>& to) {
  Message message{myPeerID.displayName(), to ? std::optional(to->displayName()) : std::nullopt, subject,
                  body};
  // Text that is not UTF-8 travels with replacement characters rather than failing the send.
  const auto text =
      nlohmann::ordered_json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  sendData(Data(text.begin(), text.end()), true);
}

// With no connected peers the data is dropped without notice, and send errors are only printed.
void KTMultipeerSession::sendData(const Data& data, bool reliable) {
  const auto peers = session->connectedPeers();
  if (peers.empty()) return;
  const auto mode = reliable ? MCSessionSendDataMode::reliable : MCSessionSendDataMode::unreliable;
  if (auto error = session->sendData(data, peers, mode)) print("Error sending: " + error->message);
}

// Returns true only if the data parses as a Message, a message handler is set, and the receiver is
// absent or equals our display name. Any other case returns false, so the caller can treat the
// data some other way.
bool KTMultipeerSession::interceptedMessage(const Data& from) {
  Message message;
  try {
    message = nlohmann::ordered_json::parse(from.begin(), from.end()).get<Message>();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  const auto handler = messageReceivedHandler.get();
  if (!handler || !*handler) return false;
  if (message.receiver && *message.receiver != myPeerID.displayName()) return false;
  (*handler)(message);
  return true;
}

bool KTMultipeerSession::invite(const MCPeerID& peer, double timeoutSeconds) {
  return serviceBrowser->invitePeer(peer, session, {}, timeoutSeconds);
}

// The handler is taken out with exchange, so each invitation is answered at most once and a second
// call returns false. recvdInvite is cleared even when no handler was stored, and a decline passes
// no session.
bool KTMultipeerSession::answerInvitation(bool accept) {
  auto handler = invitationHandler.perform(
      [](std::optional<InvitationHandler>& stored) { return std::exchange(stored, std::nullopt); });
  recvdInvite.set(false);
  if (!handler || !*handler) return false;
  (*handler)(accept, accept ? session : nullptr);
  return true;
}

void KTMultipeerSession::sessionPeerDidChangeState(MCSession&, const MCPeerID& peer, MCSessionState state) {
  print("peer " + peer.description() + " didChangeState: " + std::to_string(static_cast<int>(state)));
  // The queued block holds only a weak pointer, so it never keeps the session alive; if the object
  // is gone by the time it runs, the block does nothing.
  std::weak_ptr<KTMultipeerSession> weak = weak_from_this();
  DispatchQueue::main().async([weak, state] {
    auto self = weak.lock();
    if (!self) return;
    switch (state) {
      case MCSessionState::connected:
        // Advertising stops while paired so no new invitations arrive, and notConnected below
        // starts it again.
        self->paired.set(true);
        self->serviceAdvertiser->stopAdvertisingPeer();
        break;
      case MCSessionState::connecting:
        self->paired.set(false);
        break;
      case MCSessionState::notConnected:
        self->paired.set(false);
        self->serviceAdvertiser->startAdvertisingPeer();
        break;
    }
  });
}

// Data is forwarded with its sender and is not decoded here.
void KTMultipeerSession::sessionDidReceiveData(MCSession&, const Data& data, const MCPeerID& peer) {
  const auto handler = dataReceivedHandler.get();
  if (handler && *handler) (*handler)(DataReceived{peer, data});
}

void KTMultipeerSession::sessionDidReceiveStream(MCSession&, const std::string&, const MCPeerID&) {
  print("Receiving streams is not supported");
}

void KTMultipeerSession::sessionDidStartReceivingResource(MCSession&, const std::string&, const MCPeerID&) {
  print("Receiving resources is not supported");
}

void KTMultipeerSession::sessionDidFinishReceivingResource(MCSession&, const std::string&, const MCPeerID&,
                                                           const std::optional<MCError>&) {
  print("Receiving resources is not supported");
}

void KTMultipeerSession::sessionDidReceiveCertificate(MCSession&, const Data&, const MCPeerID&,
                                                      const std::function<void(bool)>& certificateHandler) {
  // The handler is called with true for every certificate, so no peer is refused at this step.
  certificateHandler(true);
}

void KTMultipeerSession::advertiserDidReceiveInvitationFromPeer(
    MCNearbyServiceAdvertiser&, const MCPeerID& peer, const Data&,
    std::function<void(bool, std::shared_ptr<MCSession>)> handler) {
  print("didReceiveInvitationFromPeer " + peer.description());
  // Peer and handler are stored before recvdInvite is set, so anyone who sees the flag already
  // finds both. A newer invitation replaces an earlier one that was not answered.
  recvdInviteFrom.set(peer);
  invitationHandler.set(std::move(handler));
  recvdInvite.set(true);
}

void KTMultipeerSession::advertiserDidNotStartAdvertisingPeer(MCNearbyServiceAdvertiser&,
                                                              const MCError& error) {
  print("ServiceAdvertiser didNotStartAdvertisingPeer: " + error.message);
}

void KTMultipeerSession::browserFoundPeer(MCNearbyServiceBrowser&, const MCPeerID& peer,
                                          const std::optional<std::vector<std::string>>&) {
  print("ServiceBrowser found peer: " + peer.description());
  // Found peers are added here and lost peers are removed below, so availablePeers follows what
  // the browser reports.
  availablePeers->addOrUpdate(peer);
}

void KTMultipeerSession::browserLostPeer(MCNearbyServiceBrowser&, const MCPeerID& peer) {
  print("ServiceBrowser lost peer: " + peer.description());
  availablePeers->remove(peer);
}

void KTMultipeerSession::browserDidNotStartBrowsingForPeers(MCNearbyServiceBrowser&, const MCError& error) {
  print("ServiceBroser didNotStartBrowsingForPeers: " + error.message);
}

}  // namespace ktv
