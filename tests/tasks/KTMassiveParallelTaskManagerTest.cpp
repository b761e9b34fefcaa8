/*
 * Tests the parallel task manager with fixed samplers. Items are identified by Job::id, start up
 * to maxThreads at a time, and are reported through completion, timeout, abort and final
 * callbacks. A Recorder collects what the callbacks saw under one mutex. Its semaphore lets each
 * test wait for the final callback before checking counts. The pool load and the busy or hot cases
 * show when starts go on and when they stop.
 */
#include <ktvantor/tasks/KTMassiveParallelTaskManager.hpp>

#include "core/WaitUntil.hpp"
#include "support/PoolLoad.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The id is the identifier by which duplicate entries run only once.
struct Job {
  int id;
};

using Manager = ktv::KTMassiveParallelTaskManager<Job>;
using namespace std::chrono_literals;

// A machine that is always idle and cool, so admission depends only on the manager's own rules.
Manager::Options idleMachine(Manager::Options options) {
  // Idle share 0.8 and nominal heat; the last test shows that idle 0.05, or serious or critical
  // heat, starts nothing.
  options.loadSampler = [] { return std::optional(ktv::KTCPU::Load{0.1, 0.1, 0.8}); };
  options.thermalSampler = [] { return ktv::system::ThermalState::nominal; };
  return options;
}

struct Recorder {
  std::mutex mutex;
  std::vector<int> performed, completed, timedOut;
  // The peak of running; both are updated under mutex to check the slot limit.
  int maxConcurrent = 0;
  int running = 0;
  ktv::DispatchSemaphore finished;
  // Counts final callbacks, so a repeated call is caught.
  std::atomic<int> finals{0};
};

