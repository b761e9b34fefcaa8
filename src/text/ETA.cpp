/*
 * Estimates the time remaining by proportion: remaining = elapsed × (1 − p) / p, where p is the
 * fraction done. Saturating helpers keep date arithmetic in int64 nanoseconds. ETA guards its
 * fields with a mutex and caches the estimated finish date for checkInterval seconds.
 * DiscorsiveETA turns a count of seconds into a spoken phrase, and shortText into compact "1h 02m
 * 05s" text.
 */
#include "ktvantor/text/ETA.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace ktv {

namespace detail {
namespace {

using Nanos = std::chrono::nanoseconds;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// now - start in nanoseconds, saturating instead of overflowing for dates far apart.
std::int64_t nanosBetween(Date start, Date now) {
  const std::int64_t a = std::chrono::duration_cast<Nanos>(now.time_since_epoch()).count();
  const std::int64_t b = std::chrono::duration_cast<Nanos>(start.time_since_epoch()).count();
  std::int64_t result = 0;
  // On overflow the result pins to the end the true difference lies toward.
  if (__builtin_sub_overflow(a, b, &result)) return a > b ? kInt64Max : kInt64Min;
  return result;
}

// date + seconds, saturating at the ends of the Date range.
Date addSeconds(Date date, std::int64_t seconds) {
  const std::int64_t base = std::chrono::duration_cast<Nanos>(date.time_since_epoch()).count();
  std::int64_t delta = 0;
  std::int64_t result = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &delta) ||
      __builtin_add_overflow(base, delta, &result)) {
    // Saturates by the sign of seconds alone.
    result = seconds > 0 ? kInt64Max : kInt64Min;
  }
  return Date(std::chrono::duration_cast<Date::duration>(Nanos(result)));
}

// Truncates toward zero; beyond the int64 range saturates; NaN gives 0.
std::int64_t truncateToInt64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  if (value >= 9223372036854775808.0) return kInt64Max;
  if (value < -9223372036854775808.0) return kInt64Min;
  return static_cast<std::int64_t>(value);
}

std::string twoDigits(std::uint64_t value) {
  // Example: 7 gives "07".
  return (value < 10 ? "0" : "") + std::to_string(value);
}

// The fixed rows of the conversational text, below 150 seconds: the first row with s < below.
struct Row {
  std::int64_t below;
  std::string_view text;
};
constexpr std::array<Row, 11> kRows{{
    {5, "About 5 seconds..."},
    {10, "About 10 seconds..."},
    {15, "About 15 seconds..."},
    {20, "About 20 seconds..."},
    {30, "About 30 seconds..."},
    {40, "About 40 seconds..."},
    {45, "About 45 seconds..."},
    {50, "About 50 seconds..."},
    {60, "About a minute..."},
    {105, "About a minute and a half..."},
    {150, "About two minutes..."},
}};

}  // namespace
}  // namespace detail

// DiscorsiveETA

std::string DiscorsiveETA::getString(std::int64_t s) {
  for (const auto& row : detail::kRows) {
    // Example: s = 12 passes the rows for 5 and 10 and returns "About 15 seconds...". Negative
    // values hit the first row.
    if (s < row.below) return std::string(row.text);
  }
  // Minutes: 2 to 15, then 20 to 60 in steps of 5.
  for (std::int64_t m = 2; m <= 60; m += (m < 15 ? 1 : 5)) {
    // Each minute m covers s below m minutes and 30 seconds. Example: 400 fails at m = 6 (390) and
    // matches m = 7 (450).
    if (s < 30 + 60 * m) return "About " + std::to_string(m) + " minutes...";
  }
  for (std::int64_t m = 65; m <= 115; m += 5) {
    // Example: s = 4000 is below 180 + 60 × 65 = 4080, giving "About 1 hour and 5 minutes...".
    if (s < 180 + 60 * m) return "About 1 hour and " + std::to_string(m - 60) + " minutes...";
  }
  for (std::int64_t h = 2; h <= 24; ++h) {
    if (s < 1000 + 3600 * h) return "About " + std::to_string(h) + " hours...";
  }
  return "It should take a lot...";
}

std::string DiscorsiveETA::getString(double seconds) {
  return getString(detail::truncateToInt64(seconds));
}

// ETA

ETA::ETA(Date now) : startTime_(now), lastEta_(now) {}

Date ETA::startTime() const {
  std::lock_guard lock(mutex_);
  return startTime_;
}

void ETA::setStartTime(Date startTime) {
  std::lock_guard lock(mutex_);
  startTime_ = startTime;
}

