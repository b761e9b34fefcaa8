/*
 * Exercises KTMultipeerSession end to end on loopback. The fixture gives its tests a unicast
 * discovery list of six free UDP addresses and clears it afterwards. invite() drives discovery,
 * invitation and answer between two sessions, and route() sends each session's received messages
 * and interception results into a mutex-guarded Inbox. The tests cover pairing and delivery, a
 * refused invitation, sending with no peers, a bad service type, the JSON form of Message, and
 * which raw data interceptedMessage accepts. Log lines captured by PrintCapture are the evidence
 * for discovery and state changes.
 */
#include "ktvantor/core/Config.hpp"
#include "ktvantor/messaging/KTMultipeerSession.hpp"

#include "core/WaitUntil.hpp"
#include "support/FreePorts.hpp"
#include "support/MainLoopFixture.hpp"
#include "support/PrintCapture.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using ktv::KTMultipeerSession;
using Message = KTMultipeerSession::Message;
using ktvtest::waitUntil;

// Copies the characters of s, byte for byte, into a Data buffer.
ktv::Data bytes(const std::string& s) {
  return ktv::Data(s.begin(), s.end());
}

// Two sessions discovering each other through a unicast list on loopback.
class KTMultipeerSessionTest : public ktvtest::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    // Six free loopback UDP addresses are joined into peer.discovery.unicast. TearDown unsets it
    // so it does not carry into other tests.
    ktv::Config::set("peer.discovery.unicast", ktvtest::joinAddresses(ktvtest::freeLoopbackUdpAddresses(6)));
  }
  void TearDown() override {
    ktv::Config::set("peer.discovery.unicast", std::nullopt);
    MainLoopFixture::TearDown();
  }

  // Collects the messages a session's handler receives.
  struct Inbox {
    std::mutex mutex;
    std::vector<Message> messages;
    // One entry per data packet, holding what interceptedMessage returned for it, so packets not
    // taken as messages still show up.
    std::vector<bool> intercepted;
    std::vector<Message> snapshot() {
      std::lock_guard lock(mutex);
      return messages;
    }
  };
  // inbox is captured by reference and must outlive the session's handlers. The data handler holds
  // only a weak_ptr, so the handler stored inside the session does not keep that session alive. It
  // runs interceptedMessage, which passes any packet it takes to the message handler set just
  // above.
  static void route(const std::shared_ptr<KTMultipeerSession>& session, Inbox& inbox) {
    std::weak_ptr<KTMultipeerSession> weak = session;
    session->messageReceivedHandler.set([&inbox](const Message& m) {
      std::lock_guard lock(inbox.mutex);
      inbox.messages.push_back(m);
    });
    session->dataReceivedHandler.set([weak, &inbox](const KTMultipeerSession::DataReceived& received) {
      if (auto s = weak.lock()) {
        const bool taken = s->interceptedMessage(received.data);
        std::lock_guard lock(inbox.mutex);
        inbox.intercepted.push_back(taken);
      }
    });
  }

  // Waits until `from` has found `to`, invites it and lets `to` answer.
  static void invite(const std::shared_ptr<KTMultipeerSession>& from,
                     const std::shared_ptr<KTMultipeerSession>& to, bool accept) {
    ASSERT_TRUE(waitUntil([&] { return from->availablePeers->index(to->myPeerID).has_value(); }, 10));
    ASSERT_TRUE(from->invite(to->myPeerID));
    ASSERT_TRUE(waitUntil([&] { return to->recvdInvite.get(); }, 10));
    // The inviter's certificate fingerprint comes with the invitation.
    ASSERT_TRUE(to->recvdInviteFrom.get().has_value());
    EXPECT_EQ(to->recvdInviteFrom.get()->fingerprint(), from->myPeerID.fingerprint());
    EXPECT_EQ(to->recvdInviteFrom.get()->displayName(), from->myPeerID.displayName());
    ASSERT_TRUE(to->answerInvitation(accept));
  }
};

