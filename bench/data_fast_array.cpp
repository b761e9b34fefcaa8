// KTFastArray.first(id) against a linear search for the same id, on 100,000 elements.
#include "support/Bench.hpp"

#include "ktvantor/data/KTFastArray.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace {

// The element type; `id` is the field the queries hold.
struct Sample {
  std::int64_t id;
  double value;
};

constexpr std::size_t kElements = 100000;

std::vector<Sample> makeSamples() {
  std::vector<Sample> samples;
  samples.reserve(kElements);
  for (std::size_t k = 0; k < kElements; ++k) {
    // Ids are k*7+3, so they are distinct and rising: k = 0 gives 3, k = 1 gives 10, and the last
    // element, k = 99,999, gives 699,996.
    samples.push_back({static_cast<std::int64_t>(k * 7 + 3), static_cast<double>(k)});
  }
  return samples;
}

// The ids asked for, spread over the whole array, the same for both sides.
std::vector<std::int64_t> makeQueries() {
  // The fixed seed 42 makes every run and both sides ask for the same 1,024 ids.
  std::mt19937_64 random(42);
  std::vector<std::int64_t> queries(1024);
  // Picks a random index and maps it with the same formula, so every query id exists in the array;
  // for example, index 5 becomes 38.
  for (auto& q : queries) q = static_cast<std::int64_t>((random() % kElements) * 7 + 3);
  return queries;
}

void fast_array_lookup_ours(benchmark::State& state) {
  const ktv::KTFastArray<Sample> array(makeSamples());
  const auto queries = makeQueries();
  std::size_t next = 0;
  for (auto _ : state) {
    // `next++ & 1023` cycles through the 1,024 queries, which works because 1,024 is a power of
    // two.
    auto found = array.first(queries[next++ & 1023]);
    benchmark::DoNotOptimize(found);
  }
}

void fast_array_lookup_baseline(benchmark::State& state) {
  const auto samples = makeSamples();
  const auto queries = makeQueries();
  std::size_t next = 0;
  for (auto _ : state) {
    const std::int64_t id = queries[next++ & 1023];
    // A linear scan whose cost grows with the match's position, about half the array on average
    // for these spread-out ids.
    const auto it =
        std::find_if(samples.begin(), samples.end(), [id](const Sample& s) { return s.id == id; });
    std::optional<Sample> found = it == samples.end() ? std::nullopt : std::optional<Sample>(*it);
    benchmark::DoNotOptimize(found);
  }
}

}  // namespace

BENCHMARK(fast_array_lookup_ours);
BENCHMARK(fast_array_lookup_baseline);
