#include <ktvantor/platform/RunLoop.hpp>
#include <ktvantor/tasks/KTTaskWithTimeout.hpp>
#include <ktvantor/tasks/KTTimeoutTask.hpp>
#include <ktvantor/tasks/TimeOut.hpp>

#include "core/WaitUntil.hpp"
#include "support/MainLoopFixture.hpp"
#include "support/PoolLoad.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using ktv::KTTimeoutTask;
using Clock = std::chrono::steady_clock;

namespace {

using ktvtest::secondsSince;
using ktvtest::waitUntil;

// Counters shared with work that may outlive the test body (work that timed out keeps running).
struct Counters {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> completions{0};
  std::atomic<int> timeouts{0};
};

TEST(KTTimeoutTask, ExecuteCallsExactlyOneOfCompletionAndTimeout) {
  auto c = std::make_shared<Counters>();
  auto start = Clock::now();
  KTTimeoutTask::execute(
      0.2, [c] { c->completions++; }, [c] { c->timeouts++; },
      [c] {
        std::this_thread::sleep_for(600ms);
        c->finished++;
      });
  EXPECT_GE(secondsSince(start), 0.19);
  EXPECT_LT(secondsSince(start), 0.5);
  EXPECT_EQ(c->timeouts.load(), 1);
  EXPECT_EQ(c->completions.load(), 0);
  EXPECT_EQ(c->finished.load(), 0);  // still running in the background
  ASSERT_TRUE(waitUntil([&] { return c->finished.load() == 1; }));
  EXPECT_EQ(c->completions.load(), 0);

  start = Clock::now();
  KTTimeoutTask::execute(
      2.0, [c] { c->completions++; }, [c] { c->timeouts++; }, [] { std::this_thread::sleep_for(20ms); });
  EXPECT_LT(secondsSince(start), 1.0);
  EXPECT_EQ(c->completions.load(), 1);
  EXPECT_EQ(c->timeouts.load(), 1);
}

// A closure that takes 0.5 s per run. With limits 0.2, 0.4, 0.6 (step 0.2):
// attempt 1 runs 0-0.5 against a check at 0.2; attempt 2 runs 0.2-0.7 against 0.6; attempt 3 runs
// 0.6-1.1 against 1.2 and is the first to finish within its own limit.
TEST(KTTimeoutTask, GrowingRetries) {
  auto slowClosure = [](const std::shared_ptr<Counters>& c) {
    return [c] {
      c->started++;
      std::this_thread::sleep_for(500ms);
      c->finished++;
    };
  };

  // executev2 counts only an attempt that finishes within its own limit.
  auto v2 = std::make_shared<Counters>();
  auto start = Clock::now();
  EXPECT_TRUE(KTTimeoutTask::executev2(0.2, 1.0, 0.2, slowClosure(v2)));
  EXPECT_GE(secondsSince(start), 1.0);
  EXPECT_EQ(v2->started.load(), 3);

  // execute takes the first closure to finish, here attempt 1's at 0.5 s.
  auto v1 = std::make_shared<Counters>();
  start = Clock::now();
  EXPECT_TRUE(KTTimeoutTask::execute(0.2, 1.0, 0.2, slowClosure(v1)));
  EXPECT_LT(secondsSince(start), 0.9);
  EXPECT_EQ(v1->started.load(), 2);

  // Limits that never grow to 0.5 s: false once the last allowed limit (0.4) has passed.
  auto never = std::make_shared<Counters>();
  start = Clock::now();
  EXPECT_FALSE(KTTimeoutTask::executev2(0.2, 0.45, 0.2, slowClosure(never)));
  EXPECT_LT(secondsSince(start), 0.9);
  EXPECT_EQ(never->started.load(), 2);

  // The non-blocking twin.
  auto async = std::make_shared<Counters>();
  start = Clock::now();
  auto future = KTTimeoutTask::asyncExecutev2(0.3, 0.3, 0.1, [async] { async->finished++; });
  EXPECT_LT(secondsSince(start), 0.1);
  EXPECT_TRUE(future.get());

  for (const double step : {0.0, -1.0, std::nan("")}) {
    EXPECT_THROW((void)KTTimeoutTask::execute(0.1, 1.0, step, [] {}), std::invalid_argument);
    EXPECT_THROW((void)KTTimeoutTask::asyncExecutev2(0.1, 1.0, step, [] {}), std::invalid_argument);
  }
  // Let the attempts that timed out end, so they do not hold pool threads into later tests.
  ASSERT_TRUE(waitUntil([&] { return v2->finished == 3 && v1->finished == 2 && never->finished == 2; }));
}

// Limits hold while every pool worker sleeps in a block of its own (blocked outside any wait the
// pool is told about).
TEST(KTTimeoutTask, LimitsHoldWhilePoolWorkersSleep) {
  {
    const ktvtest::PoolLoad sleepers(1.2);
    const auto start = Clock::now();
    auto result = ktv::KTTaskWithTimeout::perform(0.3, [] {
      std::this_thread::sleep_for(900ms);
      return 1;
    });
    EXPECT_EQ(result.get(), std::nullopt);
    EXPECT_LT(secondsSince(start), 0.7);
  }
  {
    // Attempt 1 runs 0-0.5 against a check at 0.2, attempt 2 0.2-0.7 against one at 0.6: false.
    const ktvtest::PoolLoad sleepers(1.2);
    auto c = std::make_shared<Counters>();
    const auto start = Clock::now();
    EXPECT_FALSE(KTTimeoutTask::executev2(0.2, 0.45, 0.2, [c] {
      c->started++;
      std::this_thread::sleep_for(500ms);
      c->finished++;
    }));
    EXPECT_LT(secondsSince(start), 0.9);
    ASSERT_TRUE(waitUntil([&] { return c->finished.load() == 2; }));
  }
}

TEST(KTTimeoutTask, PerformRetriesThenGivesUpOrCompletes) {
  // Always too slow: 1 + maxRetries attempts, then onTimeout once; late returns are ignored.
  auto slow = std::make_shared<Counters>();
  KTTimeoutTask::perform(
      [slow] {
        slow->started++;
        std::this_thread::sleep_for(300ms);
        slow->finished++;
      },
      0.1, 2, [slow] { slow->completions++; }, [slow] { slow->timeouts++; });
  ASSERT_TRUE(waitUntil([&] { return slow->finished.load() == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slow->started.load(), 3);
  EXPECT_EQ(slow->timeouts.load(), 1);
  EXPECT_EQ(slow->completions.load(), 0);

  // Slow the first time, fast the second: completes once after one retry.
  auto second = std::make_shared<Counters>();
  KTTimeoutTask::perform(
      [second] {
        if (second->started++ == 0) std::this_thread::sleep_for(400ms);
        second->finished++;
      },
      0.1, 3, [second] { second->completions++; }, [second] { second->timeouts++; });
  ASSERT_TRUE(waitUntil([&] { return second->finished.load() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(second->started.load(), 2);
  EXPECT_EQ(second->completions.load(), 1);
  EXPECT_EQ(second->timeouts.load(), 0);
}

TEST(KTTimeoutTask, ADecidedCallKeepsNothingUntilItsLimit) {
  // Calls with a 1-hour limit that finish at once let go of their work and callbacks right away.
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  EXPECT_TRUE(KTTimeoutTask::execute(3600.0, 3600.0, 1.0, [held] {}));
  EXPECT_TRUE(KTTimeoutTask::asyncExecutev2(3600.0, 3600.0, 1.0, [held] {}).get());
  std::atomic<int> completions{0};
  KTTimeoutTask::perform([held] {}, 3600.0, 1, [held, &completions] { ++completions; }, [held] {});
  held.reset();
  ASSERT_TRUE(waitUntil([&] { return completions.load() == 1; }));
  EXPECT_TRUE(waitUntil([&] { return watch.expired(); }));
}

TEST(KTTaskWithTimeout, GivesTheValueNothingOrTimeoutError) {
  auto fast = ktv::KTTaskWithTimeout::perform(1.0, [] { return 42; });
  EXPECT_EQ(fast.get(), std::optional<int>(42));

  auto finished = std::make_shared<std::atomic<int>>(0);
  auto slowTask = [finished] {
    std::this_thread::sleep_for(400ms);
    finished->fetch_add(1);
    return std::string("late");
  };
  const auto start = Clock::now();
  auto slow = ktv::KTTaskWithTimeout::perform(0.1, slowTask);
  EXPECT_EQ(slow.get(), std::nullopt);
  EXPECT_LT(secondsSince(start), 0.35);

  auto throwing = ktv::KTTaskWithTimeout::performThrowing(0.1, slowTask);
  EXPECT_THROW((void)throwing.get(), ktv::TimeoutError);
  const ktv::TimeoutError error;
  ASSERT_TRUE(error.errorDescription().has_value());
  EXPECT_EQ(*error.errorDescription(), error.what());

  auto failing =
      ktv::KTTaskWithTimeout::perform(1.0, []() -> int { throw std::runtime_error("task failed"); });
  EXPECT_THROW((void)failing.get(), std::runtime_error);
  EXPECT_EQ(ktv::KTTaskWithTimeout::performThrowing(1.0, [] { return 7; }).get(), 7);
  ASSERT_TRUE(waitUntil([&] { return finished->load() == 2; }));
}

class TimeOutTest : public ktvtest::MainLoopFixture {};

TEST_F(TimeOutTest, ExecuteCallsTheTimeoutOnTheMainThreadOnlyForUnfinishedWork) {
  auto c = std::make_shared<Counters>();
  auto onMain = std::make_shared<std::atomic<bool>>(false);
  const auto main = mainThreadId();
  (void)ktv::TimeOut::execute(
      "slow", 0.1,
      [c, onMain, main] {
        onMain->store(std::this_thread::get_id() == main);
        c->timeouts++;
      },
      [c] {
        std::this_thread::sleep_for(400ms);
        c->finished++;
      });
  // The fast block gets a limit long enough for a busy worker pool to reach it in time.
  const auto start = std::chrono::steady_clock::now();
  (void)ktv::TimeOut::execute(
      "fast", 1.5, [c] { c->completions++; }, [] {});
  ASSERT_TRUE(waitUntil([&] { return c->finished.load() == 1; }));
  std::this_thread::sleep_until(start + 1600ms);
  EXPECT_EQ(c->timeouts.load(), 1);
  EXPECT_TRUE(onMain->load());
  EXPECT_EQ(c->completions.load(), 0);  // the fast block finished: its timeout never ran

  std::atomic<bool> later{false};
  (void)ktv::TimeOut::execute(0.05, [&] { later = ktv::isMainThread(); });
  EXPECT_TRUE(waitUntil([&] { return later.load(); }));
}

TEST(TimeOut, ExecuteSyncBlocksUntilDoneOrTimedOut) {
  auto c = std::make_shared<Counters>();
  auto start = Clock::now();
  EXPECT_FALSE(ktv::TimeOut::executeSync(
      "slow", 0.1, [c] { c->timeouts++; },
      [c] {
        std::this_thread::sleep_for(400ms);
        c->finished++;
      }));
  EXPECT_LT(secondsSince(start), 0.35);
  EXPECT_EQ(c->timeouts.load(), 1);

  start = Clock::now();
  EXPECT_TRUE(ktv::TimeOut::executeSync(
      "fast", 1.0, [c] { c->timeouts++; }, [c] { c->completions++; }));
  EXPECT_LT(secondsSince(start), 0.5);
  EXPECT_EQ(c->completions.load(), 1);
  ASSERT_TRUE(waitUntil([&] { return c->finished.load() == 1; }));
  std::this_thread::sleep_for(1100ms -
                              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
  EXPECT_EQ(c->timeouts.load(), 1);  // the fast call's check found it finished
}

}  // namespace
