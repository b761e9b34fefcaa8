// pressure_burst: 10,000 KTPressureTask requests made in one burst (performThenWait with a 1 ms
// wait between runs), timed until the last request's task has run, against one direct run of the same
// work. The pressure task keeps only the latest request while one runs, so the burst should cost
// little more than a few runs.
#include "support/Bench.hpp"

#include <ktvantor/tasks/KTPressureTask.hpp>
#include <ktvantor/text/KTMurmurHash.hpp>

#include <condition_variable>
#include <mutex>

namespace {

constexpr int kRequests = 10'000;

// The work: a fingerprint of 4 MiB in memory (a few milliseconds).
std::string work() {
  static const ktv::Data data(std::size_t{4} << 20, 7);
  return ktv::KTMurmurHash::hash(data, 0);
}

void pressure_burst_ours(benchmark::State& state) {
  ktv::KTPressureTask pressure;
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable done;
    bool lastRan = false;
    for (int i = 0; i < kRequests; ++i) {
      pressure.performThenWait(0.001, [&, last = i == kRequests - 1] {
        benchmark::DoNotOptimize(work());
        if (!last) return;
        std::lock_guard lock(mutex);
        lastRan = true;
        done.notify_one();
      });
    }
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return lastRan; });
  }
}
KTV_COMPARE(pressure_burst_ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void pressure_burst_baseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(work());
}
KTV_COMPARE(pressure_burst_baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
