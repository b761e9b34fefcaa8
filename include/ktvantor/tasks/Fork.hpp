// Fork and MultiFork: join objects for work started elsewhere.
//
// Fork: start() arms it; end() (from the forked work) marks it done; join() blocks until end()
// when armed (at once otherwise) and disarms it; timeoutJoin(seconds) waits at most that long and
// returns whether end() came. end() before start() has nothing to signal: it prints a line and
// only marks the fork done. Thread-safe.
// MultiFork: counts threads (startThread() +1, end() -1, never below 0). join() does not wait: it
// sets a positive count to zero and returns at once (callers rely on this). Thread-safe.
#pragma once

#include "ktvantor/platform/Dispatch.hpp"

#include <atomic>
#include <mutex>
#include <optional>

namespace ktv {

class Fork {
 public:
  Fork() = default;
  Fork(const Fork&) = delete;
  Fork& operator=(const Fork&) = delete;

  void start();
  void end();
  void join();
  bool timeoutJoin(double seconds);

  [[nodiscard]] bool started() const;
  [[nodiscard]] bool done() const;

 private:
  mutable std::mutex mutex_;
  bool started_ = false;                        // guarded by mutex_
  bool done_ = false;                           // guarded by mutex_
  std::optional<DispatchSemaphore> semaphore_;  // guarded by mutex_
};

class MultiFork {
 public:
  MultiFork() = default;
  MultiFork(const MultiFork&) = delete;
  MultiFork& operator=(const MultiFork&) = delete;

  void startThread() { activeThreads_.fetch_add(1, std::memory_order_acq_rel); }
  void end();
  void join();
  [[nodiscard]] int activeThreads() const { return activeThreads_.load(std::memory_order_acquire); }

 private:
  std::atomic<int> activeThreads_{0};
};

}  // namespace ktv
