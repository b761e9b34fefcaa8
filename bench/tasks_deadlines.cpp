// Time limits and the memory of deadlines:
// - timeout_under_load (figure "timeout_lateness_ms"): KTTaskWithTimeout.perform(0.3 s) of a task
//   that takes 0.9 s while four other pool blocks sleep on their workers; how late (in ms) the
//   timeout result comes after 0.3 s, median of 20 runs.
// - deadline_retained (figure "deadline_retained_mib"): heap memory still in use after 100,000
//   KTTaskWithTimeout calls with a 1-hour limit have finished, in MiB. A finished call's limit
//   must leave nothing behind until its deadline.
#include "support/Bench.hpp"

#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/tasks/KTTaskWithTimeout.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void timeout_under_load(benchmark::State& state) {
  constexpr int kRuns = 20;
  constexpr int kSleepers = 4;
  double median = 0;
  for (auto _ : state) {
    // Four blocks that sleep on their workers (in slices, until told to end).
    std::atomic<bool> stop{false};
    const ktv::DispatchGroup sleepers;
    for (int i = 0; i < kSleepers; ++i) {
      ktv::DispatchQueue::global(ktv::QoS::userInitiated).async(sleepers, [&stop] {
        while (!stop.load()) std::this_thread::sleep_for(10ms);
      });
    }
    std::this_thread::sleep_for(50ms);
    std::vector<double> lateness;
    bool gotValue = false;
    for (int run = 0; run < kRuns; ++run) {
      const auto start = Clock::now();
      auto result = ktv::KTTaskWithTimeout::perform(0.3, [] {
        std::this_thread::sleep_for(900ms);
        return 1;
      });
      gotValue = result.get().has_value() || gotValue;
      lateness.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() - 300.0);
    }
    stop = true;
    (void)sleepers.wait(30.0);
    std::this_thread::sleep_for(1s);  // the late tasks end
    std::sort(lateness.begin(), lateness.end());
    median = lateness[lateness.size() / 2];
    state.counters["late_ms"] = median;
    state.counters["value_instead_of_timeout"] = gotValue ? 1 : 0;
  }
  ktvbench::figure("timeout_lateness_ms", median);
}

double heapInUse() {
  return static_cast<double>(mallinfo2().uordblks);
}

void deadline_retained(benchmark::State& state) {
  constexpr int kCalls = 100'000;
  double retainedMiB = 0;
  for (auto _ : state) {
    auto call = [] { (void)ktv::KTTaskWithTimeout::perform(3600.0, [] { return 1; }).get(); };
    for (int i = 0; i < 1000; ++i) call();  // warm up: workers, queues, allocator caches
    std::this_thread::sleep_for(100ms);
    const double before = heapInUse();
    for (int i = 0; i < kCalls; ++i) call();
    std::this_thread::sleep_for(100ms);  // the last blocks are released after their results
    retainedMiB = std::max(0.0, heapInUse() - before) / (1024.0 * 1024.0);
    state.counters["retained_mib"] = retainedMiB;
  }
  ktvbench::figure("deadline_retained_mib", retainedMiB);
}

}  // namespace

BENCHMARK(timeout_under_load)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(deadline_retained)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
