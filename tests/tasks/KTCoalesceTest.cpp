/*
 * Tests the two throttles with real timers. KTCoalesce collapses the requests made during a run
 * into the newest one. KTDiluteQueue spaces out blocks on its own labelled queue. The timing
 * checks allow 0.02 s early and bound the late side loosely.
 */
#include "ktvantor/tasks/KTCoalesce.hpp"
#include "ktvantor/tasks/KTDiluteQueue.hpp"

#include "core/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using ktvtest::secondsSince;
using ktvtest::waitUntil;
using Clock = std::chrono::steady_clock;

// While one task runs, three more requests lead to one more run: the last one, d seconds after
// the first has ended.
TEST(KTCoalesce, OnlyTheLatestRequestSurvivesARun) {
  ktv::KTCoalesce coalesce(0.2);
  ktv::DispatchSemaphore entered(0);
  ktv::DispatchSemaphore gate(0);
  std::mutex mutex;
  std::vector<int> runs;
  Clock::time_point firstEnded;
  Clock::time_point lastStarted;
  coalesce.perform([&] {
    entered.signal();
    gate.wait();
    std::lock_guard lock(mutex);
    runs.push_back(0);
    firstEnded = Clock::now();
  });
  ASSERT_TRUE(entered.wait(5.0));
  // The first request started at once, so the three requests below arrive during a run.
  EXPECT_TRUE(coalesce.isRunning());
  for (int i = 1; i <= 3; ++i) {
    coalesce.perform([&, i] {
      std::lock_guard lock(mutex);
      runs.push_back(i);
      lastStarted = Clock::now();
    });
  }
  gate.signal();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return runs.size() == 2;
  }));
  EXPECT_TRUE(waitUntil([&] { return !coalesce.isRunning(); }));
  // A further 0.3 s shows that neither request 1 nor request 2 runs after request 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard lock(mutex);
  EXPECT_EQ(runs, (std::vector<int>{0, 3}));
  const double gap = std::chrono::duration<double>(lastStarted - firstEnded).count();
  // 0.18 is the 0.2 s delay less 0.02 s of slack.
  EXPECT_GE(gap, 0.18);
  EXPECT_LT(gap, 2.0);
}

TEST(KTCoalesce, IdleRequestsRunAtOnce) {
  ktv::KTCoalesce coalesce(5.0);
  std::atomic<int> runs{0};
  coalesce.perform([&] { ++runs; });
  // With a 5 s delay, finishing within 2 s shows that an idle request does not wait for the delay.
  ASSERT_TRUE(waitUntil([&] { return runs.load() == 1 && !coalesce.isRunning(); }, 2.0));
  coalesce.perform(0.0, [&] { ++runs; });
  EXPECT_TRUE(waitUntil([&] { return runs.load() == 2; }, 2.0));
}

// Blocks run one by one, each delayInterval after the previous one ended (the first one too).
TEST(KTDiluteQueue, SpacesBlocksOut) {
  ktv::KTDiluteQueue dilute("spacing", 0.2);
  std::mutex mutex;
  std::vector<double> times;
  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i) {
    dilute.addToQueue([&] {
      std::lock_guard lock(mutex);
      times.push_back(secondsSince(start));
      // The label is the name given to the queue, after a fixed prefix.
      EXPECT_TRUE(ktv::DispatchQueue::current()->label() == "works.tarvo.ktdilutequeue.spacing");
    });
  }
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return times.size() == 3;
  }));
  std::lock_guard lock(mutex);
  // Block i starts no earlier than 0.2 × (i + 1) s less 0.02 s; the third block starts at 0.58 s
  // or later.
  for (int i = 0; i < 3; ++i) EXPECT_GE(times[i], 0.2 * (i + 1) - 0.02) << i;
  EXPECT_LT(times[2], 2.0);
  EXPECT_EQ(dilute.pendingCount(), 0U);
}

TEST(KTDiluteQueue, BlocksMayAddBlocks) {
  ktv::KTDiluteQueue dilute("nested", 0.05);
  std::atomic<int> ran{0};
  dilute.addToQueue([&] {
    ++ran;
    // Adding a block from inside a running block must not deadlock; the nested block runs after
    // the delay.
    dilute.addToQueue([&] { ++ran; });
  });
  EXPECT_TRUE(waitUntil([&] { return ran.load() == 2; }));
}

}  // namespace
