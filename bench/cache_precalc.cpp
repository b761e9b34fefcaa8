// precalc_hit: KTUniversalPrecalc.getValueOrCalc on a key that is present, against a
// std::mutex-guarded std::unordered_map lookup doing the same compute-or-remember step.
#include "support/Bench.hpp"

#include <ktvantor/cache/KTUniversalPrecalc.hpp>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// All 256 keys are stored before timing starts and are cycled by `i++ % kKeys`, so every timed
// lookup on both sides asks for a key that is already present.
constexpr std::size_t kKeys = 256;

// Builds the names "key-000" through "key-255"; for example i = 7 gives "key-007", and the longest
// name fits easily in the 16-byte buffer.
std::vector<std::string> makeKeys() {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < kKeys; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "key-%03zu", i);
    keys.emplace_back(name);
  }
  return keys;
}

void precalc_hit_ours(benchmark::State& state) {
  const auto keys = makeKeys();
  ktv::KTUniversalPrecalc<std::string, int> precalc(1024);
  // Each key is stored with its own index as its value, so no stored key holds -1.
  for (std::size_t i = 0; i < kKeys; ++i) precalc.addValue(keys[i], static_cast<int>(i));
  std::size_t i = 0;
  for (auto _ : state) {
    // The fallback lambda yields -1, which no stored key holds, so a -1 result would reveal a
    // miss.
    auto value = precalc.getValueOrCalc(keys[i++ % kKeys], [] { return std::optional<int>(-1); });
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(precalc_hit_ours);

void precalc_hit_baseline(benchmark::State& state) {
  const auto keys = makeKeys();
  std::mutex mutex;
  std::unordered_map<std::string, int> map;
  for (std::size_t i = 0; i < kKeys; ++i) map.emplace(keys[i], static_cast<int>(i));
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& key = keys[i++ % kKeys];
    std::optional<int> value;
    {
      // The lock is scoped to the lookup only, so the miss path below takes it again for its
      // insert instead of holding it across the compute step.
      std::lock_guard lock(mutex);
      if (auto it = map.find(key); it != map.end()) value = it->second;
    }
    // This branch is never taken while timing because every key is present; it keeps the baseline
    // doing the same compute-or-remember work as the other side.
    if (!value) {
      value = -1;
      std::lock_guard lock(mutex);
      map.insert_or_assign(key, *value);
    }
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(precalc_hit_baseline);

}  // namespace
