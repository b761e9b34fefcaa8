/*
 * Tests for KTSemaphore, KTMultiSemaphore and Published<T>. A KTSemaphore built with false has no
 * semaphore until start(), so every wait returns at once. Built with true, a timed wait returns
 * false when its time runs out and true when release() ends it. A KTMultiSemaphore lets taskN
 * waiters through before it blocks. Published<T> hands each new value to its subscribers until the
 * Subscription is cancelled or destroyed, and a Subscription may outlive the value it came from.
 */
#include "ktvantor/core/KTSemaphore.hpp"
#include "ktvantor/core/Published.hpp"

#include "core/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using ktvtest::secondsSince;
using Clock = std::chrono::steady_clock;

TEST(KTSemaphore, AbsentUntilStartedSoWaitsReturnAtOnce) {
  // Built with false and not started: wait() returns at once and wait(1.0) reports false without
  // waiting, so all three calls together stay under the 0.5 s checked below.
  ktv::KTSemaphore s(false);
  const auto start = Clock::now();
  s.wait();
  EXPECT_FALSE(s.wait(1.0));
  s.release();
  EXPECT_LT(secondsSince(start), 0.5);
  s.start();
  s.start();  // a second start keeps the semaphore (and its count)
  // The release() made before start() left no count behind, so the first wait after start() times
  // out.
  EXPECT_FALSE(s.wait(0.05));
}

TEST(KTSemaphore, TimedWaitEndsAfterTheTimeWhenNobodyReleases) {
  ktv::KTSemaphore s(true);
  const auto start = Clock::now();
  EXPECT_FALSE(s.wait(0.3));
  const double elapsed = secondsSince(start);
  // The lower bound is a little under 0.3 to allow for clock rounding, and the upper bound allows
  // for a slow machine.
  EXPECT_GE(elapsed, 0.28);
  EXPECT_LT(elapsed, 2.0);
}

// A wait ended by release() leaves nothing behind: a later wait still blocks.
TEST(KTSemaphore, ReleasedTimedWaitLeavesNoStrayRelease) {
  ktv::KTSemaphore s(true);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.release();
  });
  // The release comes after about 50 ms, inside the 0.3 s limit, so the wait reports that it was
  // released.
  EXPECT_TRUE(s.wait(0.3));
  releaser.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the first wait's limit
  EXPECT_FALSE(s.wait(0.1));
}

TEST(KTSemaphore, WaitBlocksUntilRelease) {
  ktv::KTSemaphore s(true);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    s.wait();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // After 50 ms with no release the waiter must still be blocked.
  EXPECT_FALSE(done);
  s.release();
  waiter.join();
  EXPECT_TRUE(done);
}

TEST(KTMultiSemaphore, LetsTaskNWaitersThrough) {
  // A count of 2: two waits pass at once, the third times out, and each release() lets one more
  // through.
  ktv::KTMultiSemaphore s(2, true);
  EXPECT_EQ(s.taskN(), 2);
  EXPECT_TRUE(s.wait(0.1));
  s.wait();
  EXPECT_FALSE(s.wait(0.1));
  s.release();
  EXPECT_TRUE(s.wait(0.1));

  // Built with false it admits nobody until start(), which then makes the taskN places available.
  ktv::KTMultiSemaphore later(1, false);
  EXPECT_FALSE(later.wait(0.05));
  later.start();
  EXPECT_TRUE(later.wait(0.05));
}

TEST(Published, NotifiesSubscribersUntilTheSubscriptionEnds) {
  ktv::Published<int> value(1);
  std::vector<int> seen;
  // The callback gets the new value after set() and after update().
  auto subscription = value.subscribe([&](const int& v) {
    seen.push_back(v);
    EXPECT_EQ(value.get(), v);  // subscribers run outside the lock
  });
  value.set(2);
  // update() changes the value in place: 2 + 10 = 12, and the subscriber receives 12.
  value.update([](int& v) { v += 10; });
  EXPECT_EQ(seen, (std::vector<int>{2, 12}));
  // Once cancelled, set(3) still changes the value but is not delivered.
  subscription.cancel();
  value.set(3);
  EXPECT_EQ(seen.size(), 2U);
  EXPECT_EQ(value.get(), 3);
  {
    // This subscription ends when `scoped` is destroyed at the closing brace, so 4 is seen and 5
    // is not.
    auto scoped = value.subscribe([&](const int& v) { seen.push_back(v); });
    value.set(4);
  }
  value.set(5);
  EXPECT_EQ(seen, (std::vector<int>{2, 12, 4}));
}

TEST(Published, SubscriptionsMayOutliveThePublishedValue) {
  ktv::Subscription subscription;
  {
    ktv::Published<std::string> text("a");
    subscription = text.subscribe([](const std::string&) {});
    EXPECT_TRUE(subscription.isActive());
  }
  // Cancelling after the Published is gone must still work and leave the subscription inactive.
  subscription.cancel();
  EXPECT_FALSE(subscription.isActive());
}

}  // namespace
