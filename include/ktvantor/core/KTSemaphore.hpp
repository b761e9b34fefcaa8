// KTSemaphore and KTMultiSemaphore: counting semaphores that may be created later than their
// owner.
//
// - KTSemaphore starts at count 0, KTMultiSemaphore at `tasks`. Constructed with start = false, the
//   semaphore is absent until start() (which creates it only when absent); while absent, wait()
//   and release() do nothing and return at once.
// - wait() blocks without limit until a release() (the pool is told the thread is blocked).
// - wait(for: seconds) blocks at most that long and returns whether a release ended it. Either way
//   it leaves the count as it would be without the wait having timed out: no late release is left
//   behind to let a later wait through.
// Thread-safe: all members may be called from any thread.
#pragma once

#include "ktvantor/platform/Dispatch.hpp"

#include <mutex>
#include <optional>

namespace ktv {

namespace detail {
// The shared machinery of both semaphores.
class LazySemaphore {
 public:
  LazySemaphore(long initialCount, bool start);
  void start();
  void wait();
  bool waitFor(double seconds);
  void release();

 private:
  [[nodiscard]] std::optional<DispatchSemaphore> current() const;

  const long initialCount_;
  mutable std::mutex mutex_;
  std::optional<DispatchSemaphore> s_;
};
}  // namespace detail

class KTSemaphore {
 public:
  explicit KTSemaphore(bool start) : impl_(0, start) {}
  void start() { impl_.start(); }
  void wait() { impl_.wait(); }
  // Returns true when a release() ended the wait, false when the time ran out (or no semaphore).
  bool wait(double seconds) { return impl_.waitFor(seconds); }
  void release() { impl_.release(); }

 private:
  detail::LazySemaphore impl_;
};

class KTMultiSemaphore {
 public:
  KTMultiSemaphore(int tasks, bool start) : taskN_(tasks), impl_(tasks, start) {}
  void start() { impl_.start(); }
  void wait() { impl_.wait(); }
  // Returns true when the semaphore was taken, false when the time ran out (or no semaphore).
  bool wait(double seconds) { return impl_.waitFor(seconds); }
  void release() { impl_.release(); }
  [[nodiscard]] int taskN() const { return taskN_; }

 private:
  const int taskN_;
  detail::LazySemaphore impl_;
};

}  // namespace ktv
