/*
 * Exercises the timer types by what callers can observe: KTTimer loops that fire on a queue the
 * timer owns, and that can be replaced, stopped, restarted and ended by destroying the timer. It
 * also covers one-shot firings delivered to the main thread through a main-loop fixture,
 * KTRepeatTimer repetition counts and cancellation, KTDelay blocking and KTStopwatch slice
 * accounting. Closures record into mutex-guarded or atomic state. After stop(), tests drain the
 * timer's queue with an empty sync before reading counts. The timing bounds are wide because
 * firings drift or merge under load.
 */
#include <ktvantor/platform/RunLoop.hpp>
#include <ktvantor/tasks/KTDelay.hpp>
#include <ktvantor/tasks/KTStopwatch.hpp>
#include <ktvantor/tasks/KTTimer.hpp>

#include "core/WaitUntil.hpp"
#include "support/MainLoopFixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using ktv::KTTimer;
using Clock = std::chrono::steady_clock;

namespace {

using ktvtest::secondsSince;
using ktvtest::waitUntil;

// Firing times of a closure, in seconds since `start`.
struct Firings {
  // Captured when the Firings object is built, just before each timer is started, so every
  // recorded time is measured from that point.
  Clock::time_point start = Clock::now();
  std::mutex mutex;
  std::vector<double> times;

  // The closure captures this, so a Firings must outlive every firing of its timer. Each test
  // declares it before the timer, so the timer is destroyed first.
  ktv::Block recorder() {
    return [this] {
      std::lock_guard lock(mutex);
      times.push_back(secondsSince(start));
    };
  }
  // Copies under the lock so callers can call front() or size() while the timer thread keeps
  // appending.
  std::vector<double> snapshot() {
    std::lock_guard lock(mutex);
    return times;
  }
  std::size_t count() { return snapshot().size(); }
};

TEST(KTTimer, LoopFiresAtOnceOrAfterOneIntervalThenEveryInterval) {
  // Both variants run through the same body; only the expected first firing time and the count
  // bounds depend on the flag.
  for (const bool triggerImmediately : {true, false}) {
    Firings firings;
    KTTimer timer;
    timer.loop("loop", 0.1, triggerImmediately, firings.recorder());
    ASSERT_TRUE(waitUntil([&] { return firings.count() >= 1; }));
    const double first = firings.snapshot().front();
    if (triggerImmediately) {
      EXPECT_LT(first, 0.08);
    } else {
      // Without an immediate trigger, the first firing must wait one full 0.1 s interval; 0.095
      // allows for clock rounding and 0.5 allows for a slow scheduler.
      EXPECT_GE(first, 0.095);
      EXPECT_LT(first, 0.5);
    }
    // Sleeping until a fixed point after start, rather than for a fixed span, keeps the window at
    // 550 ms however long the first waitUntil took.
    std::this_thread::sleep_until(firings.start + 550ms);
    timer.stop();
    // An empty sync returns only after the work queued before it, so a firing that was in progress
    // when stop() ran is counted before n is read.
    timer.queue().sync([] {});
    // Nominally 6 (0, 0.1, ... 0.5 s) or 5 firings; merged or late firings under load lower it.
    const auto n = firings.count();
    EXPECT_GE(n, triggerImmediately ? 3u : 2u);
    EXPECT_LE(n, triggerImmediately ? 6u : 5u);
    EXPECT_EQ(timer.name(), "loop");
    EXPECT_DOUBLE_EQ(timer.interval(), 0.1);
  }
}

// Each firing sleeps 30 ms while the interval is 10 ms, so ticks fall due while a firing is still
// running. inside is nonzero on entry only if two firings run at once.
TEST(KTTimer, FiringsOfOneTimerNeverOverlap) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> runs{0};
  std::atomic<bool> onTimerQueue{true};
  KTTimer timer;
  timer.loop("slow", 0.01, true, [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    if (!timer.queue().isCurrent()) onTimerQueue = false;
    std::this_thread::sleep_for(30ms);
    inside.fetch_sub(1);
    runs.fetch_add(1);
  });
  ASSERT_TRUE(waitUntil([&] { return runs.load() >= 5; }));
  timer.stop();
  timer.queue().sync([] {});
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(onTimerQueue);
}

