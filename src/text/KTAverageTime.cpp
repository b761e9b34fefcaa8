/*
 * Time-measurement helpers built on system-clock Dates converted to whole milliseconds.
 * KTAverageTime adds up session lengths and divides by their count. KTTimeTaken keeps an optional
 * start and an optional result. KTChrono records a start stamp and, when given a callback, owns a
 * repeating KTTimer that reports the seconds since that start; the stamp and the timer are shared
 * across threads under mutex_.
 */
#include "ktvantor/text/KTAverageTime.hpp"

#include "ktvantor/tasks/KTTimer.hpp"

#include <utility>

namespace ktv {

// Rounds to the nearest millisecond, with halves going away from zero: 1,500,000 ns gives 2 and
// -1,500,000 ns gives -2. Integer division alone would truncate towards zero.
std::int64_t millisecondsSince1970(Date date) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
  std::int64_t ms = ns / 1'000'000;
  const std::int64_t rest = ns % 1'000'000;
  if (rest >= 500'000) ++ms;
  if (rest <= -500'000) --ms;
  return ms;
}

// KTAverageTime

void KTAverageTime::reset(Date now) {
  count = 0;
  totalElapsedTime = 0;
  lastTime = now;
}

void KTAverageTime::startSession(Date now) {
  lastTime = now;
}

void KTAverageTime::endSession(Date now) {
  // Adds the session length in seconds, at millisecond resolution, measured from the last reset or
  // startSession. For example, sessions of 1.5 s and 2.5 s make averageTime() return 2.0.
  totalElapsedTime +=
      static_cast<double>(millisecondsSince1970(now) - millisecondsSince1970(lastTime)) / 1000.0;
  ++count;
}

double KTAverageTime::averageTime() const {
  if (count < 1) return 0;
  return totalElapsedTime / static_cast<double>(count);
}

// KTTimeTaken

void KTTimeTaken::start(Date now) {
  startTime = now;
  timeTaken.reset();
}

void KTTimeTaken::end(Date now) {
  // An end without a matching start leaves any earlier result untouched.
  if (!startTime) return;
  timeTaken = std::chrono::duration<double>(now - *startTime).count();
  startTime.reset();
}

void KTTimeTaken::clear() {
  startTime.reset();
  timeTaken.reset();
}

void KTTimeTaken::calc(double& time, const std::function<void()>& block) {
  const auto begin = SteadyClock::now();
  if (block) block();
  time = std::chrono::duration<double>(SteadyClock::now() - begin).count();
}

// KTChrono

KTChrono::KTChrono(bool start, double callbackInterval, Callback callback)
    : callbackInterval_(callbackInterval),
      callback_(std::move(callback)),
      timeStampStart_(millisecondsSince1970(std::chrono::system_clock::now())) {
  if (start) this->start();
}

KTChrono::~KTChrono() = default;

void KTChrono::start(Date now) {
  const std::int64_t startMs = millisecondsSince1970(now);
  // Without a callback no timer is made, so isRunning() stays false after start even though the
  // start stamp is still updated.
  std::unique_ptr<KTTimer> fresh;
  if (callback_) {
    fresh = std::make_unique<KTTimer>(
        "KTChrono", true, callbackInterval_, false, [callback = callback_, startMs] {
          const std::int64_t nowMs = millisecondsSince1970(std::chrono::system_clock::now());
          callback(static_cast<double>(nowMs - startMs) / 1000.0);
        });
  }
  std::unique_ptr<KTTimer> old;
  {
    std::lock_guard lock(mutex_);
    timeStampStart_ = startMs;
    // The new timer is built before the lock is taken and swapped in under it; the old one leaves
    // scope only after the lock is released.
    old = std::exchange(timer_, std::move(fresh));
  }
  // Destroyed outside the lock: it waits for a callback that is running now.
}

void KTChrono::stop() {
  std::unique_ptr<KTTimer> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(timer_);
  }
}

double KTChrono::getTimePassed(Date now) const {
  std::lock_guard lock(mutex_);
  return static_cast<double>(millisecondsSince1970(now) - timeStampStart_) / 1000.0;
}

std::int64_t KTChrono::timeStampStart() const {
  std::lock_guard lock(mutex_);
  return timeStampStart_;
}

bool KTChrono::isRunning() const {
  std::lock_guard lock(mutex_);
  return timer_ != nullptr;
}

}  // namespace ktv
