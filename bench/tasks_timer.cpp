// timer_drift: a KTTimer loop at 10 ms for 3 s; the figure "timer_drift_ms" is how far (in ms) the
// 300th firing lands from start + 300 x 10 ms. Firings are planned from the first deadline, so
// lateness of single firings must not add up.
#include "support/Bench.hpp"

#include <ktvantor/platform/Dispatch.hpp>
#include <ktvantor/tasks/KTTimer.hpp>

#include <atomic>
#include <chrono>
#include <cmath>

namespace {

void timer_drift(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kFirings = 300;
  constexpr double kInterval = 0.010;
  double worst = 0;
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
    const double drift = std::abs(std::chrono::duration<double>(at300 - start).count() - expected) * 1000.0;
    worst = std::max(worst, drift);
  }
  ktvbench::figure("timer_drift_ms", worst);
  state.counters["drift_ms"] = worst;
}

}  // namespace

BENCHMARK(timer_drift)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