// Switching to a second loop on the same timer must drop the first closure, not add a second
// schedule beside it.
TEST(KTTimer, NewLoopReplacesClosureAndSchedule) {
  std::atomic<int> a{0};
  std::atomic<int> b{0};
  KTTimer timer;
  timer.loop("a", 0.01, true, [&] { a.fetch_add(1); });
  ASSERT_TRUE(waitUntil([&] { return a.load() >= 3; }));
  timer.loop("b", 0.01, true, [&] { b.fetch_add(1); });
  // Draining here lets any firing of closure a that was already queued finish, so aAfterSwitch is
  // a's final count.
  timer.queue().sync([] {});
  const int aAfterSwitch = a.load();
  ASSERT_TRUE(waitUntil([&] { return b.load() >= 5; }));
  EXPECT_EQ(a.load(), aAfterSwitch);
  EXPECT_EQ(timer.name(), "b");
  timer.stop();
}

TEST(KTTimer, StopAndRestartLoop) {
  std::atomic<int> runs{0};
  KTTimer idle;
  idle.stop();
  idle.restartLoop();  // nothing stored: stays stopped
  idle.queue().sync([] {});
  EXPECT_FALSE(idle.isLooping());

  // Created looping straight away; the name and the 0.005 tolerance are checked later to survive
  // stop() and restartLoop().
  KTTimer timer("restartable", true, 0.02, std::optional<double>(0.005), true, [&] { runs.fetch_add(1); });
  ASSERT_TRUE(waitUntil([&] { return runs.load() >= 2; }));
  EXPECT_TRUE(timer.isLooping());
  timer.stop();
  timer.queue().sync([] {});
  EXPECT_FALSE(timer.isLooping());
  const int stoppedAt = runs.load();
  // 100 ms is five 20 ms intervals, so any schedule left running after stop() would raise the
  // count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), stoppedAt);

  timer.restartLoop();
  ASSERT_TRUE(waitUntil([&] { return runs.load() >= stoppedAt + 3; }));
  EXPECT_TRUE(timer.isLooping());
  EXPECT_EQ(timer.name(), "restartable");
  EXPECT_EQ(timer.tolerance(), std::optional<double>(0.005));
  timer.stop();

  // A timer created without looping keeps its closure for restartLoop().
  std::atomic<int> later{0};
  // 60 ms covers three intervals with no firing, showing that this constructor stores the closure
  // without starting it.
  KTTimer deferred("deferred", false, 0.02, false, [&] { later.fetch_add(1); });
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(later.load(), 0);
  deferred.restartLoop();
  EXPECT_TRUE(waitUntil([&] { return later.load() >= 1; }));
}

TEST(KTTimer, DestroyingTheTimerEndsTheLoop) {
  // The counter is shared and captured by value, so the closure never points at a destroyed
  // counter, even if queued work outlives the timer.
  auto runs = std::make_shared<std::atomic<int>>(0);
  // Only a holder for a copy of the timer's queue; the copy is drained after the timer's scope
  // ends.
  ktv::DispatchQueue queue("unused");
  {
    KTTimer timer("short-lived", true, 0.01, true, [runs] { runs->fetch_add(1); });
    ASSERT_TRUE(waitUntil([&] { return runs->load() >= 2; }));
    queue = timer.queue();
  }
  queue.sync([] {});
  const int atEnd = runs->load();
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(runs->load(), atEnd);
}

