/*
 * Tests the dispatch layer: serial and concurrent queues, the shared worker pool, delayed
 * submission and cancellation, semaphores, groups, timer sources and the main queue. Most tests
 * submit blocks, wait on a semaphore or group with a timeout, then check order or timing. An empty
 * sync on a serial queue serves as a drain, since it runs only after every block queued before it.
 * Upper timing bounds are loose, while lower bounds check that nothing runs early.
 */
#include <ktvantor/platform/Dispatch.hpp>
#include <ktvantor/platform/RunLoop.hpp>

#include "support/MainLoopFixture.hpp"
#include "support/PoolLoad.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using ktv::DispatchGroup;
using ktv::DispatchQueue;
using ktv::DispatchSemaphore;
using ktv::DispatchTimerSource;
using ktv::DispatchWorkItem;
using ktv::QoS;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(SerialQueue, RunsAsyncBlocksOneAtATimeInOrder) {
  DispatchQueue queue("test.serial.order");
  std::vector<int> seen;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 1000; ++i) {
    queue.async([&, i] {
      // inside counts blocks running at once; a nonzero value on entry means two blocks
      // overlapped. seen has no lock, which is valid only because the queue runs one block at a
      // time.
      if (inside.fetch_add(1) != 0) overlapped = true;
      seen.push_back(i);
      inside.fetch_sub(1);
    });
  }
  // Returns only after all 1000 earlier blocks have run, so seen is complete here.
  queue.sync([] {});
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
}

TEST(SerialQueue, SyncOnFreeQueueRunsOnCallersThread) {
  DispatchQueue queue("test.serial.inline");
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  // On an idle queue, sync runs the block on the calling thread and returns its value; isCurrent
  // and current() see the queue only while the block runs.
  const int answer = queue.sync([&] {
    ranOn = std::this_thread::get_id();
    EXPECT_TRUE(queue.isCurrent());
    EXPECT_EQ(DispatchQueue::current()->label(), "test.serial.inline");
    return 42;
  });
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(ranOn, caller);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, SyncWaitsForEarlierBlocks) {
  DispatchQueue queue("test.serial.fifo");
  DispatchSemaphore gate;
  std::vector<int> order;
  queue.async([&] {
    gate.wait();
    order.push_back(1);
  });
  queue.async([&] { order.push_back(2); });
  // The gate opens 50 ms later from this thread, so the sync below has to queue behind blocks 1
  // and 2 instead of running at once.
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.signal();
  });
  queue.sync([&] { order.push_back(3); });
  queue.async([&] { order.push_back(4); });
  queue.sync([] {});
  opener.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

