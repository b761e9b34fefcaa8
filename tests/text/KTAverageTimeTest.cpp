// Stopwatches: KTAverageTime, KTTimeTaken and KTChrono.
#include "ktvantor/text/KTAverageTime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using ktv::Date;
using ktv::KTAverageTime;
using ktv::KTChrono;
using ktv::KTTimeTaken;
using namespace std::chrono_literals;

// A whole number of seconds after the epoch, so offsets from it land on exact milliseconds: t0 +
// 1500ms is 1'700'000'001'500 ms.
const Date t0 = Date(std::chrono::seconds(1'700'000'000));

// Polls until the condition holds or 5 seconds pass.
template <typename Condition>
bool eventually(Condition condition) {
  // steady_clock is used rather than the system clock, so a wall-clock change cannot shorten or
  // stretch the 5 s wait.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return condition();
}

// Negative rows show rounding away from zero rather than toward plus infinity: -500'000 ns is half
// a millisecond below zero and gives -1, not 0.
TEST(MillisecondsSince1970, RoundsHalfAwayFromZero) {
  const struct {
    std::chrono::nanoseconds sinceEpoch;
    std::int64_t expected;
  } cases[] = {
      {0ns, 0},         {499'999ns, 0},     {500'000ns, 1},
      {1'499'999ns, 1}, {1'500'000ns, 2},   {-499'999ns, 0},
      {-500'000ns, -1}, {-1'500'000ns, -2}, {1'700'000'000'123'456'789ns, 1'700'000'000'123},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ktv::millisecondsSince1970(Date(c.sinceEpoch)), c.expected) << c.sinceEpoch.count();
  }
}

// Sessions of 1.5 s and 2.5 s sum to a total of 4.0 s and average 2.0 over a count of 2, while an
// empty average reports 0.
TEST(KTAverageTimeSessions, AveragesSessionLengthsInWholeMilliseconds) {
  KTAverageTime average;
  EXPECT_EQ(average.count, 0);
  EXPECT_EQ(average.averageTime(), 0.0);

  average.startSession(t0);
  average.endSession(t0 + 1500ms);
  average.startSession(t0 + 10s);
  average.endSession(t0 + 12500ms);
  EXPECT_EQ(average.count, 2);
  EXPECT_DOUBLE_EQ(average.totalElapsedTime, 4.0);
  EXPECT_DOUBLE_EQ(average.averageTime(), 2.0);

  // Both ends are rounded to whole milliseconds before the difference: 1.4999 ms -> 1 and
  // 1000.5 ms -> 1001 make exactly one second of a 0.9985 s session.
  KTAverageTime rounded;
  rounded.startSession(t0 + 1'499'900ns);
  rounded.endSession(t0 + 1s + 500'000ns);
  EXPECT_DOUBLE_EQ(rounded.totalElapsedTime, 1.0);

  // The copy stays equal until reset() changes the original, so equality takes count and total
  // into account.
  const KTAverageTime copy = average;
  EXPECT_EQ(copy, average);
  // reset() also sets a new session start: the later endSession at t0 + 23s counts 3 s from t0 +
  // 20s, and the average is then 3.0.
  average.reset(t0 + 20s);
  EXPECT_NE(copy, average);
  EXPECT_EQ(average.count, 0);
  EXPECT_EQ(average.totalElapsedTime, 0.0);
  EXPECT_EQ(average.averageTime(), 0.0);
  average.endSession(t0 + 23s);  // measured from the reset
  EXPECT_DOUBLE_EQ(average.averageTime(), 3.0);
}

TEST(KTTimeTakenMeasure, StoresTheTimeBetweenStartAndEnd) {
  KTTimeTaken taken;
  taken.end(t0);
  EXPECT_FALSE(taken.timeTaken.has_value());

  taken.start(t0);
  EXPECT_EQ(taken.startTime, t0);
  taken.end(t0 + 2500ms);
  // 2500 ms is stored as 2.5 seconds, and end() also clears startTime, which closes the measure.
  EXPECT_EQ(taken.timeTaken, 2.5);
  EXPECT_FALSE(taken.startTime.has_value());

  // end() without a new start() leaves the measure as it is.
  taken.end(t0 + 100s);
  EXPECT_EQ(taken.timeTaken, 2.5);

  taken.start(t0 + 200s);
  EXPECT_FALSE(taken.timeTaken.has_value()) << "start() clears the previous measure";
  taken.clear();
  EXPECT_FALSE(taken.startTime.has_value());
  EXPECT_FALSE(taken.timeTaken.has_value());
}

// calc runs the block exactly once and writes its duration in seconds; 0.019 leaves 1 ms of slack
// below the 20 ms sleep, and 5 s only bounds the result.
TEST(KTTimeTakenMeasure, CalcTimesABlock) {
  double time = -1;
  int runs = 0;
  KTTimeTaken::calc(time, [&] {
    ++runs;
    std::this_thread::sleep_for(20ms);
  });
  EXPECT_EQ(runs, 1);
  EXPECT_GE(time, 0.019);
  EXPECT_LT(time, 5.0);

  time = -1;
  // The exception comes out of calc, and the output variable keeps -1.
  EXPECT_THROW(KTTimeTaken::calc(time, [] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(time, -1) << "a failed block leaves the variable unchanged";
}

TEST(KTChronoClock, MeasuresFromTheStart) {
  // Not started at construction and given no callback, so no timer runs at any point in this test.
  KTChrono chrono(false, 1.0, nullptr);
  EXPECT_FALSE(chrono.isRunning());
  EXPECT_GE(chrono.getTimePassed(), 0.0) << "before start() it measures from its creation";
  EXPECT_LT(chrono.getTimePassed(), 10.0);

  // The start rounds to ...001 ms and t0 + 2501ms rounds to ...2501, so the difference is 2500 ms,
  // or 2.5 s.
  chrono.start(t0 + 1'499'999ns);
  EXPECT_EQ(chrono.timeStampStart(), 1'700'000'000'001);
  EXPECT_DOUBLE_EQ(chrono.getTimePassed(t0 + 2501ms), 2.5);
  EXPECT_FALSE(chrono.isRunning()) << "no callback, no timer";
  chrono.stop();
  // 4001 ms minus the 1 ms start gives 4000 ms, or 4.0 s, even though stop() was called.
  EXPECT_DOUBLE_EQ(chrono.getTimePassed(t0 + 4001ms), 4.0) << "stop() ends callbacks, not the measure";
  EXPECT_DOUBLE_EQ(chrono.callbackInterval(), 1.0);
}

TEST(KTChronoClock, HandsTheCallbackTheElapsedSecondsUntilStopped) {
  // The values sit behind a shared_ptr and a mutex because the callback and the polling test
  // thread both touch them.
  struct Seen {
    std::mutex mutex;
    std::vector<double> values;
  };
  auto seen = std::make_shared<Seen>();
  const auto count = [seen] {
    std::lock_guard lock(seen->mutex);
    return seen->values.size();
  };
  KTChrono chrono(true, 0.02, [seen](double elapsed) {
    std::lock_guard lock(seen->mutex);
    seen->values.push_back(elapsed);
  });
  EXPECT_TRUE(chrono.isRunning());
  ASSERT_TRUE(eventually([&] { return count() >= 3; }));
  chrono.stop();
  EXPECT_FALSE(chrono.isRunning());
  const auto stopped = count();
  // 100 ms is five callback intervals, enough time for any late callback to show up in the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(), stopped) << "no callback after stop() returned";

  std::lock_guard lock(seen->mutex);
  // The first value is at least 15 ms, about one 20 ms interval with 5 ms of slack; later values
  // never decrease because every one is measured from the same start.
  EXPECT_GE(seen->values.front(), 0.015);
  for (std::size_t k = 1; k < seen->values.size(); ++k) EXPECT_GE(seen->values[k], seen->values[k - 1]);
  EXPECT_LT(seen->values.back(), 5.0);
}

TEST(KTChronoClock, CallbackMayStopItsChronoAndDestructionEndsCallbacks) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  {
    // The callback reaches its own chrono through this pointer; it is set before start(), so the
    // first callback never sees null.
    KTChrono* self = nullptr;
    KTChrono chrono(false, 0.01, [calls, &self](double) {
      ++*calls;
      self->stop();
    });
    self = &chrono;
    chrono.start();
    ASSERT_TRUE(eventually([&] { return !chrono.isRunning(); }));
    // Exactly one call, because the stop() inside the first callback prevents any later one.
    EXPECT_EQ(calls->load(), 1);
  }

  calls->store(0);
  {
    KTChrono chrono(true, 0.01, [calls](double) { ++*calls; });
    ASSERT_TRUE(eventually([&] { return calls->load() >= 1; }));
  }
  const int afterDestruction = calls->load();
  // 60 ms is six intervals of 0.01 s; the count must not move once the destructor has returned.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(calls->load(), afterDestruction);
}

}  // namespace
