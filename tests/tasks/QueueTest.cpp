/*
 * Checks the dispatch wrappers. Queue is tested for labels, quality of service, execution on a
 * fresh queue, delayed execution and blocking waits. KTQueue is tested as a serial queue: order,
 * busy flags, nested sync and blocks that outlive the object. KTAsync is tested for perform, which
 * returns a future, and for its blocking sync. Results that cross threads go through atomics or
 * mutex-guarded containers and are awaited with waitUntil, except where a KTQueue itself
 * serializes access.
 */
#include "ktvantor/tasks/KTAsync.hpp"
#include "ktvantor/tasks/KTQueue.hpp"
#include "ktvantor/tasks/Queue.hpp"

#include "core/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using ktvtest::secondsSince;
using ktvtest::waitUntil;
using Clock = std::chrono::steady_clock;

// With both flags false the label is kept as given and the queue is concurrent with background
// QoS. With both true, a numeric suffix makes same-named queues distinct and the QoS is
// userInitiated.
TEST(Queue, LabelsAndQualityOfService) {
  ktv::Queue plain("my.queue", false, false);
  EXPECT_EQ(plain.label(), "my.queue");
  EXPECT_EQ(plain.queue().qos(), ktv::QoS::background);
  EXPECT_EQ(plain.queue().kind(), ktv::DispatchQueue::Kind::concurrent);
  ktv::Queue a("my.queue", true, true);
  ktv::Queue b("my.queue", true, true);
  EXPECT_TRUE(std::regex_match(a.label(), std::regex(R"(my\.queue\.\d+)"))) << a.label();
  EXPECT_NE(a.label(), b.label());
  EXPECT_EQ(a.queue().qos(), ktv::QoS::userInitiated);
}

// Each execute runs on its own fresh queue labelled "works.tarvo.queue.<0..10^15)".
TEST(Queue, ExecuteRunsEachBlockOnAFreshQueue) {
  std::mutex mutex;
  std::set<std::string> labels;
  std::vector<ktv::QoS> qos;
  for (int i = 0; i < 10; ++i) {
    // i % 2 alternates the flag, giving the five userInitiated and five background queues counted
    // at the end.
    ktv::Queue::execute(i % 2 == 0, [&] {
      auto current = ktv::DispatchQueue::current();
      std::lock_guard lock(mutex);
      // Running off any queue inserts an empty label, which then fails the label pattern.
      labels.insert(current ? current->label() : "");
      if (current) qos.push_back(current->qos());
    });
  }
  // Waits on qos, which gets one entry per block, because the labels set would stay below 10 if
  // any labels repeated. The set's size then proves that every label is distinct.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return qos.size() == 10;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(labels.size(), 10U);
  for (const auto& label : labels) {
    EXPECT_TRUE(std::regex_match(label, std::regex(R"(works\.tarvo\.queue\.\d{1,15})"))) << label;
  }
  EXPECT_EQ(std::count(qos.begin(), qos.end(), ktv::QoS::userInitiated), 5);
  EXPECT_EQ(std::count(qos.begin(), qos.end(), ktv::QoS::background), 5);
}

// Each block waits up to 3 s for the other to enter. Both waits succeed only if the two blocks run
// at the same time; run one after the other, the first would time out and overlapped would stop at
// 1.
TEST(Queue, ExecuteBlocksRunInParallelAndNeverOnTheCaller) {
  std::atomic<int> entered{0};
  std::atomic<int> overlapped{0};
  std::atomic<bool> onCaller{false};
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 2; ++i) {
    ktv::Queue::execute(true, [&] {
      onCaller = onCaller || std::this_thread::get_id() == caller;
      ++entered;
      if (waitUntil([&] { return entered.load() == 2; }, 3.0)) ++overlapped;
    });
  }
  EXPECT_TRUE(waitUntil([&] { return overlapped.load() == 2; }));
  EXPECT_FALSE(onCaller);
}

TEST(Queue, DelayedExecutionAndDelayedAsync) {
  const auto start = Clock::now();
  // -1 marks a block that has not run yet, since every real elapsed time is at least 0.
  std::atomic<double> ranAfter{-1};
  ktv::Queue::execute(0.15, true, [&] { ranAfter = secondsSince(start); });
  ktv::Queue queue("delayed", true, true);
  std::atomic<double> asyncAfter{-1};
  queue.async(0.1, [&] { asyncAfter = secondsSince(start); });
  ASSERT_TRUE(waitUntil([&] { return ranAfter.load() >= 0 && asyncAfter.load() >= 0; }));
  // Lower bounds sit 10 ms under the 0.15 s and 0.1 s delays to allow for clock rounding.
  EXPECT_GE(ranAfter.load(), 0.14);
  EXPECT_GE(asyncAfter.load(), 0.09);
  EXPECT_LT(ranAfter.load(), 2.0);
}

// Queue::wait takes a function that returns a std::future and blocks the caller until the value is
// ready.
TEST(Queue, WaitReturnsTheValueOfTheAsynchronousFunction) {
  const int value = ktv::Queue::wait([] {
    return std::async(std::launch::async, [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return 7;
    });
  });
  EXPECT_EQ(value, 7);
  ktv::Queue queue("sync", true, false);
  // sync hands back the block's return value.
  EXPECT_EQ(queue.sync([] { return std::string("x"); }), "x");
}

