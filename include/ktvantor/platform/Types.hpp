// Vocabulary types shared by every area.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace ktv {

// Bytes.
using Data = std::vector<std::uint8_t>;

// A point in time.
using Date = std::chrono::system_clock::time_point;

// Durations given as seconds, as the framework's operations take them.
using Seconds = std::chrono::duration<double>;

// The steady clock used for every deadline and timeout.
using SteadyClock = std::chrono::steady_clock;

// Converts seconds to a steady-clock duration, saturating negative values at zero.
[[nodiscard]] inline SteadyClock::duration toSteady(double seconds) {
  if (!(seconds > 0)) return SteadyClock::duration::zero();
  if (seconds > 1e9) seconds = 1e9;
  return std::chrono::duration_cast<SteadyClock::duration>(Seconds(seconds));
}

}  // namespace ktv
