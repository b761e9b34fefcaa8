/*
 * Tests the CPU sampler. loadBetween turns two tick samples into user, system and idle shares, and
 * live sampling yields fractions that sum to at most one. KTThreads describes the machine.
 * KTCPUManager publishes its samples on the main thread, which MainLoopFixture keeps running.
 */
#include <ktvantor/tasks/KTCPU.hpp>

#include "support/MainLoopFixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using ktv::KTCPU;
using ktv::system::CPUTicks;

TEST(KTCPU, LoadIsTheShareOfTicksBetweenTwoSamples) {
  struct Case {
    std::optional<CPUTicks> previous;
    CPUTicks current;
    std::optional<KTCPU::Load> expected;
  };
  // In the second case the differences are 30, 10, 50 and 10 ticks, 100 in all, giving user 0.3,
  // system 0.1 and idle 0.5.
  const Case cases[] = {
      // First sample: the absolute counters.
      {std::nullopt, {50, 25, 25, 0}, KTCPU::Load{0.5, 0.25, 0.25}},
      // Differences; nice counts in the total but is not reported.
      {CPUTicks{100, 100, 100, 100}, {130, 110, 150, 110}, KTCPU::Load{0.3, 0.1, 0.5}},
      // No tick in between: no load to report.
      {CPUTicks{1, 2, 3, 4}, {1, 2, 3, 4}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto load = KTCPU::loadBetween(c.previous, c.current);
    ASSERT_EQ(load.has_value(), c.expected.has_value());
    if (!load) continue;
    EXPECT_DOUBLE_EQ(load->user, c.expected->user);
    EXPECT_DOUBLE_EQ(load->system, c.expected->system);
    EXPECT_DOUBLE_EQ(load->idle, c.expected->idle);
    EXPECT_DOUBLE_EQ(load->occupied(), c.expected->user + c.expected->system);
  }
}

TEST(KTCPU, SamplesTheMachine) {
  KTCPU cpu;
  const auto sinceBoot = cpu.cpuLoad();
  ASSERT_TRUE(sinceBoot.has_value());
  EXPECT_GE(sinceBoot->idle, 0.0);
  // The 1e-9 absorbs floating rounding in the sum of the three shares.
  EXPECT_LE(sinceBoot->occupied() + sinceBoot->idle, 1.0 + 1e-9);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The second call measures only the interval: it still gives fractions of one.
  if (const auto interval = cpu.cpuLoad()) {
    EXPECT_LE(interval->occupied() + interval->idle, 1.0 + 1e-9);
  }
  EXPECT_TRUE(cpu.memoryLoad().has_value());
  const auto threads = cpu.threadCount();
  ASSERT_TRUE(threads.has_value());
  EXPECT_GE(*threads, 1);
}

TEST(KTThreads, DescribesTheMachine) {
  EXPECT_GE(ktv::KTThreads::availableCores(), 1);
  EXPECT_GT(ktv::KTThreads::osMajorVersion(), 0);
  EXPECT_EQ(ktv::KTThreads::text(ktv::KTThreads::Hardware::arm64), "Apple Silicon");
  EXPECT_EQ(ktv::KTThreads::text(ktv::KTThreads::Hardware::intel), "Intel");
#if defined(__x86_64__)
  EXPECT_EQ(ktv::KTThreads::hardware(), ktv::KTThreads::Hardware::intel);
#endif
}

class KTCPUManagerTest : public ktvtest::MainLoopFixture {};

TEST_F(KTCPUManagerTest, PublishesOnTheMainThread) {
  ktv::KTCPUManager manager(0.05);
  ktv::DispatchSemaphore published;
  std::atomic<bool> allOnMain{true};
  auto subscription = manager.threadsS().subscribe([&](const int& n) {
    // Any call off the main thread clears the flag for good.
    if (!ktv::isMainThread()) allOnMain = false;
    if (n > 0) published.signal();
  });
  manager.start();
  ASSERT_TRUE(published.wait(5.0));
  // Two signals show that the timer repeats rather than firing once.
  ASSERT_TRUE(published.wait(5.0));  // a second tick follows
  manager.stop();
  EXPECT_TRUE(allOnMain);
  // The manager's stored values are read on the main thread, where they are published.
  onMain([&] {
    EXPECT_TRUE(manager.threads().get().has_value());
    EXPECT_TRUE(manager.cpuLoad().get().has_value() || manager.cpuLoadS().get().idle >= 0);
  });
}

}  // namespace
