// Dates in the remote records' JSON: seconds (with fraction) since 2001-01-01 00:00:00 UTC.
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <chrono>

namespace ktv::detail {

inline constexpr double kReferenceDate = 978307200.0;  // in seconds since 1970

inline double toReferenceSeconds(Date date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count() - kReferenceDate;
}

// Microseconds survive the double exactly for centuries around the reference date.
inline Date fromReferenceSeconds(double seconds) {
  return Date(
      std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(seconds + kReferenceDate)));
}

}  // namespace ktv::detail
