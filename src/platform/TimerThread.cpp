#include "platform/TimerThread.hpp"

#include <thread>

namespace ktv::detail {

TimerThread& TimerThread::instance() {
  // Never destroyed: the detached timer thread may be waiting when the process exits.
  static TimerThread* timer = new TimerThread;
  return *timer;
}

TimerThread::TimerThread() {
  std::thread([this] { loop(); }).detach();
}

void TimerThread::schedule(SteadyClock::time_point deadline, std::shared_ptr<TimerEntry> entry) {
  std::lock_guard lock(mutex_);
  const bool earliest = heap_.empty() || deadline < heap_.top().deadline;
  heap_.push({deadline, sequence_++, std::move(entry)});
  if (earliest) changed_.notify_one();
}

void TimerThread::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (heap_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto deadline = heap_.top().deadline;
    if (SteadyClock::now() < deadline) {
      changed_.wait_until(lock, deadline);
      continue;
    }
    auto entry = heap_.top().entry;
    heap_.pop();
    lock.unlock();
    entry->fire();
    entry.reset();
    lock.lock();
  }
}

}  // namespace ktv::detail
