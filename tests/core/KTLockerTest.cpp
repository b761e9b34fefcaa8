/*
 * Tests KTLocker, a named lock that runs bodies under it, records the label of the body in
 * progress and can be opened so that bodies run at the same time. Also tests KTThreadSafe, a value
 * wrapper that guards its item with a shared KTLocker and calls a change callback. Timing checks
 * poll with waitUntil or sleep briefly, so they test that something does or does not happen within
 * a window, not an exact order of events.
 */
#include "ktvantor/core/KTLocker.hpp"
#include "ktvantor/core/KTThreadSafe.hpp"

#include "core/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using ktvtest::waitUntil;

TEST(KTLocker, PerformRecordsLabelAndLockedStateOnlyWhileTheBodyRuns) {
  auto locker = ktv::KTLocker::create("test");
  EXPECT_EQ(locker->name(), "test");
  EXPECT_FALSE(locker->isLocked());
  // With no body running, currentStackName is empty.
  EXPECT_FALSE(locker->currentStackName());
  const int result = locker->perform("outer.label", [&] {
    EXPECT_TRUE(locker->isLocked());
    EXPECT_EQ(locker->currentStackName(), "outer.label");
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_FALSE(locker->isLocked());
  EXPECT_FALSE(locker->currentStackName());
  // The unlabelled overload runs its body without recording any label.
  locker->perform([&] { EXPECT_FALSE(locker->currentStackName()); });
}

TEST(KTLocker, PerformReleasesTheLockWhenTheBodyThrows) {
  auto locker = ktv::KTLocker::create("throwing");
  // perform lets the exception reach the caller and still releases the lock.
  EXPECT_THROW(locker->perform("x", [] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_FALSE(locker->isLocked());
  bool ran = false;
  locker->perform([&] { ran = true; });  // would deadlock if the lock had been kept
  EXPECT_TRUE(ran);
}

TEST(KTLocker, PerformSerialisesBodies) {
  auto locker = ktv::KTLocker::create("counter");
  long counter = 0;  // deliberately plain: the locker is its only guard
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) locker->perform("inc", [&] { ++counter; });
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads × 5000 increments = 20000. Any update lost to overlapping bodies would make the
  // count smaller.
  EXPECT_EQ(counter, 20000);
}

// While open, two bodies run at the same time; after close, the second waits for the first.
TEST(KTLocker, OpenRunsBodiesConcurrentlyAndCloseRestoresLocking) {
  auto locker = ktv::KTLocker::create("open");
  locker->open();
  std::atomic<int> entered{0};
  std::atomic<int> sawBoth{0};
  auto body = [&] {
    ++entered;
    // Only possible when the other body entered while this one has not returned.
    if (waitUntil([&] { return entered.load() == 2; }, 2.0)) ++sawBoth;
  };
  std::thread a([&] { locker->perform(body); });
  std::thread b([&] { locker->perform(body); });
  a.join();
  b.join();
  // Both bodies must see entered reach 2 within 2 seconds, which can only happen if they ran at
  // the same time.
  EXPECT_EQ(sawBoth.load(), 2);

  locker->close();
  std::atomic<bool> release{false};
  std::atomic<bool> secondEntered{false};
  // The holder thread keeps the lock until release is set.
  std::thread holder([&] { locker->perform([&] { waitUntil([&] { return release.load(); }); }); });
  // Waiting until the lock is held makes sure the second thread starts only after the holder has
  // it.
  ASSERT_TRUE(waitUntil([&] { return locker->isLocked(); }));
  std::thread second([&] { locker->perform([&] { secondEntered = true; }); });
  // 50 ms gives the second body time to run if close had not restored locking.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(secondEntered);
  release = true;
  holder.join();
  second.join();
  EXPECT_TRUE(secondEntered);
}

TEST(KTLocker, PerformAsyncReturnsAtOnceAndRunsUnderTheLockEvenWhenOpen) {
  auto locker = ktv::KTLocker::create("async");
  locker->open();
  locker->lock();  // held by the test: the async body must wait for it
  std::atomic<bool> ran{false};
  std::atomic<bool> sawLabel{false};
  // performAsync returns at once and queues its body, which still takes the lock while the locker
  // is open and so has to wait for the test's lock.
  locker->performAsync("async.label", [&] {
    sawLabel = locker->currentStackName() == "async.label";
    ran = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ran);
  locker->unlock();
  EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
  EXPECT_TRUE(sawLabel);
}

TEST(KTThreadSafe, SetCallsTheCallbackAfterUnlockOnTheCallersThread) {
  std::vector<int> seen;
  bool lockedDuringCallback = true;
  std::thread::id callbackThread;
  ktv::KTThreadSafe<int>* self = nullptr;
  // The callback receives the new value after each change.
  ktv::KTThreadSafe<int> value(1, [&](const int& v) {
    seen.push_back(v);
    lockedDuringCallback = self->lock()->isLocked();
    callbackThread = std::this_thread::get_id();
    EXPECT_EQ(self->get(), v);  // would deadlock if still under the lock
  });
  self = &value;
  value.set(5);
  value.increment();
  value.decrement();
  value.decrement();
  // set gives 5, and then each increment or decrement calls the callback too: 6, 5, 4.
  EXPECT_EQ(seen, (std::vector<int>{5, 6, 5, 4}));
  EXPECT_FALSE(lockedDuringCallback);
  EXPECT_EQ(callbackThread, std::this_thread::get_id());
  EXPECT_EQ(value.get(), 4);
  EXPECT_EQ(value.item(), 4);
}

TEST(KTThreadSafe, ConcurrentIncrementsAreNotLost) {
  ktv::KTThreadSafe<long> value(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) value.increment();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(value.get(), 20000);
}

TEST(KTThreadSafe, CopiesShareTheLockerButNotTheValue) {
  ktv::KTThreadSafe<int> a(1);
  // The copy shares the original's locker pointer but holds its own copy of the value.
  ktv::KTThreadSafe<int> b = a;
  EXPECT_EQ(a.lock(), b.lock());
  b.set(2);
  EXPECT_EQ(a.get(), 1);
  EXPECT_TRUE(a == 1);
  // Comparing two wrappers compares their items, here 1 against 2.
  EXPECT_FALSE(a == b);
  a.set(2);
  EXPECT_TRUE(a == b);  // both share one locker: compared one after the other, no deadlock
}

TEST(KTThreadSafe, MemberAccessAndPerform) {
  struct Point {
    int x = 0;
    std::string name;
  };
  ktv::KTThreadSafe<Point> point(Point{1, "a"});
  // A member pointer lets one field be set under the lock without replacing the whole item.
  point.set(&Point::name, std::string("b"));
  point.set(&Point::x, 7);
  EXPECT_EQ(point.get(&Point::x), 7);
  EXPECT_EQ(point.get(&Point::name), "b");
  // perform returns the body's result: "b" plus "c" has size 2.
  const auto length = point.perform([](Point& p) {
    p.name += "c";
    return p.name.size();
  });
  EXPECT_EQ(length, 2U);
  EXPECT_EQ(point.get().name, "bc");
  bool locked = false;
  // Bodies run by KTThreadSafe::perform carry the label "KTThreadSafe.perform".
  point.perform([&] { locked = point.lock()->currentStackName() == "KTThreadSafe.perform"; });
  EXPECT_TRUE(locked);
}

}  // namespace
