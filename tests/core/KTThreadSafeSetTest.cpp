/*
 * Tests for KTThreadSafeSet and KTConcurrentArray. Writes to the set return before they run on the
 * set's own queue, but they run in call order and each one calls the did-set callback. Writes
 * still pending when the set is destroyed never run. KTConcurrentArray writes are seen by later
 * reads on the same thread, and out-of-range indices are ignored or read as nullopt.
 */
#include "ktvantor/core/KTConcurrentArray.hpp"
#include "ktvantor/core/KTThreadSafeSet.hpp"

#include "core/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using ktvtest::waitUntil;

TEST(KTThreadSafeSet, WritesReturnFirstButKeepTheirOrder) {
  auto s = ktv::KTThreadSafeSet<int>::create();
  std::atomic<int> calls{0};
  std::atomic<bool> onOwnQueue{true};
  s->setDidSetCallback([&] {
    auto current = ktv::DispatchQueue::current();
    // Checks by label prefix that every callback runs on the set's own queue.
    onOwnQueue = onOwnQueue && current && current->label().starts_with("works.tarvo.ktthreadsafeset.");
    ++calls;
  });
  EXPECT_TRUE(s->isEmpty());
  s->insert(1);
  s->insert(1);  // already there: still notifies
  s->insert(2);
  s->remove(1);
  // These reads see all four earlier writes even though each write returned before it ran.
  EXPECT_FALSE(s->contains(1));
  EXPECT_TRUE(s->contains(2));
  EXPECT_EQ(s->count(), 1U);
  // Four writes gave four callbacks.
  EXPECT_EQ(calls.load(), 4);
  EXPECT_TRUE(onOwnQueue);
}

TEST(KTThreadSafeSet, PendingWritesDoNothingOnceTheSetIsGone) {
  auto s = ktv::KTThreadSafeSet<int>::create();
  ktv::DispatchSemaphore entered(0);
  ktv::DispatchSemaphore gate(0);
  std::atomic<int> calls{0};
  s->setDidSetCallback([&] {
    // The first callback signals that it started and then blocks on `gate`, holding up the set's
    // queue.
    if (++calls == 1) {
      entered.signal();
      gate.wait();
    }
  });
  s->insert(1);
  ASSERT_TRUE(entered.wait(5.0));
  s->insert(2);  // queued behind the blocked callback
  std::weak_ptr<ktv::KTThreadSafeSet<int>> weak = s;
  // The last strong reference is dropped while insert(2) is still waiting in the queue.
  s.reset();
  gate.signal();
  // The weak pointer expires once the queue lets go of the set; the short sleep after it leaves
  // time for a second callback, which must not come.
  ASSERT_TRUE(waitUntil([&] { return weak.expired(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 1);
}

TEST(KTConcurrentArray, WritesAreVisibleToLaterReadsOfTheSameThread) {
  auto a = ktv::KTConcurrentArray<int>::create({1});
  a->append(2);
  a->append(3);
  EXPECT_EQ(a->count(), 3U);
  a->set(0, 9);
  EXPECT_EQ((*a)[0], 9);
  a->removeAt(1);
  // After removing index 1 the list is {9, 3}.
  EXPECT_EQ(a->first(), 9);
  EXPECT_EQ(a->get(1), 3);
  EXPECT_EQ(a->get(2), std::nullopt);
  EXPECT_EQ(a->get(-1), std::nullopt);
  a->removeAt(5);  // out of range: nothing
  a->set(7, 1);    // out of range: nothing
  EXPECT_EQ(a->count(), 2U);
  EXPECT_EQ(ktv::KTConcurrentArray<int>::create()->first(), std::nullopt);
}

TEST(KTConcurrentArray, ParallelReadersAndWriters) {
  auto a = ktv::KTConcurrentArray<int>::create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each append 500 times while reading, 2000 elements in total.
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        a->append(i);
        (void)a->count();
        (void)a->first();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(a->count(), 2000U);
}

}  // namespace
