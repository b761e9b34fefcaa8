// The process-wide timer thread: deadlines in order, whose due entries are fired on the timer
// thread. An entry's fire() must only post work (to a queue or the run loop), never run it.
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace ktv::detail {

struct TimerEntry {
  virtual ~TimerEntry() = default;
  virtual void fire() = 0;
};

// Names one scheduled entry, for cancel().
struct TimerToken {
  SteadyClock::time_point deadline;
  unsigned long long sequence = 0;
};

class TimerThread {
 public:
  static TimerThread& instance();
  TimerToken schedule(SteadyClock::time_point deadline, std::shared_ptr<TimerEntry> entry);
  // Removes an entry that has not fired yet and releases it at once (not on the timer thread, and
  // not under the timer's lock), so a cancelled deadline keeps no memory until it falls due. Does
  // nothing once the entry has fired.
  void cancel(const TimerToken& token);

 private:
  TimerThread();
  void loop();

  // Earliest deadline first; equal deadlines in scheduling order.
  using Key = std::pair<SteadyClock::time_point, unsigned long long>;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Key, std::shared_ptr<TimerEntry>> entries_;
  unsigned long long sequence_ = 0;
};

}  // namespace ktv::detail
