// GPDBArray: the local copy, and two arrays in two processes converging through the real table
// service on 127.0.0.1.
#include "gpdb/Note.hpp"
#include "ktvantor/core/Config.hpp"
#include "ktvantor/gpdb/GPDBArray.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestEnvironment.hpp"
#include "testing/ChildProcess.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using ktvtest::Note;
using Array = ktv::GPDBArray<Note>;

// eventually polls every 20 ms until the condition holds or the timeout (8 s by default) passes.
// It checks once more after the deadline, so a condition that becomes true right at the end still
// counts.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(8)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

std::vector<std::string> ids(const Array& array) {
  std::vector<std::string> out;
  for (const auto& n : array.elements()) out.push_back(n.id);
  return out;
}

// With sorting by text, "apple" comes before "mango", so after "a" is replaced the order is b, a.
// Three adds and one remove must notify at least four times.
TEST(GPDBArrayLocal, KeepsItsLocalCopyAndReplacesById) {
  ktvtest::TempDir dir;
  const auto file = dir.path() / "notes.json";
  int notified = 0;
  {
    auto array = Array::make({.appName = "app",
                              .tableName = "notes",
                              .localStorageUrl = file,
                              .sortPolicy = [](const Note& a, const Note& b) { return a.text < b.text; },
                              .updateNotification = [&] { ++notified; },
                              .localOnlyArray = true});
    EXPECT_FALSE(array->hasPrecalc());
    array->addOrUpdate({"a", "zebra"});
    array->addOrUpdate({"b", "apple"});
    array->addOrUpdate({"a", "mango"});  // same id: replaced, not duplicated
    EXPECT_EQ(ids(*array), (std::vector<std::string>{"b", "a"}));
    // A new or changed element waits for upload.
    EXPECT_EQ(array->item("a")->status, Array::Status::mustUpload);
    // The removed element leaves elements() but is still known by id with status mustDelete, and
    // it keeps that status after the reload.
    array->remove("b");
    EXPECT_EQ(ids(*array), (std::vector<std::string>{"a"}));
    // The file is written before the array is destroyed at the end of the block, so the second
    // array reads the same state.
    array->flushLocalStorage();
  }
  EXPECT_GE(notified, 4);
  // The reloaded array has no sort order or notification. With usePrecalc it reports hasPrecalc,
  // which the first array did not.
  auto reloaded = Array::make({.appName = "app",
                               .tableName = "notes",
                               .localStorageUrl = file,
                               .usePrecalc = true,
                               .localOnlyArray = true});
  EXPECT_TRUE(reloaded->hasPrecalc());
  EXPECT_EQ(reloaded->elements(), (std::vector<Note>{{"a", "mango"}}));
  EXPECT_EQ(reloaded->item("b")->status, Array::Status::mustDelete);
}

struct ArrayServiceFolder {
  static constexpr const char* name = "gpdbarray-service";
};
using GPDBArrayCloud = ktvtest::LoopbackServiceTest<ArrayServiceFolder>;

TEST_F(GPDBArrayCloud, TwoProcessesConverge) {
  ktvtest::TempDir dir;
  // The peer gets the service's environment, so both processes talk to the same loopback service.
  // The test later expects the peer to hold "fromPeer" and the local-only "peerSecret".
  auto peer = ktvsvc::testing::ChildProcess::start(
      KTV_GPDBARRAY_PEER_PATH,
      {"converge", (dir.path() / "peer.json").string(), "add", "fromPeer:peer's \"note\"", "localonly",
       "peerSecret:never uploaded"},
      {.environment = service_->environment()});
  ASSERT_TRUE(peer);
  auto array = Array::make({.appName = "convergence",
                            .tableName = "converge",
                            .localStorageUrl = dir.path() / "mine.json",
                            .cloudPollingInterval = 0.2});
  array->addOrUpdate({"fromTest", "line one\nline two"});

  // An element added in one process appears in the other.
  EXPECT_TRUE(eventually([&] { return array->item("fromPeer").has_value(); }));
  EXPECT_EQ(array->item("fromPeer")->object.text, "peer's \"note\"");
  // An element that arrives from the table is marked synced.
  EXPECT_EQ(array->item("fromPeer")->status, Array::Status::synced);
  // The peer's listing holds its own two elements plus "fromTest" uploaded by this process.
  EXPECT_TRUE(peer->waitForOutput("ids: fromPeer,fromTest,peerSecret\n", std::chrono::seconds(8)))
      << peer->output();

  // A deletion propagates.
  array->remove("fromPeer");
  // After the remove, the peer's listing must drop "fromPeer", and this array must lose it too.
  EXPECT_TRUE(peer->waitForOutput("ids: fromTest,peerSecret\n", std::chrono::seconds(8))) << peer->output();
  EXPECT_TRUE(eventually([&] { return !array->item("fromPeer").has_value(); }));

  // The localOnly element never reached the table.
  ktv::GPDB gpdb("convergence", std::string(ktv::GPDB::allUserId), "KTDB", std::nullopt, std::nullopt, true);
  std::vector<std::string> stored;
  for (const auto& row : gpdb.select("converge", "")) stored.push_back(row.id);
  EXPECT_EQ(stored, (std::vector<std::string>{"fromTest"}));
  EXPECT_FALSE(array->item("peerSecret"));
  // The peer is stopped with SIGTERM.
  peer->stop(SIGTERM);
}

TEST_F(GPDBArrayCloud, FailedUploadStaysPendingAndIsRetried) {
  ktvtest::TempDir dir;
  // With a wrong secret set before the array exists, every upload is refused. Each syncNow must
  // keep the element and leave it unsynced, and restoring the right secret must let a later pass
  // mark it synced.
  ktv::Config::set("gpdb.secret", "wrongwrongwrongwro");
  auto array = Array::make({.appName = "retry",
                            .tableName = "retry",
                            .localStorageUrl = dir.path() / "r.json",
                            .cloudPollingInterval = 0.2});
  array->addOrUpdate({"x", "kept"});
  // Refused uploads (passes run every 0.2 s meanwhile) never mark it synced or lose it.
  for (int i = 0; i < 10; ++i) {
    array->syncNow();
    ASSERT_TRUE(array->item("x"));
    EXPECT_NE(array->item("x")->status, Array::Status::synced);
  }
  ktv::Config::set("gpdb.secret", ktvtest::kServiceSecret);
  EXPECT_TRUE(eventually([&] { return array->item("x")->status == Array::Status::synced; }));
}

}  // namespace
