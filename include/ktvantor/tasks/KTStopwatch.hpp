// KTStopwatch: a pausable stopwatch that adds up running slices on the steady clock.
//
// start() begins a slice (restarting the current one when already running); pause() adds the
// running slice to the total and stops; currentSlice() is the running slice's length (0 when
// paused); getDuration() is the total plus the running slice. All in seconds. Thread-safe.
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <mutex>
#include <optional>

namespace ktv {

class KTStopwatch {
 public:
  KTStopwatch() = default;

  void start();
  void pause();
  [[nodiscard]] double currentSlice() const;
  [[nodiscard]] double getDuration() const;
  // Seconds of the finished slices.
  [[nodiscard]] double elapsedTime() const;

 private:
  [[nodiscard]] double currentSliceLocked() const;

  mutable std::mutex mutex_;
  std::optional<SteadyClock::time_point> currentSliceStartTime_;
  double elapsedTime_ = 0;
};

}  // namespace ktv
