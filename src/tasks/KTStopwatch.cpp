/*
 * Accumulates steady-clock seconds over start/pause slices under a mutex; getDuration() adds the
 * open slice to the closed ones. Calling start() again restarts the open slice and drops its time.
 */
#include "ktvantor/tasks/KTStopwatch.hpp"

namespace ktv {

void KTStopwatch::start() {
  std::lock_guard lock(mutex_);
  currentSliceStartTime_ = SteadyClock::now();
}

void KTStopwatch::pause() {
  std::lock_guard lock(mutex_);
  elapsedTime_ += currentSliceLocked();
  currentSliceStartTime_.reset();
}

double KTStopwatch::currentSlice() const {
  std::lock_guard lock(mutex_);
  return currentSliceLocked();
}

double KTStopwatch::getDuration() const {
  std::lock_guard lock(mutex_);
  return elapsedTime_ + currentSliceLocked();
}

double KTStopwatch::elapsedTime() const {
  std::lock_guard lock(mutex_);
  return elapsedTime_;
}

double KTStopwatch::currentSliceLocked() const {
  // No open slice counts as 0, so pause() without start() adds nothing.
  if (!currentSliceStartTime_) return 0;
  return std::chrono::duration<double>(SteadyClock::now() - *currentSliceStartTime_).count();
}

}  // namespace ktv
