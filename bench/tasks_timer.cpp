// timer_drift: a KTTimer loop at 10 ms for 3 s; the figure "timer_drift_ms" is how far (in ms) the
// 300th firing lands from start + 300 x 10 ms. Firings are planned from the first deadline, so
// lateness of single firings must not add up. A firing that falls due while the previous one is
// still waiting for a thread is merged into it (as dispatch timer sources do), which moves the
// 300th firing a whole interval later: the counters split the figure into merged firings and the
// lateness of the 300th firing against its own planned deadline.
#include "support/Bench.hpp"

#include <ktvantor/platform/Dispatch.hpp>
#include <ktvantor/tasks/KTTimer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

namespace {

void timer_drift(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kFirings = 300;
  constexpr double kInterval = 0.010;
  double worst = 0;
  double merged = 0;
  double lateness = 0;
  for (auto _ : state) {
    std::atomic<int> firings{0};
    Clock::time_point at300;
    const ktv::DispatchSemaphore done(0);
    ktv::KTTimer timer;
    const auto start = Clock::now();
    timer.loop("drift", kInterval, false, [&] {
      if (firings.fetch_add(1) + 1 == kFirings) {
        at300 = Clock::now();
        done.signal();
      }
    });
    if (!done.wait(10.0)) {
      state.SkipWithError("the timer did not fire 300 times within 10 s");
      return;
    }
    timer.stop();
    const double expected = kFirings * kInterval;
    const double elapsed = std::chrono::duration<double>(at300 - start).count();
    const double drift = std::abs(elapsed - expected) * 1000.0;
    if (drift >= worst) {
      worst = drift;
      const double slots = std::floor(elapsed / kInterval);
      merged = slots - kFirings;
      lateness = (elapsed - slots * kInterval) * 1000.0;
    }
  }
  ktvbench::figure("timer_drift_ms", worst);
  // How late the firing that ends at the 3 s mark is against its own planned deadline.
  ktvbench::figure("timer_slot_lateness_ms", lateness);
  state.counters["drift_ms"] = worst;
  state.counters["merged_firings"] = merged;
  state.counters["late_ms"] = lateness;
}

}  // namespace

BENCHMARK(timer_drift)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
