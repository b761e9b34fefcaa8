/*
 * Tests for KTQueueTask, which runs tasks keyed by id on other threads and joins a repeated id to
 * the run already under way, and for KTSerialQueueTask, which runs tasks one after another, each
 * followed by its completion, and holds them back while deactivated. Results are polled with
 * waitUntil rather than fixed sleeps.
 */
#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/tasks/KTQueueTask.hpp"

#include "core/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace {

using ktvtest::waitUntil;

TEST(KTQueueTask, SameIdRunsOnceAndEveryCompletionIsCalled) {
  ktv::KTQueueTask queue;
  ktv::DispatchSemaphore gate(0);
  std::atomic<int> runs{0};
  std::atomic<int> completions{0};
  queue.addTask(
      "job",
      [&] {
        ++runs;
        // The gate keeps the first run open, so the second addTask with the same id arrives while
        // it is still in progress.
        gate.wait();
      },
      [&] { ++completions; });
  queue.addTask(
      "job", [&] { ++runs; }, [&] { ++completions; });
  // The second add joined the running job instead of adding an entry, so only one task is counted.
  EXPECT_EQ(queue.count(), 1U);
  gate.signal();
  // Both completions are expected even though runs stays at 1.
  ASSERT_TRUE(waitUntil([&] { return completions.load() == 2; }));
  EXPECT_EQ(queue.status("job"), ktv::KTTaskStatus::finished);

  // A finished id calls the new completion at once, on the caller's thread, without running again.
  std::thread::id thread;
  queue.addTask(
      "job", [&] { ++runs; }, [&] { thread = std::this_thread::get_id(); });
  EXPECT_EQ(thread, std::this_thread::get_id());
  EXPECT_EQ(runs.load(), 1);
  // An id that was never added has no status at all, not a default one.
  EXPECT_EQ(queue.status("other"), std::nullopt);
}

TEST(KTQueueTask, DifferentIdsRunInParallel) {
  ktv::KTQueueTask queue;
  std::atomic<int> entered{0};
  std::atomic<int> sawBoth{0};
  for (const char* id : {"a", "b"}) {
    queue.addTask(id, [&] {
      ++entered;
      // Each task waits up to 3 s for the other to enter; a task sees 2 only if both ran at the
      // same time.
      if (waitUntil([&] { return entered.load() == 2; }, 3.0)) ++sawBoth;
    });
  }
  EXPECT_TRUE(waitUntil([&] { return sawBoth.load() == 2; }));
}

TEST(KTSerialQueueTask, RunsOneAtATimeInOrderWithCompletions) {
  ktv::KTSerialQueueTask serial;
  // The label must be this fixed prefix followed by at least one more character.
  EXPECT_TRUE(std::regex_match(serial.label(), std::regex(R"(works\.tarvo\.ktserialqueuetask\..+)")));
  std::mutex mutex;
  std::vector<std::string> steps;
  auto record = [&](std::string s) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(s));
  };
  for (int i = 0; i < 3; ++i) {
    serial.add(
        std::nullopt,
        [&, i] {
          record("task" + std::to_string(i));
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        },
        [&, i] { record("done" + std::to_string(i)); });
  }
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return steps.size() == 6;
  }));
  std::lock_guard lock(mutex);
  // Each done entry comes right after its own task and before the next task starts.
  EXPECT_EQ(steps, (std::vector<std::string>{"task0", "done0", "task1", "done1", "task2", "done2"}));
}

TEST(KTSerialQueueTask, DeactivateHoldsBackAndActivateResumes) {
  ktv::KTSerialQueueTask serial;
  serial.deactivate();
  EXPECT_FALSE(serial.active());
  std::atomic<int> ran{0};
  serial.add("a", [&] { ++ran; });
  serial.add("b", [&] { ++ran; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ran.load(), 0);
  // Held tasks count as active while deactivated, and the count drops to zero once they have run.
  EXPECT_EQ(serial.activeCount(), 2);
  serial.activate();
  ASSERT_TRUE(waitUntil([&] { return ran.load() == 2; }));
  EXPECT_EQ(serial.activeCount(), 0);
}

}  // namespace
