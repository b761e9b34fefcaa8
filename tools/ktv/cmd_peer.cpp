// ktv peer: joins the peer-to-peer sessions of a service type on the local network.
//
//   ktv peer --service T --name N [--send SUBJECT BODY] [--to NAME] [--accept] [--invite]
//            [--exit-after S] [--exit-after-messages N]
//
// Prints its own certificate fingerprint first, for peers to compare. Advertises itself as N and
// browses for peers of T, printing the framework's lines as peers come and go ("ServiceBrowser
// found peer: ", "ServiceBrowser lost peer: ") and as pairing changes.
// Invitations are accepted with --accept and refused otherwise (each prints the inviter's
// certificate fingerprint). --invite invites every peer found. Once paired, --send sends one
// message, to NAME with --to or to everyone. Received messages print as
// "message from SENDER to RECEIVER|*: SUBJECT: BODY". Runs until SIGINT or SIGTERM, or for S
// seconds, or until N messages have arrived (and its own message went out). Discovery and sessions
// follow the "peer.*" settings of ktv::Config (KTV_PEER_DISCOVERY_UNICAST and so on).
#include "Command.hpp"

#include "ktvantor/messaging/KTMultipeerSession.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/platform/RunLoop.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace {

struct PeerOptions {
  std::string service;
  std::string name;
  std::vector<std::string> send;  // subject, body
  std::string to;
  bool accept = false;
  bool invite = false;
  std::optional<double> exitAfter;
  std::optional<int> exitAfterMessages;
};

constexpr double kTick = 0.05;

class PeerTool {
 public:
  explicit PeerTool(PeerOptions options) : options_(std::move(options)) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // threads started later inherit the block
    signalFd_ = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  }
  ~PeerTool() {
    if (signalFd_ >= 0) close(signalFd_);
  }
  PeerTool(const PeerTool&) = delete;
  PeerTool& operator=(const PeerTool&) = delete;

  void run() {
    session_ = ktv::KTMultipeerSession::create(options_.service, options_.name);
    ktv::print("this peer: " + session_->myPeerID.displayName() + " (fingerprint " +
               session_->myPeerID.fingerprint() + ")");
    std::weak_ptr<ktv::KTMultipeerSession> weak = session_;
    session_->messageReceivedHandler.set([this](const ktv::KTMultipeerSession::Message& m) {
      ktv::print("message from " + m.sender + " to " + m.receiver.value_or("*") + ": " + m.subject + ": " +
                 m.body);
      ++messages_;
    });
    session_->dataReceivedHandler.set([weak](const ktv::KTMultipeerSession::DataReceived& received) {
      if (auto session = weak.lock(); session && !session->interceptedMessage(received.data)) {
        ktv::print("data from " + received.fromPeerId.displayName() + ": " +
                   std::to_string(received.data.size()) + " bytes");
      }
    });
    started_ = std::chrono::steady_clock::now();
    ktv::RunLoop::main().schedule(0, [this] { tick(); });
    ktv::RunLoop::main().run();
    session_.reset();
  }

 private:
  void tick() {
    if (shouldExit()) {
      ktv::RunLoop::main().stop();
      return;
    }
    if (session_->recvdInvite.get()) {
      const auto from = session_->recvdInviteFrom.get();
      const std::string who = from ? from->displayName() + " (fingerprint " + from->fingerprint() + ")" : "?";
      ktv::print((options_.accept ? "accepting invitation from " : "refusing invitation from ") + who);
      session_->answerInvitation(options_.accept);
    }
    if (options_.invite && !session_->paired.get()) {
      for (const auto& peer : session_->availablePeers->array()) {
        if (invited_.insert(peer.id()).second) {
          ktv::print("inviting " + peer.displayName());
          session_->invite(peer);
        }
      }
    }
    if (!options_.send.empty() && !sent_ && session_->paired.get()) sendOnce();
    ktv::RunLoop::main().schedule(kTick, [this] { tick(); });
  }

  void sendOnce() {
    std::optional<ktv::MCPeerID> to;
    if (!options_.to.empty()) {
      for (const auto& peer : session_->session->connectedPeers()) {
        if (peer.displayName() == options_.to) to = peer;
      }
      if (!to) return;  // not connected yet
    }
    session_->sendMessage(options_.send[0], options_.send[1], to);
    ktv::print("sent " + options_.send[0] + " to " + (to ? to->displayName() : "*"));
    sent_ = true;
    sentAt_ = std::chrono::steady_clock::now();
  }

  bool shouldExit() {
    signalfd_siginfo info{};
    if (signalFd_ >= 0 && read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      return true;
    const auto now = std::chrono::steady_clock::now();
    if (options_.exitAfter && std::chrono::duration<double>(now - started_).count() >= *options_.exitAfter) {
      return true;
    }
    if (options_.exitAfterMessages && messages_ >= *options_.exitAfterMessages &&
        (options_.send.empty() || sent_)) {
      // Give the last message sent a moment to leave before the session closes.
      return options_.send.empty() || std::chrono::duration<double>(now - sentAt_).count() >= 0.5;
    }
    return false;
  }

  PeerOptions options_;
  int signalFd_ = -1;
  std::shared_ptr<ktv::KTMultipeerSession> session_;
  std::atomic<int> messages_{0};
  std::set<std::string> invited_;
  bool sent_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point sentAt_;
};

void setupPeer(CLI::App& app) {
  auto options = std::make_shared<PeerOptions>();
  auto* cmd =
      app.add_subcommand("peer", "Advertise, browse and exchange messages with peers on the local network");
  cmd->add_option("--service", options->service, "service type (1-15 of a-z, 0-9, '-')")->required();
  cmd->add_option("--name", options->name, "display name of this peer")->required();
  cmd->add_option("--send", options->send, "SUBJECT BODY: send one message once paired")->expected(2);
  cmd->add_option("--to", options->to, "address the message to this peer's display name");
  cmd->add_flag("--accept", options->accept, "accept invitations (refused otherwise)");
  cmd->add_flag("--invite", options->invite, "invite every peer found");
  cmd->add_option("--exit-after", options->exitAfter, "exit after this many seconds");
  cmd->add_option("--exit-after-messages", options->exitAfterMessages,
                  "exit once this many messages arrived");
  cmd->callback([options] { PeerTool(*options).run(); });
}

}  // namespace

KTV_COMMAND("peer", setupPeer);
