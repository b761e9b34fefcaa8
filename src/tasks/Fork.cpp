/*
 * Lets one thread wait for another to signal completion, through a semaphore that start() replaces
 * with a new one. started_ and done_ are read and written under mutex_, while wait() is always
 * called on the semaphore taken out under the lock, so end() can take the lock as a thread waits.
 * MultiFork only keeps an atomic thread count that never goes below zero.
 */
#include "ktvantor/tasks/Fork.hpp"

#include "ktvantor/platform/Print.hpp"

namespace ktv {

void Fork::start() {
  std::lock_guard lock(mutex_);
  started_ = true;
  done_ = false;
  // A new zero semaphore per start() drops any signal left from an earlier round.
  semaphore_.emplace(0);
}

void Fork::end() {
  std::optional<DispatchSemaphore> semaphore;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    // The semaphore is taken out under the lock and signalled outside it.
    semaphore = semaphore_;
  }
  if (semaphore) {
    semaphore->signal();
  } else {
    print("Fork.end() called before start(): nothing to signal");
  }
}

void Fork::join() {
  std::optional<DispatchSemaphore> semaphore;
  {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    semaphore = semaphore_;
  }
  // started_ was true under the lock, and start() is the only place shown that sets it, always
  // together with the semaphore.
  semaphore->wait();
  std::lock_guard lock(mutex_);
  started_ = false;
}

bool Fork::timeoutJoin(double seconds) {
  std::optional<DispatchSemaphore> semaphore;
  {
    std::lock_guard lock(mutex_);
    // Not started: true after a finished join or timeoutJoin, false before any start().
    if (!started_) return done_;
    semaphore = semaphore_;
  }
  const bool ended = semaphore->wait(seconds);
  if (ended) {
    std::lock_guard lock(mutex_);
    // On timeout started_ stays true, so a later join or timeoutJoin can still wait for the same
    // end().
    started_ = false;
  }
  return ended;
}

bool Fork::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool Fork::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

void MultiFork::end() {
  int current = activeThreads_.load(std::memory_order_acquire);
  // compare_exchange_weak reloads current on failure, so the loop retries against the latest count
  // and stops at zero.
  while (current > 0 &&
         !activeThreads_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
  }
}

void MultiFork::join() {
  int current = activeThreads_.load(std::memory_order_acquire);
  // Drops the count straight to zero without waiting for anything.
  while (current > 0 && !activeThreads_.compare_exchange_weak(current, 0, std::memory_order_acq_rel)) {
  }
}

}  // namespace ktv
