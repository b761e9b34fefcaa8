/*
 * Runs one detached thread that keeps scheduled entries in a map ordered by deadline, then by
 * sequence number. It sleeps until the earliest entry is due and fires it with the lock released.
 * schedule() wakes the thread only when the new entry becomes the earliest. cancel() extracts an
 * entry by its token.
 */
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

TimerToken TimerThread::schedule(SteadyClock::time_point deadline, std::shared_ptr<TimerEntry> entry) {
  std::lock_guard lock(mutex_);
  // The sequence number makes every key unique, even for equal deadlines, so emplace never
  // collides and a token names exactly one entry.
  const Key key{deadline, sequence_++};
  // Decided before inserting: a later deadline needs no wake-up, because the thread is already
  // waiting for an earlier one.
  const bool earliest = entries_.empty() || key < entries_.begin()->first;
  entries_.emplace(key, std::move(entry));
  if (earliest) changed_.notify_one();
  return {key.first, key.second};
}

void TimerThread::cancel(const TimerToken& token) {
  decltype(entries_)::node_type removed;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(Key{token.deadline, token.sequence});
    if (it == entries_.end()) return;
    removed = entries_.extract(it);
  }
  // `removed` (and whatever the entry captured) is released here, outside the lock.
}

void TimerThread::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (entries_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto deadline = entries_.begin()->first.first;
    if (SteadyClock::now() < deadline) {
      // Wakes on notify, on timeout or spuriously; continuing re-reads the head, so a new earlier
      // entry or a cancelled head is seen.
      changed_.wait_until(lock, deadline);
      continue;
    }
    auto due = entries_.extract(entries_.begin());
    lock.unlock();
    due.mapped()->fire();
    // Releases the entry before retaking the lock, so its destructor never runs under mutex_.
    due = {};
    lock.lock();
  }
}

}  // namespace ktv::detail
