// KT4: two endpoints exchanging messages through the real table service on 127.0.0.1.
#include "ktvantor/core/Config.hpp"
#include "ktvantor/messaging/KT4.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

// One loopback table service serves the whole suite. Each test first checks that it is still
// running and calls configure() again, which matters because a test below overwrites gpdb.secret.
class KT4Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = std::make_unique<ktvtest::LoopbackService>(ktvtest::temporaryHome() / "kt4-service");
  }
  static void TearDownTestSuite() { service_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(service_->running());
    service_->configure();
  }
  static inline std::unique_ptr<ktvtest::LoopbackService> service_;
};

// Collects delivered messages behind a mutex, since an endpoint that polls by itself calls the
// handler from another thread while the test reads size().
struct Inbox {
  std::mutex mutex;
  std::vector<ktv::KT4::Message> messages;
  void operator()(const ktv::KT4::Message& m) {
    std::lock_guard lock(mutex);
    messages.push_back(m);
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
};

// Bob must get exactly the two live messages for his app. The stale one has ttl 0 and a timestamp
// 5 s in the past, and the one sent from an other-app endpoint is not counted.
TEST_F(KT4Test, MessagesArriveIntactOnceAndOnlyBeforeExpiry) {
  auto alice = ktv::KT4::make("app", "alice", false);
  Inbox inbox;
  auto bob = ktv::KT4::make("app", "bob", false, [&](const ktv::KT4::Message& m) { inbox(m); });
  const std::string body = "quotes ' \" and\nline breaks\r\n and unicode \xC3\xA9";
  ASSERT_TRUE(alice->send("bob", "hello", body, 60, std::nullopt, "extra"));
  ASSERT_TRUE(alice->send("bob", "reply", "r", 60, std::string("m-1")));
  ktv::KT4::Message stale;
  stale.recipientId = "bob";
  stale.subject = "stale";
  stale.ttl = 0;
  stale.timestamp = std::chrono::system_clock::now() - std::chrono::seconds(5);
  ASSERT_TRUE(alice->send(stale));
  ASSERT_TRUE(ktv::KT4::make("other-app", "x", false)->send("bob", "wrong app", "n"));

  EXPECT_EQ(bob->pollNow(), 2);
  ASSERT_EQ(inbox.size(), 2U);
  // The test does not rely on delivery order, so the two messages are told apart by subject.
  const auto& first = inbox.messages[0].subject == "hello" ? inbox.messages[0] : inbox.messages[1];
  const auto& second = inbox.messages[0].subject == "hello" ? inbox.messages[1] : inbox.messages[0];
  EXPECT_EQ(first.body, body);
  EXPECT_EQ(first.senderId, "alice");
  EXPECT_EQ(first.recipientId, "bob");
  EXPECT_EQ(first.userData, "extra");
  EXPECT_FALSE(first.replyToId);
  EXPECT_EQ(second.replyToId, "m-1");
  EXPECT_EQ(bob->pollNow(), 0);  // delivered rows were deleted; the stale one is never delivered

  // The first poll's expiry clean-up removed the stale row; a later one goes on demand.
  ktv::GPDB gpdb("app", std::string(ktv::GPDB::allUserId), "KT4", std::nullopt, std::nullopt, true);
  // STR1 holds the subject, as this filter on 'stale' shows; the GPDB opened with the all-user id
  // reads the KT4 table directly.
  EXPECT_TRUE(gpdb.select(std::string(ktv::KT4::kTable), "STR1='stale' ").empty());
  ASSERT_TRUE(alice->send(stale));
  EXPECT_EQ(gpdb.select(std::string(ktv::KT4::kTable), "STR1='stale' ").size(), 1U);
  EXPECT_TRUE(bob->deleteExpiredMessages());
  EXPECT_TRUE(gpdb.select(std::string(ktv::KT4::kTable), "STR1='stale' ").empty());
}

// Three polls run across a failed delete and then a working one, and together they must reach the
// handler only once.
TEST_F(KT4Test, AMessageWhoseDeleteFailedIsNotDeliveredAgain) {
  auto alice = ktv::KT4::make("app", "alice", false);
  Inbox inbox;
  auto carol = ktv::KT4::make("app", "carol", false, [&](const ktv::KT4::Message& m) {
    inbox(m);
    ktv::Config::set("gpdb.secret", "wrongwrongwrongwro");  // the delete after delivery fails
  });
  ASSERT_TRUE(alice->send("carol", "once", "1"));
  EXPECT_EQ(carol->pollNow(), 1);
  ktv::Config::set("gpdb.secret", ktvtest::kServiceSecret);
  EXPECT_EQ(carol->pollNow(), 0);  // still on the table: deleted now, not delivered again
  EXPECT_EQ(carol->pollNow(), 0);
  EXPECT_EQ(inbox.size(), 1U);
}

TEST_F(KT4Test, PollsOnItsOwnAtTheStateRate) {
  // pollingDelay gives the wait between polls for each idle state; disconnected gives no delay at
  // all.
  EXPECT_EQ(ktv::KT4::pollingDelay(ktv::KT4::State::lowFrequencyIdle), 20.0);
  EXPECT_EQ(ktv::KT4::pollingDelay(ktv::KT4::State::idle), 2.5);
  EXPECT_EQ(ktv::KT4::pollingDelay(ktv::KT4::State::highFrequencyIdle), 1.0);
  EXPECT_FALSE(ktv::KT4::pollingDelay(ktv::KT4::State::disconnected));
  Inbox inbox;
  // Unlike the other endpoints here, dave is made with true and polls by himself. The test
  // therefore only waits, up to 5 s in 20 ms steps, for the ping to show up.
  auto dave = ktv::KT4::make("app", "dave", true, [&](const ktv::KT4::Message& m) { inbox(m); });
  dave->setState(ktv::KT4::State::highFrequencyIdle);
  ASSERT_TRUE(ktv::KT4::make("app", "erin", false)->send("dave", "ping", "p"));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (inbox.size() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(inbox.size(), 1U);
  // Switching to disconnected, which has no polling delay, is done before inbox goes out of scope,
  // since the handler refers to it.
  dave->setState(ktv::KT4::State::disconnected);
}

}  // namespace