TEST(KTMassiveParallelTaskManager, RunsEveryIdentifierOnceWithinTheSlotLimit) {
  Recorder r;
  std::vector<Job> jobs;
  for (int i = 0; i < 8; ++i) jobs.push_back({i});
  // Nine entries but eight distinct identifiers, so performed must list 0 to 7 once each.
  jobs.push_back({3});  // a duplicate identifier runs once
  auto manager = Manager::create(jobs, idleMachine({
                                           .maxThreads = 4,
                                           .idPerform =
                                               [&](const Job& job) {
                                                 {
                                                   std::lock_guard lock(r.mutex);
                                                   r.performed.push_back(job.id);
                                                   // Counting up before the 30 ms sleep and down after
                                                   // it lets overlapping items raise the peak.
                                                   r.maxConcurrent = std::max(r.maxConcurrent, ++r.running);
                                                 }
                                                 std::this_thread::sleep_for(30ms);
                                                 std::lock_guard lock(r.mutex);
                                                 --r.running;
                                               },
                                           .completionCallback =
                                               [&](const Job& job) {
                                                 std::lock_guard lock(r.mutex);
                                                 r.completed.push_back(job.id);
                                               },
                                           .finalCallback =
                                               [&] {
                                                 ++r.finals;
                                                 r.finished.signal();
                                               },
                                       }));
  manager->perform();
  ASSERT_TRUE(r.finished.wait(10.0));
  std::this_thread::sleep_for(300ms);  // further ticks must not call the final callback again
  EXPECT_EQ(r.finals.load(), 1);
  std::lock_guard lock(r.mutex);
  // Sorted because parallel items record in any order.
  std::sort(r.performed.begin(), r.performed.end());
  EXPECT_EQ(r.performed, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(r.completed.size(), 8u);
  // A peak of at most 4 shows that maxThreads bounds the items running together.
  EXPECT_LE(r.maxConcurrent, 4);
  EXPECT_TRUE(manager->finalCallbackCalled());
}

TEST(KTMassiveParallelTaskManager, ItemsThatSleepDoNotHoldBackTheNextStarts) {
  // One item starts per 0.1 s tick: all four within about 0.4 s, although each item and the other
  // blocks on the pool sleep on their workers.
  const ktvtest::PoolLoad sleepers(1.5);
  Recorder r;
  std::vector<double> starts;
  const auto begin = std::chrono::steady_clock::now();
  auto manager =
      Manager::create({{1}, {2}, {3}, {4}}, idleMachine({
                                                .maxThreads = 4,
                                                .idPerform =
                                                    [&](const Job&) {
                                                      {
                                                        std::lock_guard lock(r.mutex);
                                                        starts.push_back(ktvtest::secondsSince(begin));
                                                      }
                                                      std::this_thread::sleep_for(1500ms);
                                                    },
                                                .finalCallback = [&] { r.finished.signal(); },
                                            }));
  manager->perform();
  ASSERT_TRUE(r.finished.wait(20.0));
  std::lock_guard lock(r.mutex);
  ASSERT_EQ(starts.size(), 4u);
  // The 0.9 s bound leaves room over the 0.4 s of four ticks; a start that waited for a 1.5 s
  // worker would exceed it.
  EXPECT_LT(*std::max_element(starts.begin(), starts.end()), 0.9);
}

TEST(KTMassiveParallelTaskManager, EmptyListCallsTheFinalCallbackOnce) {
  Recorder r;
  auto manager = Manager::create({}, idleMachine({.maxThreads = 2, .finalCallback = [&] {
                                                    ++r.finals;
                                                    r.finished.signal();
                                                  }}));
  // performV2 with no items still reaches the final callback.
  manager->performV2();
  ASSERT_TRUE(r.finished.wait(5.0));
  // The pause checks that later ticks do not repeat the final callback.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.finals.load(), 1);
}

TEST(KTMassiveParallelTaskManager, TimedOutItemFreesItsSlotAndIsReportedOnce) {
  Recorder r;
  ktv::DispatchSemaphore release;
  auto manager = Manager::create({{1}, {2}}, idleMachine({
                                                 .maxThreads = 1,
                                                 .idPerform =
                                                     [&](const Job& job) {
                                                       // Item 1 holds the single slot until release, past
                                                       // the 0.3 s timeout.
                                                       if (job.id == 1)
                                                         release.wait();  // never returns in time
                                                     },
                                                 .completionCallback =
                                                     [&](const Job& job) {
                                                       std::lock_guard lock(r.mutex);
                                                       r.completed.push_back(job.id);
                                                     },
                                                 .timeoutCallback =
                                                     [&](const Job& job) {
                                                       std::lock_guard lock(r.mutex);
                                                       r.timedOut.push_back(job.id);
                                                     },
                                                 .finalCallback = [&] { r.finished.signal(); },
                                             }));
  manager->setTimeout(0.3);
  manager->perform();
  // The final callback comes while item 1 is still blocked, so it does not wait for timed-out
  // work.
  ASSERT_TRUE(r.finished.wait(10.0));
  release.signal();  // the late work ends; nothing more is reported
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(r.mutex);
  // Item 1 is reported once as timed out and, even after release, never as completed.
  EXPECT_EQ(r.timedOut, (std::vector<int>{1}));
  // Item 2 could start only because the timed-out item freed the one slot.
  EXPECT_EQ(r.completed, (std::vector<int>{2}));
}

TEST(KTMassiveParallelTaskManager, AbortStopsNewWorkAndCallsBackOnce) {
  Recorder r;
  std::atomic<int> started{0};
  std::atomic<int> aborts{0};
  std::vector<Job> jobs;
  for (int i = 0; i < 20; ++i) jobs.push_back({i});
  auto manager = Manager::create(jobs, idleMachine({
                                           .maxThreads = 2,
                                           .idPerform = [&](const Job&) { ++started; },
                                           .abortCondition = [&] { return started.load() >= 3; },
                                           .abortCallback = [&] { ++aborts; },
                                           .finalCallback = [&] { ++r.finals; },
                                       }));
  manager->perform();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(aborts.load(), 1);
  EXPECT_GE(started.load(), 3);
  EXPECT_LT(started.load(), 20);
  // An aborted run never reaches the final callback.
  EXPECT_EQ(r.finals.load(), 0);
}

TEST(KTMassiveParallelTaskManager, BusyOrHotMachineStartsNothing) {
  struct Case {
    ktv::KTCPU::Load load;
    ktv::system::ThermalState thermal;
  };
  const Case cases[] = {
      {{0.6, 0.35, 0.05}, ktv::system::ThermalState::nominal},
      {{0.1, 0.1, 0.8}, ktv::system::ThermalState::serious},
      {{0.1, 0.1, 0.8}, ktv::system::ThermalState::critical},
  };
  // The first case is busy, with idle 0.05; the other two are idle but at serious or critical
  // heat.
  for (const auto& c : cases) {
    std::atomic<int> started{0};
    // No idleMachine here: the case's samplers alone decide admission.
    auto manager = Manager::create({{1}}, {.maxThreads = 2,
                                           .idPerform = [&](const Job&) { ++started; },
                                           .loadSampler = [c] { return std::optional(c.load); },
                                           .thermalSampler = [c] { return c.thermal; }});
    manager->perform();
    // 0.35 s spans several 0.1 s ticks, none of which may start the item.
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(started.load(), 0);
  }
}

}  // namespace
