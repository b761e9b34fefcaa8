/*
 * Tests for KTThreadedTask, one closure run on another thread under a timeout that marks it timed
 * out and grows its limit, and for KTThreadedTaskManager, which runs a list of such tasks in a
 * fixed number of slots, retries timed-out ones and reports progress through a callback.
 * PrintCapture gathers printed lines so tests can check messages, and Concurrency tracks how many
 * closures overlap.
 */
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/tasks/KTThreadedTask.hpp"

#include "core/WaitUntil.hpp"
#include "support/PrintCapture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ktvtest::secondsSince;
using ktvtest::waitUntil;
using Status = ktv::KTThreadedTask::Status;
using Clock = std::chrono::steady_clock;

// True when `line` was printed while `capture` lived.
bool printed(ktvtest::PrintCapture& capture, const std::string& line) {
  // Copies the captured lines once, then searches the copy.
  const auto lines = capture.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Counts how many tasks run at once and the most ever seen.
struct Concurrency {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  // The compare-exchange loop raises most to n unless another thread already stored more; a failed
  // exchange reloads seen, so the loop ends once most is at least n.
  void enter() {
    const int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
  }
  void leave() { --now; }
};

TEST(KTThreadedTask, CompletesAndCallsBackOnce) {
  ktvtest::PrintCapture capture;
  ktv::KTThreadedTask task(2.0, [] {});
  // A new task stays waiting until perform is called.
  EXPECT_EQ(task.status(), Status::waiting);
  std::atomic<int> callbacks{0};
  task.perform([&] { ++callbacks; });
  ASSERT_TRUE(waitUntil([&] { return callbacks.load() == 1; }));
  EXPECT_EQ(task.status(), Status::done);
  // perform is expected to print the line "perform".
  EXPECT_TRUE(printed(capture, "perform"));

  // A try that completed in time drops its timeout check, and with it what the callback holds,
  // long before the timeout would have passed.
  ktv::KTThreadedTask hourLong(3600.0, [] {});
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  hourLong.perform([held] {});
  held.reset();
  // watch expires only when every copy of held is gone, including the one inside the callback kept
  // by the timeout check.
  EXPECT_TRUE(waitUntil([&] { return watch.expired(); }));
}

// A task that overruns is marked timeout, its timeout grows by 1%, and its late completion marks
// it done without calling back a second time.
TEST(KTThreadedTask, TimeoutGrowsByOnePercentAndLateCompletionDoesNotCallBackAgain) {
  ktvtest::PrintCapture capture;
  ktv::DispatchSemaphore release(0);
  ktv::KTThreadedTask task(0.2, [release] { release.wait(); });
  std::atomic<int> callbacks{0};
  const auto start = Clock::now();
  task.perform([&] { ++callbacks; });
  // Status is executing right after perform returns, so the closure runs off the caller's thread.
  EXPECT_EQ(task.status(), Status::executing);
  ASSERT_TRUE(waitUntil([&] { return callbacks.load() == 1; }));
  // The callback comes from the timeout, at least 0.18 s in, the 0.2 s limit less slack.
  EXPECT_GE(secondsSince(start), 0.18);
  EXPECT_EQ(task.status(), Status::timeout);
  // 0.2 grown by 1% gives 0.202.
  EXPECT_DOUBLE_EQ(task.timeout(), 0.2 * 1.01);
  EXPECT_TRUE(printed(capture, "Timeout: 0.2"));
  release.signal();
  // Finishing late moves the status from timeout to done; the sleep that follows gives a second
  // callback time to show.
  ASSERT_TRUE(waitUntil([&] { return task.status() == Status::done; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(callbacks.load(), 1);
}

TEST(KTThreadedTaskManager, StartWithNoTasksReturnsAtOnce) {
  ktv::KTThreadedTaskManager manager(4);
  const auto start = Clock::now();
  manager.start();
  EXPECT_LT(secondsSince(start), 0.5);
  EXPECT_TRUE(manager.isDone());
  // With no tasks at all, the fraction done is 1.0.
  EXPECT_DOUBLE_EQ(manager.precentageDone(), 1.0);
}

TEST(KTThreadedTaskManager, StartRunsEveryTaskWithinTheSlotLimit) {
  ktvtest::PrintCapture capture;
  std::mutex mutex;
  std::vector<std::string> progress;
  // Each report is stored as status, the first four characters of the fraction, and total, e.g.
  // "|1.00|6" for the last.
  ktv::KTThreadedTaskManager manager(2, [&](const std::string& status, double fraction, int total) {
    std::lock_guard lock(mutex);
    progress.push_back(status + "|" + std::to_string(fraction).substr(0, 4) + "|" + std::to_string(total));
  });
  Concurrency concurrency;
  for (int i = 0; i < 6; ++i) {
    manager.add(5.0, [&] {
      concurrency.enter();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      concurrency.leave();
    });
  }
  EXPECT_EQ(manager.waitingCount(), 6);
  // Before start, the first task to do is the first one added.
  EXPECT_EQ(manager.getFirstTaskToDo(), manager.tasks().front());
  manager.start();
  // start blocks until all six are done, so the count is complete as soon as it returns.
  EXPECT_EQ(manager.doneCount(), 6);
  EXPECT_LE(concurrency.most.load(), 2);
  EXPECT_TRUE(waitUntil([&] { return manager.currentInvolvedThreadCount() == 0; }));
  std::lock_guard lock(mutex);
  ASSERT_EQ(progress.size(), 6U);
  EXPECT_EQ(progress.back(), "|1.00|6");
}

// A task that times out frees its slot once, is retried after the waiting tasks, and the slot
// count stays within [0, threadsN] throughout.
TEST(KTThreadedTaskManager, TimedOutTasksAreRetriedAndSlotsAreFreedOnce) {
  ktvtest::PrintCapture capture;
  ktv::KTThreadedTaskManager manager(2);
  std::atomic<int> slowRuns{0};
  // Limit 0.15 s but a 400 ms sleep on the first run only, so the first try times out and the
  // retry finishes quickly.
  manager.add(0.15, [&] {
    if (++slowRuns == 1) std::this_thread::sleep_for(std::chrono::milliseconds(400));  // overruns once
  });
  for (int i = 0; i < 3; ++i)
    manager.add(5.0, [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  std::atomic<bool> stop{false};
  std::atomic<int> lowest{0};
  std::atomic<int> highest{0};
  // Samples the slot count every millisecond to catch it going below zero or above 2, which would
  // mean a slot freed twice.
  std::thread watcher([&] {
    while (!stop) {
      const int n = manager.currentInvolvedThreadCount();
      lowest = std::min(lowest.load(), n);
      highest = std::max(highest.load(), n);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  manager.start();
  // Also covers the late end of the first try, after its slot was already freed by the timeout.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the first try end late
  stop = true;
  watcher.join();
  EXPECT_TRUE(manager.isDone());
  EXPECT_GE(slowRuns.load(), 2);
  EXPECT_GE(lowest.load(), 0);
  EXPECT_LE(highest.load(), 2);
  EXPECT_EQ(manager.currentInvolvedThreadCount(), 0);
  // The retried task's timeout grew above its starting 0.15.
  EXPECT_GT(manager.tasks().front().timeout(), 0.15);
}

TEST(KTThreadedTaskManager, GetFirstTaskToDoPrefersWaitingThenTimedOut) {
  ktv::KTThreadedTaskManager manager(1);
  manager.add(1.0, [] {});
  manager.add(1.0, [] {});
  auto tasks = manager.tasks();
  // Statuses set through the vector from tasks() are expected to be seen by the manager.
  tasks[0].setStatus(Status::timeout);
  // A waiting task comes before a timed-out one.
  EXPECT_EQ(manager.getFirstTaskToDo(), tasks[1]);
  tasks[1].setStatus(Status::executing);
  // With task 1 executing, the timed-out task 0 is next.
  EXPECT_EQ(manager.getFirstTaskToDo(), tasks[0]);
  tasks[0].setStatus(Status::done);
  // No waiting or timed-out task is left, so nothing is returned.
  EXPECT_FALSE(manager.getFirstTaskToDo());
  EXPECT_EQ(manager.executingCount(), 1);
  EXPECT_EQ(manager.doneCount(), 1);
  // One task done out of two gives 0.5.
  EXPECT_DOUBLE_EQ(manager.precentageDone(), 0.5);
}

TEST(KTThreadedTaskManager, StartAsyncReportsProgressAndCompletes) {
  ktvtest::PrintCapture capture;
  std::mutex mutex;
  std::vector<std::string> statuses;
  ktv::KTThreadedTaskManager manager(3, [&](const std::string& status, double, int) {
    std::lock_guard lock(mutex);
    statuses.push_back(status);
  });
  for (int i = 0; i < 3; ++i) manager.add(5.0, [] {});
  std::atomic<int> completions{0};
  const auto start = Clock::now();
  manager.startAsync([&] { ++completions; });
  ASSERT_TRUE(waitUntil([&] { return completions.load() == 1; }));
  EXPECT_GE(secondsSince(start), 0.9);  // first tick starts the tasks, a later one completes
  // A second completion would show up within this sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(completions.load(), 1);
  std::lock_guard lock(mutex);
  ASSERT_EQ(statuses.size(), 3U);
  for (const auto& s : statuses) {
    EXPECT_TRUE(s.starts_with("W: 0, D: ")) << s;
    EXPECT_TRUE(s.ends_with(" on 3")) << s;
  }
  // At least one report must show all three done.
  EXPECT_TRUE(std::find(statuses.begin(), statuses.end(), "W: 0, D: 3 T: 0 X: 0 on 3") != statuses.end());
}

}  // namespace
