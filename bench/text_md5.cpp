// md5_file: KTId.md5File of a 256 MiB file in the page cache, against the md5sum program.
// parallel_hash: KTMurmurHash.parallelHash of the same file in 8 MiB segments, against hashing the
// same segments one after another on one thread (the same text comes out).
#include "support/Bench.hpp"

#include <ktvantor/text/KTId.hpp>
#include <ktvantor/text/KTMurmurHash.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace {

// 256 MiB in 8 MiB segments makes 32 segments.
constexpr std::uint64_t kFileSize = std::uint64_t{256} << 20;
constexpr std::uint64_t kSegment = std::uint64_t{8} << 20;

// The file is made and cached on the first call; later calls return the same path.
const std::filesystem::path& bigFile() {
  static const std::filesystem::path path = ktvbench::cachedFile("ktv-bench-256MiB.bin", kFileSize);
  return path;
}

void md5_file_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto digest = ktv::KTId::md5File(bigFile());
    if (!digest) state.SkipWithError("md5File failed");
    benchmark::DoNotOptimize(digest);
  }
}
// Each repetition hashes the whole file once.
KTV_COMPARE(md5_file_ours)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void md5_file_baseline(benchmark::State& state) {
  // The path is quoted because the temporary folder may hold spaces or shell characters.
  const std::string command = "md5sum " + ktvbench::quoted(bigFile().string());
  for (auto _ : state) {
    auto output = ktvbench::commandOutput(command);
    // md5sum output begins with a 32-digit hex digest, so shorter output (empty when popen failed)
    // means failure.
    if (output.size() < 32) state.SkipWithError("md5sum failed");
    benchmark::DoNotOptimize(output);
  }
}
KTV_COMPARE(md5_file_baseline)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void parallel_hash_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto text = ktv::KTMurmurHash::parallelHash(bigFile(), 0, kSegment).get();
    if (!text) state.SkipWithError("parallelHash failed");
    benchmark::DoNotOptimize(text);
  }
}
KTV_COMPARE(parallel_hash_ours)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void parallel_hash_baseline(benchmark::State& state) {
  // The segment buffer is allocated once, outside the timed loop.
  std::vector<std::uint8_t> buffer(kSegment);
  for (auto _ : state) {
    const int fd = ::open(bigFile().c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    for (std::uint64_t offset = 0; offset < kFileSize; offset += kSegment) {
      // pread reads at an explicit offset. A result of n <= 0 stops at end or error, and a short
      // last read hashes only the n bytes read. The texts are joined in segment order.
      const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
      if (n <= 0) break;
      text += ktv::KTMurmurHash::hash(
          std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), 0);
    }
    ::close(fd);
    benchmark::DoNotOptimize(text);
  }
}
KTV_COMPARE(parallel_hash_baseline)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
