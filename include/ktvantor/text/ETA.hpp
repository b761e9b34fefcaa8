// Remaining-time estimates of long-running work and their texts: ETA (an estimate that refreshes at
// most every few seconds), LocalETA (a start time and its texts) and DiscorsiveETA (the
// conversational text, "About 3 minutes...").
//
// Every operation that depends on the current time takes it as a last `now` argument that
// defaults to the system clock, so a caller (or a test) can evaluate an estimate at a chosen
// moment.
//
// The estimate from a completed fraction p (0 to 1) of work started at `startTime`
// (`secondsToGo`): a non-finite p gives 0; p exactly 0 gives 12345, a placeholder meaning
// "unknown"; otherwise p is raised to at least 0.00001 and the result is
// trunc((1 - p) / p * elapsed), where elapsed is the whole seconds since `startTime` (truncated).
// A p above 1 gives a negative number of seconds. Results beyond the 64-bit range saturate.
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <concepts>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

namespace ktv {

namespace detail {
// An integer of any type as int64, saturating unsigned values above the int64 range.
template <std::integral T>
[[nodiscard]] constexpr std::int64_t saturatingInt64(T value) {
  if constexpr (std::is_unsigned_v<T>) {
    if (value > static_cast<std::make_unsigned_t<std::int64_t>>(std::numeric_limits<std::int64_t>::max())) {
      return std::numeric_limits<std::int64_t>::max();
    }
  }
  return static_cast<std::int64_t>(value);
}
}  // namespace detail

// The conversational text of a number of seconds: "About 5 seconds..." up to "About 24 hours...",
// then "It should take a lot...". Fixed English texts; stateless, callable from any thread.
//
//   below 5: "About 5 seconds..."      5-9: "About 10 seconds..."   10-14: "About 15 seconds..."
//   15-19: "About 20 seconds..."       20-29: "About 30 seconds..." 30-39: "About 40 seconds..."
//   40-44: "About 45 seconds..."       45-49: "About 50 seconds..." 50-59: "About a minute..."
//   60-104: "About a minute and a half..."                          105-149: "About two minutes..."
//   then the first m of 2..15, 20, 25, .., 60 with s < 30 + 60m: "About <m> minutes..."
//   then the first m of 65, 70, .., 115 with s < 180 + 60m: "About 1 hour and <m - 60> minutes..."
//   then the first h of 2..24 with s < 1000 + 3600h: "About <h> hours..."
//   from 87400 on: "It should take a lot..."
class DiscorsiveETA {
 public:
  DiscorsiveETA() = delete;

  [[nodiscard]] static std::string getString(std::int64_t s);
  // Other integer types, without ambiguity against the double form.
  template <std::integral T>
  [[nodiscard]] static std::string getString(T s) {
    return getString(detail::saturatingInt64(s));
  }
  // The seconds truncated toward zero; values beyond the 64-bit range saturate and NaN counts as 0
  // (as a non-finite fraction does for ETA::secondsToGo).
  [[nodiscard]] static std::string getString(double seconds);
};

// An estimate of the completion time of work that reports its completed fraction.
//
// The estimate (`getETA`) is computed afresh at most once every `checkInterval` seconds (5 by
// default): within that interval it returns the previous completion date unchanged, however
// often or however much `percentage` changed. `percentage` is the completed fraction, 0 to 1.
// Threading: every member may be called from any thread; state is guarded by an internal lock.
// Never fails: odd fractions give the neutral results described in the file comment.
class ETA {
 public:
  // Starts now: `startTime` and `lastEta` are `now`, `percentage` 0, `id` empty, no `lastCheck`.
  explicit ETA(Date now = std::chrono::system_clock::now());
  ETA(const ETA&) = delete;
  ETA& operator=(const ETA&) = delete;

  [[nodiscard]] Date startTime() const;
  void setStartTime(Date startTime);
  [[nodiscard]] double percentage() const;
  void setPercentage(double percentage);
  [[nodiscard]] std::string id() const;
  void setId(std::string id);
  // When the last fresh estimate was computed; empty before the first.
  [[nodiscard]] std::optional<Date> lastCheck() const;
  [[nodiscard]] std::int64_t checkInterval() const;
  void setCheckInterval(std::int64_t seconds);
  // The completion date of the last fresh estimate (the creation time before the first).
  [[nodiscard]] Date lastEta() const;

  // The estimated completion time: `lastEta` while `lastCheck` + `checkInterval` is not earlier
  // than now; otherwise now + secondsToGo(startTime, percentage), which becomes `lastEta`, with
  // `lastCheck` = now.
  [[nodiscard]] Date getETA(Date now = std::chrono::system_clock::now());
  // secondsToGo(startTime, percentage) as a double.
  [[nodiscard]] double remainingTime(Date now = std::chrono::system_clock::now()) const;
  // Seconds since `startTime` in whole milliseconds (truncated).
  [[nodiscard]] double elapsedTime(Date now = std::chrono::system_clock::now()) const;
  // The conversational text (DiscorsiveETA) of the seconds to go.
  [[nodiscard]] std::string readableRamaimingTime(Date now = std::chrono::system_clock::now()) const;

  // See the file comment.
  [[nodiscard]] static std::int64_t secondsToGo(Date startTime, double percentage,
                                                Date now = std::chrono::system_clock::now());
  // now + secondsToGo(startTime, percentage) seconds (saturating at the ends of the Date range).
  [[nodiscard]] static Date calc(Date startTime, double percentage,
                                 Date now = std::chrono::system_clock::now());
  // The short text (shortText) of secondsToGo(startTime, percentage).
  [[nodiscard]] static std::string getRemaining(Date startTime, double percentage,
                                                Date now = std::chrono::system_clock::now());

  // The short clock-like text of a number of seconds: "45s" within the first minute, "2m 05s"
  // below an hour, "1h 02m 05s" from an hour on (minutes and seconds two digits after a larger
  // unit). A negative number is the text of its magnitude after a "-" ("-2m 05s").
  [[nodiscard]] static std::string shortText(std::int64_t seconds);
  template <std::integral T>
  [[nodiscard]] static std::string shortText(T seconds) {
    return shortText(detail::saturatingInt64(seconds));
  }

 private:
  mutable std::mutex mutex_;
  Date startTime_;
  double percentage_ = 0;
  std::string id_;
  std::optional<Date> lastCheck_;
  std::int64_t checkInterval_ = 5;
  Date lastEta_;
};

// A start time and the remaining-time texts of a completed fraction (0 to 1) measured from it.
// Immutable after construction: callable from any thread. Never fails.
class LocalETA {
 public:
  explicit LocalETA(Date now = std::chrono::system_clock::now()) : startTime_(now) {}

  [[nodiscard]] Date startTime() const { return startTime_; }
  // The short text (ETA::shortText) of ETA::secondsToGo(startTime, percentage).
  [[nodiscard]] std::string getRemaining(double percentage,
                                         Date now = std::chrono::system_clock::now()) const;
  // The conversational text (DiscorsiveETA) of ETA::secondsToGo(startTime, percentage).
  [[nodiscard]] std::string getDiscorsiveEta(double percentage,
                                             Date now = std::chrono::system_clock::now()) const;
  // Seconds since startTime.
  [[nodiscard]] double elapsed(Date now = std::chrono::system_clock::now()) const;

 private:
  Date startTime_;
};

}  // namespace ktv
