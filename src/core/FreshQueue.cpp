#include "ktvantor/core/detail/FreshQueue.hpp"

#include <atomic>
#include <charconv>
#include <random>
#include <string_view>
#include <utility>

namespace ktv::detail {
namespace {

constexpr std::uint64_t kLabelRange = 1'000'000'000'000'000ULL;  // 10^15

__extension__ typedef unsigned __int128 Uint128;

// splitmix64, seeded per thread: labels are made on every fire-and-forget call, so this is kept
// much cheaper than a Mersenne twister with a distribution object.
std::uint64_t nextRandom() {
  thread_local std::uint64_t state =
      (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Uniform in [0, 10^15) (Lemire's multiply-and-reject method, exact).
std::uint64_t randomLabelNumber() {
  Uint128 product = static_cast<Uint128>(nextRandom()) * kLabelRange;
  auto low = static_cast<std::uint64_t>(product);
  if (low < kLabelRange) {
    const std::uint64_t threshold = (0 - kLabelRange) % kLabelRange;
    while (low < threshold) {
      product = static_cast<Uint128>(nextRandom()) * kLabelRange;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return static_cast<std::uint64_t>(product >> 64);
}

QoS freshQoS(bool fast) {
  return fast ? QoS::userInitiated : QoS::background;
}

std::string labelWithNumber(std::uint64_t number) {
  static constexpr std::string_view kPrefix = "works.tarvo.queue.";
  char buffer[kPrefix.size() + 20];
  kPrefix.copy(buffer, kPrefix.size());
  const auto [end, error] = std::to_chars(buffer + kPrefix.size(), buffer + sizeof buffer, number);
  (void)error;  // 20 digits always fit
  return std::string(buffer, end);
}

}  // namespace

DispatchQueue makeFreshQueue(bool fast) {
  // Nobody else ever holds this queue, so it needs no barrier bookkeeping. Its number is drawn
  // now; the label text is made only if somebody reads it.
  return DispatchQueue::unorderedConcurrent(&labelWithNumber, randomLabelNumber(), freshQoS(fast));
}

void executeOnFreshQueue(bool fast, Block block) {
  makeFreshQueue(fast).async(std::move(block));
}

void executeOnFreshQueueAfter(double seconds, bool fast, Block block) {
  (void)makeFreshQueue(fast).asyncAfter(seconds, std::move(block));
}

std::uint64_t nextProcessUniqueNumber() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace ktv::detail
