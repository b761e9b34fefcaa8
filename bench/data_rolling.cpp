// RollingArray.add of 200,000 rising samples into a 100,000-sample ring, against the same samples
// into a plain ring that does not track its minimum and maximum.
#include "ktvantor/data/RollingArray.hpp"
#include "support/Bench.hpp"

#include <cstddef>
#include <vector>

namespace {

constexpr std::size_t kCapacity = 100000;
constexpr int kSamples = 200000;

void rolling_monotonic_ours(benchmark::State& state) {
  for (auto _ : state) {
    ktv::RollingArray ring(kCapacity);
    for (int k = 0; k < kSamples; ++k) ring.add(static_cast<float>(k));
    benchmark::DoNotOptimize(ring.maxValue());
  }
}

void rolling_monotonic_baseline(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<float> values;
    values.reserve(kCapacity);
    std::size_t current = 0;
    for (int k = 0; k < kSamples; ++k) {
      if (values.size() < kCapacity)
        values.push_back(static_cast<float>(k));
      else
        values[current] = static_cast<float>(k);
      current = (current + 1) % kCapacity;
      benchmark::DoNotOptimize(values.data());
    }
    benchmark::DoNotOptimize(values);
  }
}

}  // namespace

KTV_COMPARE(rolling_monotonic_ours)->Unit(benchmark::kMillisecond);
KTV_COMPARE(rolling_monotonic_baseline)->Unit(benchmark::kMillisecond);