// Serialization writes only the name. Decoding sets the name, leaves the interval at its default
// of 1.0, and gives the decoded timer its own id.
TEST(KTTimer, EncodesOnlyItsName) {
  KTTimer timer("encoded", false, 3.0, false, [] {});
  const nlohmann::ordered_json json = timer;
  EXPECT_EQ(json.dump(), R"({"name":"encoded"})");

  KTTimer decoded;
  nlohmann::ordered_json{{"name", "from disk"}}.get_to(decoded);
  EXPECT_EQ(decoded.name(), "from disk");
  EXPECT_DOUBLE_EQ(decoded.interval(), 1.0);
  EXPECT_NE(decoded.id(), timer.id());
  // The id must have the form of an uppercase version 4 UUID: the 13th hex digit is 4 and the 17th
  // is 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(
      timer.id(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << timer.id();
}

// Tests that need delivery on the main thread use the fixture, which also supplies mainThreadId().
class KTTimerMainLoop : public ktvtest::MainLoopFixture {};

TEST_F(KTTimerMainLoop, FireOnceRunsOnTheMainThread) {
  struct Run {
    std::thread::id thread;
    double at;
  };
  std::mutex mutex;
  std::vector<Run> runs;
  const auto start = Clock::now();
  auto recorder = [&] {
    std::lock_guard lock(mutex);
    runs.push_back({std::this_thread::get_id(), secondsSince(start)});
  };
  auto count = [&] {
    std::lock_guard lock(mutex);
    return runs.size();
  };

  // A member fireOnce with a 0.1 s delay and no immediate trigger must run exactly once, on the
  // main thread, no earlier than the delay.
  KTTimer timer;
  (void)timer.fireOnce(0.1, false, recorder);
  ASSERT_TRUE(waitUntil([&] { return count() == 1; }));
  EXPECT_EQ(runs[0].thread, mainThreadId());
  EXPECT_GE(runs[0].at, 0.095);
  EXPECT_TRUE(timer.timer().has_value());

  // triggerImmediately: once now on this thread, once later on the main thread.
  (void)KTTimer::fireOnceDetached(0.05, true, recorder);
  // No wait is needed here: the immediate run happens inside fireOnceDetached on the calling
  // thread, before it returns.
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(runs[1].thread, std::this_thread::get_id());
  ASSERT_TRUE(waitUntil([&] { return count() == 3; }));
  EXPECT_EQ(runs[2].thread, mainThreadId());

  // A cancelled one-shot never runs.
  auto item = KTTimer::fireOnceDetached(0.05, false, recorder);
  // Cancelled well inside its 0.05 s delay; the 150 ms sleep gives it three times that delay to
  // show it never fires.
  item.cancel();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(count(), 3u);
}

TEST(KTRepeatTimer, RunsTheClosureTheGivenNumberOfTimes) {
  std::atomic<int> runs{0};
  const auto start = Clock::now();
  ktv::KTRepeatTimer repeat(0.02, 5, [&] { runs.fetch_add(1); });
  // Construction returns in less than one interval, so the repetitions run in the background.
  EXPECT_LT(secondsSince(start), 0.02);  // construction does not wait
  ASSERT_TRUE(waitUntil([&] { return repeat.completedRepetitions() == 5; }));
  // Extra time after the fifth completion shows that no sixth run follows.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(runs.load(), 5);

  std::atomic<int> cancelledRuns{0};
  // 100 runs at 0.05 s would take 5 s. After cancel, the first 120 ms lets a run that was already
  // in flight finish, and the second 120 ms must add nothing.
  ktv::KTRepeatTimer cancelled(0.05, 100, [&] { cancelledRuns.fetch_add(1); });
  ASSERT_TRUE(waitUntil([&] { return cancelledRuns.load() >= 1; }));
  cancelled.cancel();
  std::this_thread::sleep_for(120ms);
  const int afterCancel = cancelledRuns.load();
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(cancelledRuns.load(), afterCancel);
  EXPECT_LT(afterCancel, 10);

  std::atomic<int> none{0};
  // Zero repetitions must not run the closure even once.
  ktv::KTRepeatTimer zero(0.01, 0, [&] { none.fetch_add(1); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(none.load(), 0);
}

TEST(KTDelay, BlocksTheCallerForTheGivenTime) {
  auto start = Clock::now();
  ktv::KTDelay delay(0.1);
  EXPECT_GE(secondsSince(start), 0.095);
  start = Clock::now();
  // Zero and negative delays must return at once, both together within 50 ms.
  ktv::KTDelay none(0);
  ktv::KTDelay negative(-1);
  EXPECT_LT(secondsSince(start), 0.05);
}

// The inner brackets time only the running sleeps and the outer ones include the start() and
// pause() calls, so the total must lie between their sums. The 200 ms paused gap is excluded.
TEST(KTStopwatch, AddsRunningSlicesOnly) {
  ktv::KTStopwatch watch;
  EXPECT_EQ(watch.getDuration(), 0.0);
  EXPECT_EQ(watch.currentSlice(), 0.0);

  const auto outerStart1 = Clock::now();
  watch.start();
  const auto innerStart1 = Clock::now();
  std::this_thread::sleep_for(200ms);
  const double inner1 = secondsSince(innerStart1);
  watch.pause();
  const double outer1 = secondsSince(outerStart1);
  // Pausing closes the slice, so no slice is in progress.
  EXPECT_EQ(watch.currentSlice(), 0.0);

  std::this_thread::sleep_for(200ms);  // paused: not counted

  const auto outerStart2 = Clock::now();
  watch.start();
  const auto innerStart2 = Clock::now();
  std::this_thread::sleep_for(100ms);
  const double inner2 = secondsSince(innerStart2);
  const double duration = watch.getDuration();
  const double outer2 = secondsSince(outerStart2);

  EXPECT_GE(duration, inner1 + inner2);
  EXPECT_LE(duration, outer1 + outer2);
  // Accepts any value from 0 to 0.4 seconds.
  EXPECT_NEAR(watch.elapsedTime(), 0.2, 0.2);
  EXPECT_GT(watch.currentSlice(), 0.0);
}

}  // namespace