// The drain takes queued blocks in batches; a sync turn in the middle of one must still run
// before the blocks queued after it.
TEST(SerialQueue, BlocksQueuedAfterAWaitingSyncRunAfterIt) {
  DispatchQueue queue("test.serial.turn");
  DispatchSemaphore gate;
  DispatchSemaphore syncDone;
  std::vector<int> order;  // touched only by blocks of the queue
  queue.async([&] {
    gate.wait();
    order.push_back(1);
  });
  // The sync is issued from a pool thread so its turn waits behind the gated first block while
  // more blocks are queued.
  DispatchQueue::global().async([&] {
    queue.sync([&] { order.push_back(2); });
    syncDone.signal();
  });
  // Both pool threads are in a wait the pool knows about (the gate, the sync's turn): the turn is
  // queued behind the first block.
  while (ktv::workerPoolStats().blocked < 2) std::this_thread::sleep_for(1ms);
  for (int i = 3; i <= 6; ++i) queue.async([&, i] { order.push_back(i); });
  gate.signal();
  syncDone.wait();
  queue.sync([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// In a process that has not started a thread yet, a free queue is taken without atomic
// instructions; a thread started while it is held must still wait for its turn.
TEST(SerialQueue, AThreadStartedInsideASyncWaitsForIt) {
  DispatchQueue queue("test.serial.first-thread");
  std::vector<int> order;
  std::thread other;
  queue.sync([&] {
    order.push_back(1);
    // The sleep gives the new thread time to reach its sync while the queue is still held; it must
    // wait until this block ends, so 3 comes after 2.
    other = std::thread([&] { queue.sync([&] { order.push_back(3); }); });
    std::this_thread::sleep_for(20ms);
    order.push_back(2);
  });
  other.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueue, SyncFromManyThreadsIsMutuallyExclusive) {
  DispatchQueue queue("test.serial.exclusive");
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Four threads make 2000 calls each, every third one async; counter is a plain long, so
        // reaching 8000 shows no two blocks ran at once.
        if (i % 3 == 0) {
          queue.async([&] { ++counter; });
        } else {
          queue.sync([&] { ++counter; });
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // This sync runs after every async block queued before it, so the count is complete.
  EXPECT_EQ(queue.sync([&] { return counter; }), 8000);
}

TEST(SerialQueueDeathTest, SyncOntoOwnQueueFailsLoudly) {
  // The threadsafe style runs the death statement in a freshly executed child process, which suits
  // a process that already has pool threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        DispatchQueue queue("test.serial.reentrant");
        queue.sync([&] { queue.sync([] {}); });
      },
      "would deadlock");
}

TEST(ConcurrentQueue, RunsBlocksInParallel) {
  DispatchQueue queue("test.concurrent.parallel", DispatchQueue::Kind::concurrent);
  // Each block waits for the other: only parallel execution lets both finish.
  DispatchSemaphore a, b;
  DispatchGroup group;
  queue.async(group, [=] {
    a.signal();
    // The timeouts turn a queue that runs blocks one at a time into a failure instead of a hang.
    ASSERT_TRUE(b.wait(5.0));
  });
  queue.async(group, [=] {
    b.signal();
    ASSERT_TRUE(a.wait(5.0));
  });
  EXPECT_TRUE(group.wait(10.0));
}

TEST(ConcurrentQueue, BarrierWaitsForEarlierBlocksAndHoldsLaterOnes) {
  DispatchQueue queue("test.concurrent.barrier", DispatchQueue::Kind::concurrent);
  std::mutex mutex;
  std::vector<std::string> events;
  auto record = [&](std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  };
  DispatchGroup group;
  for (int i = 0; i < 3; ++i) {
    queue.async(group, [&] {
      std::this_thread::sleep_for(30ms);
      record("before");
    });
  }
  // The barrier is not submitted with the group, so the group is entered here and left at the end
  // of the barrier block, which makes group.wait cover it.
  group.enter();
  queue.asyncBarrier([&] {
    record("barrier-start");
    std::this_thread::sleep_for(30ms);
    record("barrier-end");
    group.leave();
  });
  for (int i = 0; i < 3; ++i) queue.async(group, [&] { record("after"); });
  ASSERT_TRUE(group.wait(10.0));
  ASSERT_EQ(events.size(), 8u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(events[i], "before");
  EXPECT_EQ(events[3], "barrier-start");
  EXPECT_EQ(events[4], "barrier-end");
  for (int i = 5; i < 8; ++i) EXPECT_EQ(events[i], "after");
  // A sync barrier sees everything before it.
  EXPECT_EQ(queue.syncBarrier([&] { return events.size(); }), 8u);
}

// Queues made per fire-and-forget call spell their label out only when it is read; readers on
// several threads all get the same text.
TEST(ConcurrentQueue, LazyLabelIsMadeOnFirstReadAndShared) {
  static std::atomic<int> made{0};
  // The label maker receives 42 and is not called until label() is first read.
  const auto queue = DispatchQueue::unorderedConcurrent(
      [](std::uint64_t n) {
        ++made;
        return "test.lazy." + std::to_string(n);
      },
      42, QoS::standard);
  EXPECT_EQ(made.load(), 0);
  std::vector<const std::string*> seen(4);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < seen.size(); ++i) readers.emplace_back([&, i] { seen[i] = &queue.label(); });
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(queue.label(), "test.lazy.42");
  // Every reader got the same string object; made may exceed one if readers raced, but only one
  // label is kept.
  for (const auto* label : seen) EXPECT_EQ(label, &queue.label());
  EXPECT_GE(made.load(), 1);
}

TEST(WorkerPool, BlockedBlocksNeverStarveThePool) {
  // 200 fire-and-forget blocks each wait until all 200 have started: only a pool that adds
  // workers for blocked ones gets there.
  constexpr int kBlocks = 200;
  std::atomic<int> started{0};
  DispatchSemaphore allStarted;
  DispatchGroup group;
  for (int i = 0; i < kBlocks; ++i) {
    // Each block gets its own concurrent queue, so only the pool's worker count limits how many
    // run at once.
    DispatchQueue("test.pool.block." + std::to_string(i), DispatchQueue::Kind::concurrent, QoS::userInitiated)
        .async(group, [&] {
          // The 200th block to start signals 200 times, releasing itself and the 199 blocks
          // already waiting.
          if (started.fetch_add(1) + 1 == kBlocks) {
            for (int k = 0; k < kBlocks; ++k) allStarted.signal();
          }
          allStarted.wait();
        });
  }
  EXPECT_TRUE(group.wait(60.0)) << "started: " << started.load();
  EXPECT_EQ(started.load(), kBlocks);
}

TEST(WorkerPool, WorkersBlockedOutsideOurWaitsAreReplacedQuickly) {
  // Every worker sleeps (the pool is not told): a new block still starts within a few ticks of the
  // pool's monitor, not after the one-second no-progress rule.
  const ktvtest::PoolLoad sleepers(1.5);
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  DispatchSemaphore ran;
  DispatchQueue("test.pool.sleepers", DispatchQueue::Kind::concurrent).async([&] { ran.signal(); });
  ASSERT_TRUE(ran.wait(5.0));
  EXPECT_LT(secondsSince(start), 0.5);
  EXPECT_GT(ktv::workerPoolStats().stalled, 0);
}

TEST(WorkerPool, SerialQueuesAndDeadlinesGetAWorkerWhileEveryWorkerComputes) {
  const ktvtest::PoolLoad computing(0.6, ktvtest::PoolLoad::Kind::compute);
  const auto start = std::chrono::steady_clock::now();
  DispatchSemaphore serialRan;
  DispatchSemaphore delayedRan;
  std::atomic<double> serialAt{0};
  std::atomic<double> delayedAt{0};
  // Under the compute load, this serial block must start within 0.5 s, and the block delayed by
  // 0.1 s within 0.6 s.
  DispatchQueue("test.pool.serial").async([&] {
    serialAt = secondsSince(start);
    serialRan.signal();
  });
  (void)DispatchQueue::global().asyncAfter(0.1, [&] {
    delayedAt = secondsSince(start);
    delayedRan.signal();
  });
  ASSERT_TRUE(serialRan.wait(5.0));
  ASSERT_TRUE(delayedRan.wait(5.0));
  EXPECT_LT(serialAt.load(), 0.5);
  EXPECT_LT(delayedAt.load(), 0.6);
}

TEST(WorkerPool, ThrowingBlockDoesNotKillItsWorker) {
  DispatchQueue queue("test.pool.throw");
  queue.async([] { throw std::runtime_error("boom"); });
  // The sync after the throwing block still runs and returns, so the queue went on after the
  // exception.
  EXPECT_EQ(queue.sync([] { return 7; }), 7);
}

TEST(DelayedSubmission, RunsAfterTheDelayAndCanBeCancelled) {
  DispatchQueue queue("test.delay");
  const auto start = std::chrono::steady_clock::now();
  DispatchSemaphore ran;
  std::atomic<double> elapsed{0};
  queue.asyncAfter(0.1, [&] {
    elapsed = secondsSince(start);
    ran.signal();
  });
  std::atomic<bool> cancelledRan{false};
  // Cancelled right after submission, this block must never run, yet its item still reports
  // isCancelled.
  auto cancelled = queue.asyncAfter(0.05, [&] { cancelledRan = true; });
  cancelled.cancel();
  ASSERT_TRUE(ran.wait(5.0));
  // At least the 0.1 s delay; the 2 s upper bound is only a loose check.
  EXPECT_GE(elapsed.load(), 0.1);
  EXPECT_LT(elapsed.load(), 2.0);
  EXPECT_FALSE(cancelledRan);
  EXPECT_TRUE(cancelled.isCancelled());
}

TEST(DelayedSubmission, CancellingReleasesTheBlockAtOnce) {
  // A delayed block whose item was cancelled (and dropped) keeps nothing alive until its deadline.
  DispatchQueue queue("test.delay.release");
  auto captured = std::make_shared<int>(1);
  const std::weak_ptr<int> watch = captured;
  {
    auto item = queue.asyncAfter(3600.0, [captured] {});
    // After this reset the block is the only owner of the int. watch expires only if cancelling
    // and dropping the item free the block long before its one-hour deadline.
    captured.reset();
    item.cancel();
  }
  EXPECT_TRUE(watch.expired());
}

TEST(DelayedSubmission, EqualDeadlinesKeepSubmissionOrder) {
  DispatchQueue queue("test.delay.order");
  std::vector<int> order;
  const auto deadline = std::chrono::steady_clock::now() + 50ms;
  // Twenty blocks share one deadline and must run in the order submitted.
  for (int i = 0; i < 20; ++i) queue.asyncAfter(deadline, DispatchWorkItem([&, i] { order.push_back(i); }));
  DispatchWorkItem last([] {});
  queue.asyncAfter(deadline + 10ms, last);
  ASSERT_TRUE(last.wait(5.0));
  queue.sync([] {});
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(Semaphore, CountsAndTimesOut) {
  DispatchSemaphore semaphore(2);
  // Starting at 2, two zero-timeout waits succeed and the third must time out after at least 0.1
  // s.
  EXPECT_TRUE(semaphore.wait(0.0));
  EXPECT_TRUE(semaphore.wait(0.0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(semaphore.wait(0.1));
  EXPECT_GE(secondsSince(start), 0.1);

  std::thread signaller([&] {
    std::this_thread::sleep_for(20ms);
    semaphore.signal();
  });
  EXPECT_TRUE(semaphore.wait(5.0));
  signaller.join();
}

TEST(Group, WaitAndNotifyAfterAllLeave) {
  DispatchGroup group;
  DispatchQueue queue("test.group", DispatchQueue::Kind::concurrent);
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) {
    queue.async(group, [&] {
      std::this_thread::sleep_for(5ms);
      ++done;
    });
  }
  DispatchSemaphore notified;
  std::atomic<int> doneAtNotify{-1};
  // The notify block may run only after all ten blocks have left, so it sees done at 10.
  group.notify(queue, [&] {
    doneAtNotify = done.load();
    notified.signal();
  });
  EXPECT_TRUE(group.wait(10.0));
  EXPECT_TRUE(notified.wait(5.0));
  EXPECT_EQ(doneAtNotify.load(), 10);
  EXPECT_FALSE([&] {
    // An enter with no leave keeps the group busy, so a short wait fails; after the leave, a
    // zero-timeout wait succeeds.
    group.enter();
    return group.wait(0.05);
  }());
  group.leave();
  EXPECT_TRUE(group.wait(0.0));
}

TEST(TimerSource, RepeatsWithoutDriftUntilCancelled) {
  DispatchQueue queue("test.timer");
  DispatchTimerSource timer(queue);
  std::mutex mutex;
  std::vector<double> firings;
  const auto start = std::chrono::steady_clock::now();
  DispatchSemaphore twenty;
  timer.setEventHandler([&] {
    std::lock_guard lock(mutex);
    firings.push_back(secondsSince(start));
    if (firings.size() == 20) twenty.signal();
  });
  // First firing after 20 ms, then every 20 ms, and nothing happens until resume.
  timer.schedule(0.02, 0.02);
  timer.resume();
  ASSERT_TRUE(twenty.wait(10.0));
  timer.cancel();
  EXPECT_TRUE(timer.isCancelled());
  std::size_t countAtCancel = 0;
  {
    std::lock_guard lock(mutex);
    countAtCancel = firings.size();
    // The 20th firing is planned at 0.4 s; repeats are planned from the planned deadline.
    EXPECT_GE(firings[19], 0.4);
    // The 0.25 s margin allows lateness of this one firing, while drift accumulated from actual
    // firing times would push it further out.
    EXPECT_LT(firings[19], 0.4 + 0.25);
  }
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mutex);
  // One firing already on its way when cancel was called may still land, hence the +1.
  EXPECT_LE(firings.size(), countAtCancel + 1);
}

TEST(TimerSource, DoesNothingUntilResumedAndStopsWhenSuspended) {
  DispatchQueue queue("test.timer.suspend");
  DispatchTimerSource timer(queue);
  std::atomic<int> fired{0};
  timer.setEventHandler([&] { ++fired; });
  timer.schedule(0.01, 0.01);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(fired.load(), 0);
  timer.resume();
  std::this_thread::sleep_for(80ms);
  timer.suspend();
  // The empty sync waits out a firing already queued, so the count taken next is final.
  queue.sync([] {});
  const int atSuspend = fired.load();
  EXPECT_GT(atSuspend, 0);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(fired.load(), atSuspend);
}

class MainQueue : public ktvtest::MainLoopFixture {};

TEST_F(MainQueue, BlocksRunOnTheMainThreadInOrder) {
  std::vector<int> order;
  std::vector<bool> ranOnMain;
  for (int i = 0; i < 50; ++i) {
    DispatchQueue::main().async([&, i] {
      order.push_back(i);
      ranOnMain.push_back(ktv::isMainThread() && std::this_thread::get_id() == mainThreadId());
    });
  }
  // order and ranOnMain are read only after onMain returns, so the test relies on it running after
  // the 50 queued blocks.
  onMain([] {});
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(order[i], i);
    EXPECT_TRUE(ranOnMain[i]);
  }
  EXPECT_FALSE(ktv::isMainThread());
}

TEST_F(MainQueue, OneShotTimersRunOnTheMainThreadUnlessCancelled) {
  DispatchSemaphore fired;
  std::atomic<bool> wasMain{false};
  std::atomic<bool> cancelledRan{false};
  // schedule returns a handle whose cancel stops a pending one-shot timer.
  auto cancelled = ktv::RunLoop::main().schedule(0.02, [&] { cancelledRan = true; });
  cancelled.cancel();
  ktv::RunLoop::main().schedule(0.05, [&] {
    wasMain = ktv::isMainThread();
    fired.signal();
  });
  ASSERT_TRUE(fired.wait(5.0));
  EXPECT_TRUE(wasMain);
  EXPECT_FALSE(cancelledRan);
}

TEST_F(MainQueue, SyncFromAWorkerReturnsTheValue) {
  DispatchQueue worker("test.main.worker");
  // Two hops: the block runs on the worker queue and syncs onto the main queue from there; 5 comes
  // back only if the inner block ran on the main thread.
  const int value =
      worker.sync([] { return DispatchQueue::main().sync([] { return ktv::isMainThread() ? 5 : 0; }); });
  EXPECT_EQ(value, 5);
}

TEST(MainDispatcher, ToolkitPosterReceivesMainQueueBlocks) {
  std::mutex mutex;
  std::vector<ktv::Block> posted;
  const auto toolkitThread = std::this_thread::get_id();
  // The test's own thread is registered as the toolkit thread, so blocks it runs count as
  // main-thread work, and main-queue blocks are handed to this poster.
  ktv::setMainDispatcher(
      [&](ktv::Block block) {
        std::lock_guard lock(mutex);
        posted.push_back(std::move(block));
      },
      toolkitThread);
  bool ran = false;
  DispatchQueue::main().async([&] { ran = ktv::isMainThread(); });
  std::vector<ktv::Block> toRun;
  {
    std::lock_guard lock(mutex);
    // Blocks are taken out under the lock and run after it is released, so a block that posts
    // again cannot deadlock on the poster's lock.
    toRun.swap(posted);
  }
  for (auto& block : toRun) block();  // the toolkit runs what it was handed, on its thread
  ktv::setMainDispatcher(nullptr);
  EXPECT_TRUE(ran);
}

}  // namespace
