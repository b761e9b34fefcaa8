#include "ktvantor/core/detail/FreshQueue.hpp"

#include <atomic>
#include <random>
#include <utility>

namespace ktv::detail {
namespace {

constexpr std::uint64_t kLabelRange = 1'000'000'000'000'000ULL;  // 10^15

std::uint64_t randomLabelNumber() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::uint64_t> distribution(0, kLabelRange - 1);
  return distribution(engine);
}

QoS freshQoS(bool fast) { return fast ? QoS::userInitiated : QoS::background; }

}  // namespace

std::string freshQueueLabel() { return "works.tarvo.queue." + std::to_string(randomLabelNumber()); }

DispatchQueue makeFreshQueue(bool fast) {
  return DispatchQueue(freshQueueLabel(), DispatchQueue::Kind::concurrent, freshQoS(fast));
}

void executeOnFreshQueue(bool fast, Block block) { makeFreshQueue(fast).async(std::move(block)); }

void executeOnFreshQueueAfter(double seconds, bool fast, Block block) {
  (void)makeFreshQueue(fast).asyncAfter(seconds, std::move(block));
}

std::uint64_t nextProcessUniqueNumber() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace ktv::detail
