/*
 * Tests for KTPressureTask and KTPressureActorTask, which take repeated requests and run only some
 * of them: perform debounces a burst down to its last closure after a delay, performThenWait runs
 * one request at once and then only the latest waiting one after the wait, loop repeats until
 * stop, and stop cancels what has not yet run. Each test records which closures ran and when, then
 * checks the order and the gaps against the delays it passed in.
 */
#include <ktvantor/tasks/KTPressureTask.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Seconds since t on the steady clock as a double, so timings compare directly with delays given
// in seconds.
double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST(KTPressureTask, DebounceRunsOnlyTheLastOfABurstAfterTheDelay) {
  ktv::KTPressureTask pressure;
  std::mutex mutex;
  std::vector<int> ran;
  std::atomic<double> ranAt{0};
  ktv::DispatchSemaphore done;
  Clock::time_point lastCall;
  const auto start = Clock::now();
  // Five calls 50 ms apart, each before the previous call's 0.2 s delay ends, so only closure 5 is
  // expected to run.
  for (int i = 1; i <= 5; ++i) {
    lastCall = Clock::now();
    pressure.perform(0.2, [&, i] {
      {
        std::lock_guard lock(mutex);
        ran.push_back(i);
      }
      ranAt = secondsSince(start);
      done.signal();
    });
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(done.wait(5.0));
  // Waits beyond another full delay so that any extra closure would have run and shown up in ran.
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, std::vector<int>{5});
  const double lastCallAt = std::chrono::duration<double>(lastCall - start).count();
  // The run must come 0.2 s after the last call, not the first: a last call at about 0.2 s means a
  // run at 0.4 s or later.
  EXPECT_GE(ranAt.load(), lastCallAt + 0.2);
}

TEST(KTPressureTask, StopBeforeTheDelayRunsNothing) {
  ktv::KTPressureTask pressure;
  std::atomic<int> runs{0};
  pressure.perform(0.1, [&] { ++runs; });
  pressure.stop();
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(runs.load(), 0);
}

TEST(KTPressureTask, ThenWaitRunsAtOnceThenTheLatestAfterTheWait) {
  ktv::KTPressureTask pressure;
  std::mutex mutex;
  std::vector<std::pair<int, double>> ran;
  const auto start = Clock::now();
  ktv::DispatchSemaphore firstRunning, releaseFirst, lastRan;
  auto record = [&](int i) {
    std::lock_guard lock(mutex);
    ran.emplace_back(i, secondsSince(start));
  };
  pressure.performThenWait(0.2, [&] {
    record(1);
    firstRunning.signal();
    releaseFirst.wait();
  });
  ASSERT_TRUE(firstRunning.wait(5.0));
  // Both arrive while closure 1 is blocked on releaseFirst, and the waiting slot is expected to
  // keep only the later one.
  pressure.performThenWait(0.2, [&] { record(2); });  // replaced by 3
  pressure.performThenWait(0.2, [&] { record(3); });
  releaseFirst.signal();
  // Gives closure 3 time to start, so request 4 lands inside the 0.2 s wait that follows it.
  std::this_thread::sleep_for(50ms);
  pressure.performThenWait(0.2, [&] {  // arrives during the wait: still runs, later
    record(4);
    lastRan.signal();
  });
  ASSERT_TRUE(lastRan.wait(5.0));
  std::lock_guard lock(mutex);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0].first, 1);
  EXPECT_EQ(ran[1].first, 3);
  EXPECT_EQ(ran[2].first, 4);
  // Request 4 must come at least the 0.2 s wait after request 3, with 10 ms of slack for timer
  // jitter.
  EXPECT_GE(ran[2].second - ran[1].second, 0.2 - 0.01);
}

TEST(KTPressureTask, ThenWaitOfZeroStillRunsTheLatestRequest) {
  ktv::KTPressureTask pressure;
  ktv::DispatchSemaphore firstRunning, releaseFirst, lastRan;
  std::atomic<int> lastValue{0};
  pressure.performThenWait(0, [&] {
    firstRunning.signal();
    releaseFirst.wait();
  });
  ASSERT_TRUE(firstRunning.wait(5.0));
  // Even with a zero wait, a request that arrives while another is waiting replaces it, so
  // lastValue ends at 3.
  pressure.performThenWait(0, [&] { lastValue = 2; });  // replaced by 3
  pressure.performThenWait(0, [&] {
    lastValue = 3;
    lastRan.signal();
  });
  releaseFirst.signal();
  ASSERT_TRUE(lastRan.wait(5.0));
  EXPECT_EQ(lastValue.load(), 3);
}

TEST(KTPressureTask, LoopRunsUntilStopped) {
  ktv::KTPressureTask pressure;
  std::atomic<int> runs{0};
  pressure.loop(0.02, [&] { ++runs; });
  std::this_thread::sleep_for(200ms);
  pressure.stop();
  // An empty sync on the task's queue returns only after everything already queued on it has run,
  // so atStop counts every run begun before stop.
  pressure.queue().sync([] {});
  std::this_thread::sleep_for(50ms);
  const int atStop = runs.load();
  // 200 ms at 0.02 s intervals allows about ten runs; three is a loose floor for a slow machine.
  EXPECT_GE(atStop, 3);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), atStop);
}

TEST(KTPressureTask, StopThenLoopKeepsTheNewLoop) {
  // Changing the interval of a running loop: stop, then loop again.
  ktv::KTPressureTask pressure;
  std::atomic<int> oldRuns{0};
  std::atomic<int> newRuns{0};
  pressure.loop(0.3, [&] { ++oldRuns; });
  pressure.stop();
  // stop must cancel the 0.3 s loop before its first run without also cancelling this new one: 500
  // ms at 0.05 s gives about ten runs.
  pressure.loop(0.05, [&] { ++newRuns; });
  std::this_thread::sleep_for(500ms);
  EXPECT_GE(newRuns.load(), 4);
  EXPECT_EQ(oldRuns.load(), 0);
  pressure.stop();
}

TEST(KTPressureActorTask, KeepsOnlyTheLatestWaitingRequest) {
  ktv::KTPressureActorTask actor;
  ktv::DispatchSemaphore running, release;
  std::mutex mutex;
  std::vector<int> ran;
  // The result's get() reports whether the closure ran; a request replaced while waiting is
  // expected to yield false.
  auto first = actor.perform([&] {
    running.signal();
    release.wait();
    std::lock_guard lock(mutex);
    ran.push_back(1);
  });
  ASSERT_TRUE(running.wait(5.0));
  auto second = actor.perform([&] {
    std::lock_guard lock(mutex);
    ran.push_back(2);
  });
  auto third = actor.perform([&] {
    std::lock_guard lock(mutex);
    ran.push_back(3);
  });
  // Called before release, so the false for second must be settled as soon as third replaced it,
  // not when first ends.
  EXPECT_FALSE(second.get());  // replaced while waiting
  release.signal();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(third.get());
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(KTPressureActorTask, DebouncesAndStops) {
  ktv::KTPressureActorTask actor;
  std::atomic<int> last{0};
  // Three debounced calls in a row: only the last, storing 3, is expected to run within the 300
  // ms.
  for (int i = 1; i <= 3; ++i) actor.perform(0.1, [&, i] { last = i; });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(last.load(), 3);
  actor.perform(0.1, [&] { last = 99; });
  // stop comes before the 0.1 s delay ends, so 99 must never be stored.
  actor.stop();
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(last.load(), 3);
}

}  // namespace
