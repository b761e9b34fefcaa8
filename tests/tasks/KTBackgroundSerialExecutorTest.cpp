/*
 * Tests the serial executor and the fork counters. Tasks run in submission order on one worker
 * thread, the destructor drains and joins, flush runs queued work on the caller, and a task may
 * delete its own executor. The Fork and MultiFork tests drive start, end and the joins from the
 * test thread.
 */
#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/tasks/Fork.hpp"
#include "ktvantor/tasks/KTBackgroundSerialExecutor.hpp"

#include "core/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

using ktvtest::secondsSince;
using ktvtest::waitUntil;
using Clock = std::chrono::steady_clock;

TEST(KTBackgroundSerialExecutor, RunsInOrderOnOneThreadAndDrainsOnDestruction) {
  std::vector<int> order;  // touched only by the worker, then read after the join
  std::set<std::thread::id> threads;
  {
    ktv::KTBackgroundSerialExecutor executor;
    for (int i = 0; i < 50; ++i) {
      // The worker is the only writer, and the end of the scope destroys the executor before the
      // vectors are read.
      executor.execute([&, i] {
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
      });
    }
  }
  ASSERT_EQ(order.size(), 50U);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1U);
  // The single worker is never the test thread.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0U);
}

TEST(KTBackgroundSerialExecutor, FlushRunsPendingTasksOnTheCaller) {
  ktv::DispatchSemaphore entered(0);
  ktv::DispatchSemaphore gate(0);
  ktv::KTBackgroundSerialExecutor executor;  // destroyed first: joins the worker
  executor.execute([entered, gate] {
    entered.signal();
    gate.wait();
  });
  ASSERT_TRUE(entered.wait(5.0));  // the worker is busy
  std::thread::id ranOn;
  // This task is queued behind the blocked one, so only flush can run it before the gate opens.
  executor.execute([&] { ranOn = std::this_thread::get_id(); });
  executor.flush();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  // Unblocks the worker so that the executor's destructor can join it.
  gate.signal();
}

TEST(KTBackgroundSerialExecutor, ATaskMayDestroyItsExecutor) {
  auto executor = std::make_unique<ktv::KTBackgroundSerialExecutor>();
  std::atomic<bool> destroyed{false};
  // Ownership passes to the task, so the unique_ptr must not delete the executor as well.
  auto* raw = executor.release();
  raw->execute([raw, &destroyed] {
    delete raw;
    destroyed = true;
  });
  EXPECT_TRUE(waitUntil([&] { return destroyed.load(); }));
}

TEST(Fork, JoinWaitsForEnd) {
  ktv::Fork fork;
  fork.join();  // not started: returns at once
  fork.start();
  std::atomic<bool> ended{false};
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = true;
    fork.end();
  });
  fork.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(fork.done());
  EXPECT_FALSE(fork.started());
  worker.join();

  fork.start();
  const auto start = Clock::now();
  EXPECT_FALSE(fork.timeoutJoin(0.1));
  // Allows 0.01 s below the 0.1 s timeout.
  EXPECT_GE(secondsSince(start), 0.09);
  fork.end();
  EXPECT_TRUE(fork.timeoutJoin(1.0));
}

TEST(Fork, EndBeforeStartIsReportedAndHarmless) {
  ktv::Fork fork;
  fork.end();
  EXPECT_TRUE(fork.done());
  fork.join();
}

TEST(MultiFork, CountsThreadsAndJoinDoesNotWait) {
  ktv::MultiFork multi;
  multi.startThread();
  multi.startThread();
  multi.end();
  EXPECT_EQ(multi.activeThreads(), 1);
  // Joining resets the count to zero without waiting for the thread that is still counted.
  multi.join();
  EXPECT_EQ(multi.activeThreads(), 0);
  multi.end();  // never below zero
  EXPECT_EQ(multi.activeThreads(), 0);
}

}  // namespace
