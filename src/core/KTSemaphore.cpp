#include "ktvantor/core/KTSemaphore.hpp"

namespace ktv::detail {

// The semaphore, with initialCount, exists only once started. Before that, wait and release do
// nothing and waitFor returns false without waiting.
LazySemaphore::LazySemaphore(long initialCount, bool start) : initialCount_(initialCount) {
  if (start) s_.emplace(initialCount_);
}

void LazySemaphore::start() {
  std::lock_guard lock(mutex_);
  if (!s_) s_.emplace(initialCount_);
}

std::optional<DispatchSemaphore> LazySemaphore::current() const {
  std::lock_guard lock(mutex_);
  return s_;
}

void LazySemaphore::wait() {
  if (auto s = current()) s->wait();
}

bool LazySemaphore::waitFor(double seconds) {
  auto s = current();
  return s && s->wait(seconds);
}

void LazySemaphore::release() {
  if (auto s = current()) s->signal();
}

}  // namespace ktv::detail
