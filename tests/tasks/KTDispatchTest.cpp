/*
 * Tests the keyed notification hub. Observers are stored per notification name and observer key.
 * notify delivers later and off the caller, and a burst within a tenth of a second collapses into
 * one delivery per observer. Callbacks may re-enter the hub.
 */
#include "ktvantor/tasks/KTDispatch.hpp"

#include "core/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using ktvtest::waitUntil;

TEST(KTDispatch, NotificationsWithinATenthOfASecondDeliverOnce) {
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  std::atomic<bool> onCaller{false};
  const auto caller = std::this_thread::get_id();
  ktv::KTDispatch::observe("test.coalesce", "a", [&] {
    // Stays true once any delivery has run on the test thread.
    onCaller = onCaller || std::this_thread::get_id() == caller;
    ++first;
  });
  ktv::KTDispatch::observe("test.coalesce", "b", [&] { ++second; });
  for (int i = 0; i < 10; ++i) ktv::KTDispatch::notify("test.coalesce");
  EXPECT_EQ(first.load(), 0);  // never delivered on the caller, never at once
  ASSERT_TRUE(waitUntil([&] { return first.load() == 1 && second.load() == 1; }));
  // Waiting past the burst shows that no second delivery follows from the ten notifies.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 1);
  EXPECT_FALSE(onCaller);

  ktv::KTDispatch::notify("test.coalesce");  // a later notify delivers again
  // Both, since the test's counters must outlive every delivery in flight.
  EXPECT_TRUE(waitUntil([&] { return first.load() == 2 && second.load() == 2; }));
  // Removing both observers keeps later tests from calling into this test's counters.
  ktv::KTDispatch::remove("test.coalesce", "a");
  ktv::KTDispatch::remove("test.coalesce", "b");
}

TEST(KTDispatch, RemoveAndUnobservedKeys) {
  std::atomic<int> calls{0};
  auto& hub = ktv::KTDispatch::global();
  hub.addObserver("test.remove", "x", [&] { ++calls; });
  hub.addObserver("test.remove", "y", [&] { calls += 10; });
  hub.addObserver("test.other", "x", [&] { calls += 100; });
  hub.removeObserver("test.remove", "x");
  EXPECT_EQ(hub.observers("test.remove").size(), 1U);
  ktv::KTDispatch::notify("test.remove");
  ktv::KTDispatch::notify("test.nobody");
  // Only y should fire, adding 10; x of test.other listens to another name, and test.nobody has no
  // observers.
  ASSERT_TRUE(waitUntil([&] { return calls.load() >= 10; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls.load(), 10);
  hub.removeObserver("test.remove", "y");
  hub.removeObserver("test.other", "x");
  EXPECT_TRUE(hub.observers("test.remove").empty());
}

// Callbacks run outside the hub's lock: they may observe, remove and notify.
TEST(KTDispatch, CallbacksMayUseTheHub) {
  std::atomic<int> calls{0};
  ktv::KTDispatch::observe("test.reentrant", "self", [&] {
    ++calls;
    // The callback removes itself before notifying again, so the new notify finds no observer and
    // the count stays at one.
    ktv::KTDispatch::remove("test.reentrant", "self");
    ktv::KTDispatch::notify("test.reentrant");
  });
  ktv::KTDispatch::notify("test.reentrant");
  ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
