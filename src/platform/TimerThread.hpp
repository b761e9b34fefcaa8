// The process-wide timer thread: a deadline heap whose due entries are fired on the timer thread.
// An entry's fire() must only post work (to a queue or the run loop), never run it.
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

namespace ktv::detail {

struct TimerEntry {
  virtual ~TimerEntry() = default;
  virtual void fire() = 0;
};

class TimerThread {
 public:
  static TimerThread& instance();
  void schedule(SteadyClock::time_point deadline, std::shared_ptr<TimerEntry> entry);

 private:
  TimerThread();
  void loop();

  struct Slot {
    SteadyClock::time_point deadline;
    unsigned long long sequence;
    std::shared_ptr<TimerEntry> entry;
    // Earliest deadline first; equal deadlines in scheduling order.
    bool operator>(const Slot& other) const {
      return deadline != other.deadline ? deadline > other.deadline : sequence > other.sequence;
    }
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::priority_queue<Slot, std::vector<Slot>, std::greater<>> heap_;
  unsigned long long sequence_ = 0;
};

}  // namespace ktv::detail