double ETA::percentage() const {
  std::lock_guard lock(mutex_);
  return percentage_;
}

void ETA::setPercentage(double percentage) {
  std::lock_guard lock(mutex_);
  percentage_ = percentage;
}

std::string ETA::id() const {
  std::lock_guard lock(mutex_);
  return id_;
}

void ETA::setId(std::string id) {
  std::lock_guard lock(mutex_);
  id_ = std::move(id);
}

std::optional<Date> ETA::lastCheck() const {
  std::lock_guard lock(mutex_);
  return lastCheck_;
}

std::int64_t ETA::checkInterval() const {
  std::lock_guard lock(mutex_);
  return checkInterval_;
}

void ETA::setCheckInterval(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  checkInterval_ = seconds;
}

Date ETA::lastEta() const {
  std::lock_guard lock(mutex_);
  return lastEta_;
}

Date ETA::getETA(Date now) {
  std::lock_guard lock(mutex_);
  // The cached date is returned until checkInterval seconds after the last check have passed.
  // Example: with interval 5, a call 3 s after a check reuses lastEta_.
  if (lastCheck_ && detail::addSeconds(*lastCheck_, checkInterval_) >= now) return lastEta_;
  lastEta_ = calc(startTime_, percentage_, now);
  lastCheck_ = now;
  return lastEta_;
}

double ETA::remainingTime(Date now) const {
  std::lock_guard lock(mutex_);
  return static_cast<double>(secondsToGo(startTime_, percentage_, now));
}

double ETA::elapsedTime(Date now) const {
  std::lock_guard lock(mutex_);
  // The elapsed time has millisecond resolution: whole milliseconds first.
  const std::int64_t millis = detail::nanosBetween(startTime_, now) / 1'000'000;
  return static_cast<double>(millis) / 1000.0;
}

std::string ETA::readableRamaimingTime(Date now) const {
  std::lock_guard lock(mutex_);
  return DiscorsiveETA::getString(secondsToGo(startTime_, percentage_, now));
}

std::int64_t ETA::secondsToGo(Date startTime, double percentage, Date now) {
  if (!std::isfinite(percentage)) return 0;
  // A zero fraction gives a fixed 12345 seconds instead of dividing by zero.
  if (percentage == 0) return 12345;
  // Negative and tiny fractions are raised to 0.00001, so the ratio stays finite.
  const double p = std::max(percentage, 0.00001);
  const double ratio = (1 - p) / p;
  // Whole seconds only. Example: p = 0.25 and 60 s elapsed give ratio 3, so 180 s.
  const std::int64_t elapsed = detail::nanosBetween(startTime, now) / 1'000'000'000;
  return detail::truncateToInt64(ratio * static_cast<double>(elapsed));
}

Date ETA::calc(Date startTime, double percentage, Date now) {
  return detail::addSeconds(now, secondsToGo(startTime, percentage, now));
}

std::string ETA::getRemaining(Date startTime, double percentage, Date now) {
  return shortText(secondsToGo(startTime, percentage, now));
}

std::string ETA::shortText(std::int64_t seconds) {
  // A negative number (work past its estimate) is written as "-" and the text of its magnitude.
  const bool negative = seconds < 0;
  const std::uint64_t s =
      negative ? 0 - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
  const std::string sign = negative ? "-" : "";
  const std::uint64_t sec = s % 60;
  const std::uint64_t min = (s / 60) % 60;
  const std::uint64_t h = s / 3600;
  // Example: 45 gives "45s", and 120 gives "2m 00s".
  if (s < 3600 && min == 0) return sign + std::to_string(sec) + "s";
  const std::string secondsPart = detail::twoDigits(sec) + "s";
  if (s < 3600) return sign + std::to_string(min) + "m " + secondsPart;
  // Example: 3725 gives "1h 02m 05s".
  return sign + std::to_string(h) + "h " + detail::twoDigits(min) + "m " + secondsPart;
}

// LocalETA

std::string LocalETA::getRemaining(double percentage, Date now) const {
  return ETA::getRemaining(startTime_, percentage, now);
}

std::string LocalETA::getDiscorsiveEta(double percentage, Date now) const {
  return DiscorsiveETA::getString(ETA::secondsToGo(startTime_, percentage, now));
}

double LocalETA::elapsed(Date now) const {
  // Keeps full nanosecond precision, unlike elapsedTime(), which truncates to milliseconds.
  return std::chrono::duration<double>(std::chrono::nanoseconds(detail::nanosBetween(startTime_, now)))
      .count();
}

}  // namespace ktv
