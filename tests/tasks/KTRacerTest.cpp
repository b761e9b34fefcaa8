/*
 * Tests for KTRacer<int, int>, which computes a result only for the latest of a stream of inputs,
 * caches results by input, and delivers a result only if no newer request or abort has come since.
 * The request helper routes the display, compute and completion callbacks into a shared Log, so
 * each test can check which inputs were computed, which results delivered and what was shown.
 */
#include <ktvantor/tasks/KTRacer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Racer = ktv::KTRacer<int, int>;

// Shared record of the callbacks; mutex guards the vectors, and completion is signalled once per
// delivered result.
struct Log {
  std::mutex mutex;
  std::vector<int> computed;
  std::vector<int> completed;
  std::vector<std::optional<int>> displayed;
  ktv::DispatchSemaphore completion;
};

// The compute step logs its input, sleeps for work and returns the input times 10, so a completion
// of 30 means input 3 was computed.
void request(Racer& racer, Log& log, int input, std::chrono::milliseconds work = 0ms) {
  racer.perform(
      input,
      [&log](const std::optional<int>& shown) {
        std::lock_guard lock(log.mutex);
        log.displayed.push_back(shown);
      },
      [&log, work](const int& in, const Racer::StatusUpdate&) {
        {
          std::lock_guard lock(log.mutex);
          log.computed.push_back(in);
        }
        std::this_thread::sleep_for(work);
        return in * 10;
      },
      nullptr,
      [&log](const int& result, double) {
        {
          std::lock_guard lock(log.mutex);
          log.completed.push_back(result);
        }
        log.completion.signal();
      });
}

TEST(KTRacer, OnlyTheLatestOfQuickRequestsIsComputedAndThenCached) {
  Racer racer(0.25, 10);
  Log log;
  // Requests come 100 ms apart, closer than the racer's 0.25, so only input 3 is expected to be
  // computed.
  for (int input : {1, 2, 3}) {
    request(racer, log, input);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(log.completion.wait(5.0));
  {
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.computed, std::vector<int>{3});
    EXPECT_EQ(log.completed, std::vector<int>{30});
    // Cleared so the next check sees only what the repeated request shows.
    log.displayed.clear();
  }
  // A repeated input is answered from the cache at once, on the caller's thread.
  request(racer, log, 3);
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.completed, (std::vector<int>{30, 30}));
  EXPECT_EQ(log.computed, std::vector<int>{3});
  // The cached answer is expected to show 3 and then nullopt, with no second computation.
  EXPECT_EQ(log.displayed, (std::vector<std::optional<int>>{3, std::nullopt}));
}

TEST(KTRacer, RepeatedWaitingRequestIsIgnored) {
  Racer racer(0.15, 10);
  Log log;
  request(racer, log, 7);
  // The same input sent while it still waits is dropped: one computation, one completion, one
  // display.
  request(racer, log, 7);
  ASSERT_TRUE(log.completion.wait(5.0));
  std::this_thread::sleep_for(250ms);
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.computed, std::vector<int>{7});
  EXPECT_EQ(log.completed, std::vector<int>{70});
  EXPECT_EQ(log.displayed.size(), 1u);
}

TEST(KTRacer, AbortSuppressesEarlierCompletions) {
  Racer racer(0.05, 10);
  Log log;
  request(racer, log, 1);
  racer.abort();
  // 300 ms is well past the 0.05 delay, so the computation has had time to run and any delivery to
  // happen.
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(log.mutex);
  EXPECT_TRUE(log.completed.empty());
  EXPECT_EQ(log.computed, std::vector<int>{1});  // computed and cached, not delivered
}

TEST(KTRacer, StaleResultIsNeverDeliveredAfterANewerRequest) {
  Racer racer(0.02, 10);
  Log log;
  request(racer, log, 1, 300ms);  // long computation
  std::this_thread::sleep_for(100ms);
  // Input 1 finishes at about 0.3 s, after request 2 was made, so its result 10 must be dropped.
  request(racer, log, 2);  // comes due while 1 is still computing
  ASSERT_TRUE(log.completion.wait(5.0));
  // Sleeps past the end of input 1's 300 ms computation so a late delivery of 10 would be seen.
  std::this_thread::sleep_for(400ms);
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.computed, (std::vector<int>{1, 2}));
  EXPECT_EQ(log.completed, std::vector<int>{20});
}

TEST(KTRacer, AThrowingTaskEndsItsComputationAndLaterRequestsGoOn) {
  // A std::exception and anything else thrown end the computation the same way.
  for (const bool standard : {true, false}) {
    SCOPED_TRACE(standard ? "std::exception" : "int");
    Racer racer(0.02, 10);
    Log log;
    racer.perform(
        1, nullptr,
        [standard](const int&, const Racer::StatusUpdate&) -> int {
          if (standard) throw std::runtime_error("boom");
          throw 7;
        },
        nullptr,
        [&log](const int& result, double) {
          std::lock_guard lock(log.mutex);
          log.completed.push_back(result);
        });
    // Lets the throwing computation run and end before the next requests are sent.
    std::this_thread::sleep_for(100ms);
    for (const int input : {2, 3}) {
      request(racer, log, input);
      ASSERT_TRUE(log.completion.wait(2.0)) << "request " << input << " was never completed";
    }
    std::lock_guard lock(log.mutex);
    // The throwing request never completes, yet inputs 2 and 3 still compute and deliver in order.
    EXPECT_EQ(log.computed, (std::vector<int>{2, 3}));
    EXPECT_EQ(log.completed, (std::vector<int>{20, 30}));
  }
}

}  // namespace
