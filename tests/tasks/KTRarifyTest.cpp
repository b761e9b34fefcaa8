/*
 * Tests for KTRarify, which runs a closure only when enough time has passed since the last run and
 * keeps the latest call made during a run to run later on another thread, and for KTRarify2, which
 * lets one call in every n through. executing() stays true while a run or a deferred run is
 * pending.
 */
#include <ktvantor/platform/Dispatch.hpp>
#include <ktvantor/tasks/KTRarify.hpp>

#include "core/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using ktv::KTRarify;
using ktv::KTRarify2;

namespace {

using ktvtest::waitUntil;

TEST(KTRarify, DropsCallsThatComeTooSoon) {
  KTRarify rarify(0.5);
  std::vector<int> ran;
  rarify.perform([&] { ran.push_back(0); });  // the first call always runs
  std::this_thread::sleep_for(100ms);
  rarify.perform([&] { ran.push_back(1); });  // 0.1 s later: dropped
  std::this_thread::sleep_for(500ms);
  rarify.perform([&] { ran.push_back(2); });  // 0.6 s after the first run: runs
  // ran is read right after perform returns, so the runs here are expected to happen within the
  // call itself.
  EXPECT_EQ(ran, (std::vector<int>{0, 2}));
  EXPECT_FALSE(rarify.executing());
}

TEST(KTRarify, CallsDuringARunLeaveOnlyTheLatestToRunLater) {
  auto rarify = std::make_shared<KTRarify>(0.1);
  std::mutex mutex;
  std::vector<std::string> ran;
  auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    ran.push_back(std::move(what));
  };
  ktv::DispatchSemaphore inside(0);
  ktv::DispatchSemaphore release(0);
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> deferredOnOtherThread{false};

  // The first run happens on its own thread and blocks on release, so the calls below arrive while
  // it executes.
  std::thread first([&] {
    rarify->perform([&] {
      inside.signal();
      release.wait();
      record("direct");
    });
  });
  inside.wait();
  EXPECT_TRUE(rarify->executing());
  // Three calls during the run: only the last, pending 3, is expected to run afterwards.
  rarify->perform([&] { record("pending 1"); });
  rarify->perform([&] { record("pending 2"); });
  rarify->perform([&] {
    deferredOnOtherThread = std::this_thread::get_id() != caller;
    record("pending 3");
  });
  release.signal();
  first.join();
  EXPECT_TRUE(rarify->executing());  // a deferred run is pending

  ASSERT_TRUE(waitUntil([&] { return !rarify->executing(); }));
  std::this_thread::sleep_for(250ms);  // the later deferred steps find nothing to run
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, (std::vector<std::string>{"direct", "pending 3"}));
  // The deferred run is expected off the thread that made the call.
  EXPECT_TRUE(deferredOnOtherThread);
}

TEST(KTRarify, ManyThreadsAtOnce) {
  auto rarify = std::make_shared<KTRarify>(0.001);
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  // Eight threads make 200 calls each with brief pauses; with a 0.001 s gap some calls must run
  // and some be dropped, so runs falls between 1 and 1599.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        rarify->perform([&] { runs.fetch_add(1); });
        if (i % 20 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(waitUntil([&] { return !rarify->executing(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_GE(runs.load(), 1);
  EXPECT_LT(runs.load(), 8 * 200);
}

TEST(KTRarify2, LetsEveryNthCallThrough) {
  struct Case {
    int n;
    int calls;
    std::vector<int> expected;
  };
  // n = 3 over 7 calls lets calls 3 and 6 through; n = 1 lets every call through; n = 5 over 4
  // calls lets none through.
  const Case cases[] = {{3, 7, {3, 6}}, {1, 4, {1, 2, 3, 4}}, {5, 4, {}}};
  for (const auto& c : cases) {
    KTRarify2 rarify(c.n);
    std::vector<int> ran;
    for (int call = 1; call <= c.calls; ++call) rarify.perform([&] { ran.push_back(call); });
    EXPECT_EQ(ran, c.expected) << "one in " << c.n;
  }
  // A count of zero or below is rejected by the constructor.
  for (const int n : {0, -1}) EXPECT_THROW(KTRarify2{n}, std::invalid_argument) << n;
}

}  // namespace