TEST_F(KTMultipeerSessionTest, PairAfterAnAcceptedInvitationAndExchangeAddressedAndBroadcastMessages) {
  ktvtest::PrintCapture printed;
  auto alice = KTMultipeerSession::create("ktv-test", "alice");
  auto bob = KTMultipeerSession::create("ktv-test", "bob");
  Inbox aliceInbox;
  Inbox bobInbox;
  route(alice, aliceInbox);
  route(bob, bobInbox);

  invite(alice, bob, true);
  ASSERT_TRUE(waitUntil([&] { return alice->paired.get() && bob->paired.get(); }, 10));
  EXPECT_TRUE(printed.anyStartsWith("ServiceBrowser found peer: bob"));
  EXPECT_TRUE(printed.anyStartsWith("didReceiveInvitationFromPeer alice"));
  // The refused-invitation test checks that this same state line with 2 does not appear for bob.
  EXPECT_TRUE(printed.anyStartsWith("peer bob didChangeState: 2"));
  EXPECT_TRUE(printed.anyStartsWith("peer alice didChangeState: 2"));
  // Pairing stops advertising, on the main queue.
  EXPECT_TRUE(waitUntil([&] { return !alice->serviceAdvertiser->isAdvertising(); }));

  alice->sendMessage("hello", "to everyone");
  // An invalid UTF-8 byte in the subject is still sent. It arrives replaced by U+FFFD, whose UTF-8
  // bytes are checked below.
  alice->sendMessage("bad \xff text", "still sent", bob->myPeerID);
  alice->sendMessage("direct", "to bob", bob->myPeerID);
  // carol is not a connected peer. The data still reaches bob's data handler, but
  // interceptedMessage does not take it because bob is not its receiver.
  alice->sendMessage("elsewhere", "to carol", ktv::MCPeerID::remote("carol", std::string(32, '0')));
  bob->sendMessage("reply", "to alice", alice->myPeerID);
  // Reliable sends keep their order.
  for (int i = 0; i < 50; ++i) alice->sendMessage("seq", std::to_string(i));

  // 53 messages: alice sends 4 single messages plus 50 numbered ones, and the one addressed to
  // carol is not delivered.
  ASSERT_TRUE(waitUntil([&] { return bobInbox.snapshot().size() == 53; }, 10)) << bobInbox.snapshot().size();
  ASSERT_TRUE(waitUntil([&] { return aliceInbox.snapshot().size() == 1; }, 10));
  const auto got = bobInbox.snapshot();
  EXPECT_EQ(got[0], (Message{"alice", std::nullopt, "hello", "to everyone"}));
  EXPECT_EQ(got[1], (Message{"alice", "bob", "bad \xef\xbf\xbd text", "still sent"}));
  EXPECT_EQ(got[2], (Message{"alice", "bob", "direct", "to bob"}));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[3 + i].body, std::to_string(i));
  EXPECT_EQ(aliceInbox.snapshot()[0], (Message{"bob", "alice", "reply", "to alice"}));
  {
    std::lock_guard lock(bobInbox.mutex);
    // 54 packets reached bob's data handler: the 53 delivered, plus the one for carol at index 3
    // in send order.
    ASSERT_EQ(bobInbox.intercepted.size(), 54u);
    EXPECT_FALSE(bobInbox.intercepted[3]);  // the message for carol reached bob's data handler only
  }
  EXPECT_FALSE(printed.anyStartsWith("Error sending"));
}

