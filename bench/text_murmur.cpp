// MurmurHash3 throughput: KTMurmurHash.hash of a 64 MiB buffer in memory.
// Records FIGURE murmur_gbps: 10^9 bytes per second of the hashing thread's CPU time in the last
// measured run, so that other load on the machine does not change the figure.
#include "ktvantor/text/KTMurmurHash.hpp"
#include "support/Bench.hpp"

#include <ctime>
#include <random>

namespace {

const ktv::Data& buffer() {
  static const ktv::Data data = [] {
    ktv::Data d(std::size_t{64} << 20);
    std::mt19937_64 gen(42);
    for (auto& b : d) b = static_cast<std::uint8_t>(gen());
    return d;
  }();
  return data;
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void murmur(benchmark::State& state) {
  const auto& data = buffer();
  const double start = threadCpuSeconds();
  for (auto _ : state) {
    auto text = ktv::KTMurmurHash::hash(data, 0);
    benchmark::DoNotOptimize(text);
  }
  const double elapsed = threadCpuSeconds() - start;
  const double bytes = static_cast<double>(data.size()) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  if (elapsed > 0) ktvbench::figure("murmur_gbps", bytes / elapsed / 1e9);
}

}  // namespace

BENCHMARK(murmur)->Unit(benchmark::kMillisecond)->MinTime(1.0);