// The label holds the given name plus a numeric suffix. Passing true gives userInteractive QoS;
// the default gives background.
TEST(KTQueue, RunsBlocksInOrderOneAtATime) {
  ktv::KTQueue queue("order", true);
  EXPECT_TRUE(std::regex_match(queue.label(), std::regex(R"(works\.tarvo\.ktqueue\.order\.\d+)")))
      << queue.label();
  EXPECT_EQ(queue.queue().qos(), ktv::QoS::userInteractive);
  EXPECT_EQ(ktv::KTQueue("slow").queue().qos(), ktv::QoS::background);
  std::vector<int> order;  // plain: the queue is its only guard
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 100; ++i) {
    queue.async([&, i] {
      // running above 1 would mean two blocks ran at once.
      overlapped = overlapped || ++running > 1;
      order.push_back(i);
      --running;
    });
  }
  // This sync runs after every earlier async, so it sees all 100 entries, and reading order
  // afterwards needs no lock.
  const auto size = queue.sync([&] { return order.size(); });  // after every earlier block
  EXPECT_EQ(size, 100U);
  EXPECT_FALSE(overlapped);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// entered shows that the block has started and gate holds it there, so the busy flags are read
// while exactly one block runs.
TEST(KTQueue, SyncLockedAndInQueueCountWhileABlockRuns) {
  ktv::KTQueue queue("flags");
  ktv::DispatchSemaphore entered(0);
  ktv::DispatchSemaphore gate(0);
  queue.async([&] {
    entered.signal();
    gate.wait();
  });
  ASSERT_TRUE(entered.wait(5.0));
  EXPECT_TRUE(queue.syncLocked());
  EXPECT_EQ(queue.inQueueCount(), 1);
  gate.signal();
  queue.sync([] {});
  // Polled rather than checked once, so a count that drops just after the sync returns still
  // passes.
  EXPECT_TRUE(waitUntil([&] { return queue.inQueueCount() == 0; }));
  EXPECT_FALSE(queue.syncLocked());
}

// A block that syncs onto its own queue runs the inner function inline instead of deadlocking;
// an async from inside is queued after it.
TEST(KTQueue, SubmissionsFromInsideItsOwnBlocks) {
  ktv::KTQueue queue("reentrant");
  std::vector<std::string> steps;
  // The outer block runs on the queue, so steps is only touched there or after the draining sync
  // below.
  queue.sync([&] {
    steps.push_back("outer");
    queue.sync([&] { steps.push_back("inner sync"); });
    queue.async([&] { steps.push_back("inner async"); });
    steps.push_back("outer end");
  });
  // Drains the inner async, which was queued behind the outer block.
  queue.sync([] {});
  EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner sync", "outer end", "inner async"}));
}

// The blocks' bookkeeping outlives the KTQueue object: queued blocks still run, in order.
TEST(KTQueue, QueuedBlocksRunAfterTheQueueObjectIsGone) {
  ktv::DispatchSemaphore gate(0);
  std::atomic<int> ran{0};
  std::atomic<bool> inOrder{true};
  {
    ktv::KTQueue queue("gone");
    // The first block is held on gate, so all ten counting blocks are still queued when the
    // KTQueue goes out of scope.
    queue.async([gate] { gate.wait(); });
    for (int i = 0; i < 10; ++i) {
      // ran++ == i holds only if each block runs in submission order.
      queue.async([&, i] { inOrder = inOrder && ran++ == i; });
    }
  }
  gate.signal();
  EXPECT_TRUE(waitUntil([&] { return ran.load() == 10; }));
  EXPECT_TRUE(inOrder);
}

TEST(KTAsync, PerformRunsOffTheCallerAndDeliversResultOrException) {
  const auto caller = std::this_thread::get_id();
  auto future = ktv::KTAsync::perform([caller] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // true only when the function ran on a thread other than the caller's.
    return std::this_thread::get_id() != caller;
  });
  EXPECT_TRUE(future.get());
  // An exception thrown in the function is rethrown by get() on the future.
  auto failing = ktv::KTAsync::perform([]() -> int { throw std::runtime_error("no"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  std::atomic<bool> ran{false};
  // A function returning void still yields a future whose get() waits for it.
  ktv::KTAsync::perform([&] { ran = true; }).get();
  EXPECT_TRUE(ran);
}

TEST(KTAsync, SyncBlocksUntilTheAsynchronousFunctionHasFinished) {
  const auto start = Clock::now();
  // sync takes a function returning a future and blocks for its value, so the 50 ms sleep must
  // have passed before it returns.
  const auto text = ktv::KTAsync::sync([] {
    return ktv::KTAsync::perform([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return std::string("done");
    });
  });
  EXPECT_EQ(text, "done");
  EXPECT_GE(secondsSince(start), 0.045);
  // An exception in the asynchronous function comes out of sync itself.
  EXPECT_THROW(ktv::KTAsync::sync([] { return ktv::KTAsync::perform([] { throw std::logic_error("x"); }); }),
               std::logic_error);
}

}  // namespace