// bob answers no and prints states 1 and then 0, but not 2. Neither session pairs or keeps a
// connected peer, and bob still advertises, unlike alice after a pairing.
TEST_F(KTMultipeerSessionTest, RefusedInvitationPairsNothing) {
  ktvtest::PrintCapture printed;
  auto alice = KTMultipeerSession::create("ktv-refuse", "alice");
  auto bob = KTMultipeerSession::create("ktv-refuse", "bob");
  invite(alice, bob, false);
  ASSERT_TRUE(waitUntil([&] { return printed.anyStartsWith("peer bob didChangeState: 0"); }, 10));
  EXPECT_TRUE(printed.anyStartsWith("peer bob didChangeState: 1"));
  EXPECT_FALSE(printed.anyStartsWith("peer bob didChangeState: 2"));
  EXPECT_FALSE(alice->paired.get());
  EXPECT_FALSE(bob->paired.get());
  EXPECT_TRUE(alice->session->connectedPeers().empty());
  EXPECT_TRUE(bob->session->connectedPeers().empty());
  EXPECT_TRUE(bob->serviceAdvertiser->isAdvertising());
}

// With no connected peers, both a broadcast message and a raw data send must print no error line.
TEST_F(KTMultipeerSessionTest, SendingWithoutConnectedPeersDoesNothing) {
  ktvtest::PrintCapture printed;
  auto alone = KTMultipeerSession::create("ktv-alone", "alone");
  alone->sendMessage("subject", "body");
  alone->sendData(bytes("raw"), false);
  EXPECT_FALSE(printed.anyStartsWith("Error sending"));
}

TEST_F(KTMultipeerSessionTest, BadServiceTypeIsReportedByAdvertiserAndBrowser) {
  ktvtest::PrintCapture printed;
  // The service type Not_Valid makes both the advertiser and the browser print a failure, matched
  // here by the prefixes exactly as printed, and no advertising starts.
  auto session = KTMultipeerSession::create("Not_Valid", "someone");
  EXPECT_TRUE(printed.anyStartsWith("ServiceAdvertiser didNotStartAdvertisingPeer: "));
  EXPECT_TRUE(printed.anyStartsWith("ServiceBroser didNotStartBrowsingForPeers: "));
  EXPECT_FALSE(session->serviceAdvertiser->isAdvertising());
}

// Keys come out in the order sender, receiver, subject, body, and an absent receiver is left out
// rather than written as null.
TEST(KTMultipeerSessionMessage, EncodesKeysInOrderAndLeavesOutAnAbsentReceiver) {
  EXPECT_EQ(nlohmann::ordered_json(Message{"a", "b", "s", "x"}).dump(),
            R"({"sender":"a","receiver":"b","subject":"s","body":"x"})");
  EXPECT_EQ(nlohmann::ordered_json(Message{"a", std::nullopt, "s", "x"}).dump(),
            R"({"sender":"a","subject":"s","body":"x"})");
}

// Without a message handler, even a well-formed message is not taken. Once one is set, a message
// is taken when it has no receiver or names this session, me. A different receiver, a missing
// body, a non-string sender, non-JSON text and empty data are refused. Each taken case reaches the
// handler, so delivered ends at 2.
TEST_F(KTMultipeerSessionTest, InterceptedMessageDecidesByContentAndAddressee) {
  auto me = KTMultipeerSession::create("ktv-intercept", "me");
  EXPECT_FALSE(me->interceptedMessage(bytes(R"({"sender":"a","subject":"s","body":"b"})")));  // no handler
  int delivered = 0;
  me->messageReceivedHandler.set([&](const Message&) { ++delivered; });
  struct Case {
    const char* json;
    bool taken;
  };
  const Case cases[] = {
      {R"({"sender":"a","subject":"s","body":"b"})", true},
      {R"({"sender":"a","receiver":"me","subject":"s","body":"b"})", true},
      {R"({"sender":"a","receiver":"you","subject":"s","body":"b"})", false},
      {R"({"sender":"a","subject":"s"})", false},
      {R"({"sender":1,"subject":"s","body":"b"})", false},
      {"not json at all", false},
      {"", false},
  };
  int expected = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(me->interceptedMessage(bytes(c.json)), c.taken) << c.json;
    expected += c.taken ? 1 : 0;
  }
  EXPECT_EQ(delivered, expected);
}

}  // namespace
