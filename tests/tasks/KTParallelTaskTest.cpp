#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/tasks/KTParallelTask.hpp"

#include "core/WaitUntil.hpp"
#include "support/PrintCapture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using ktvtest::waitUntil;

// At most maxTask run at once, tasks start in insertion order, and the completion comes exactly
// once, after the last task has finished.
TEST(KTParallelTask, BoundedParallelismAndOneCompletionAfterTheLastTask) {
  ktvtest::PrintCapture quiet;  // the "currentActiveTasks" lines
  ktv::KTParallelTask parallel("bounded", 2);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  std::mutex mutex;
  std::vector<int> startOrder;
  for (int i = 0; i < 5; ++i) {
    parallel.add([&, i] {
      {
        std::lock_guard lock(mutex);
        startOrder.push_back(i);
      }
      const int n = ++running;
      int seen = most.load();
      while (n > seen && !most.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 150 : 20));  // task 0 ends last
      --running;
      ++finished;
    });
  }
  EXPECT_EQ(parallel.pendingCount(), 5U);
  std::atomic<int> completions{0};
  std::atomic<int> finishedAtCompletion{-1};
  parallel.perform([&] {
    finishedAtCompletion = finished.load();
    ++completions;
  });
  ASSERT_TRUE(waitUntil([&] { return completions.load() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(completions.load(), 1);
  EXPECT_EQ(finishedAtCompletion.load(), 5);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(parallel.currentActiveTasks(), 0);
  std::lock_guard lock(mutex);
  ASSERT_EQ(startOrder.size(), 5U);
  // The first two submitted are the first two started (in either order: they run in parallel).
  EXPECT_EQ(std::min(startOrder[0], startOrder[1]), 0);
  EXPECT_EQ(std::max(startOrder[0], startOrder[1]), 1);
}

TEST(KTParallelTask, EmptyListCompletesAtOnceOnTheCaller) {
  ktv::KTParallelTask parallel("empty", 3);
  std::thread::id thread;
  parallel.perform([&] { thread = std::this_thread::get_id(); });
  EXPECT_EQ(thread, std::this_thread::get_id());
}

// Tasks added by running tasks join the same run; maxTask below 1 still runs tasks.
TEST(KTParallelTask, TasksAddedWhileRunningJoinTheRun) {
  ktvtest::PrintCapture quiet;  // the "currentActiveTasks" lines
  ktv::KTParallelTask parallel("joining", 0);
  EXPECT_EQ(parallel.maxTask(), 1);
  std::atomic<int> ran{0};
  std::atomic<int> completions{0};
  parallel.add([&] {
    ++ran;
    parallel.add([&] { ++ran; });
  });
  parallel.perform([&] {
    EXPECT_EQ(ran.load(), 2);
    ++completions;
  });
  ASSERT_TRUE(waitUntil([&] { return completions.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(completions.load(), 1);
}

TEST(KTParallelize, RunsAllInParallelAndReturnsWhenAllHaveFinished) {
  std::atomic<int> entered{0};
  std::atomic<int> together{0};
  std::atomic<int> finished{0};
  ktv::DispatchSemaphore allIn(0);
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&] {
      if (++entered == 4) {
        for (int k = 0; k < 4; ++k) allIn.signal();
      }
      if (allIn.wait(3.0)) ++together;  // only when all four were running at once
      ++finished;
    });
  }
  tasks.emplace_back([] { throw std::runtime_error("counted all the same"); });
  ktv::KTParallelize::perform(tasks);
  EXPECT_EQ(finished.load(), 4);
  EXPECT_EQ(together.load(), 4);
  ktv::KTParallelize::perform({});
}

}  // namespace
