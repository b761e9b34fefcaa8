// Small stopwatches: KTAverageTime (the average length of repeated sessions), KTTimeTaken (one
// measured duration) and KTChrono (time since a start, optionally reported by a repeating timer).
//
// Operations that read the current time take it as a last `now` argument that defaults to the
// system clock, so a caller (or a test) can measure against chosen moments.
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace ktv {

class KTTimer;

// A date in whole milliseconds since 1970-01-01 UTC, rounded half away from zero.
[[nodiscard]] std::int64_t millisecondsSince1970(Date date);

// The average length of repeated sessions: startSession() marks a start, endSession() adds the
// time since that mark (in whole milliseconds) and counts one session.
// A plain value: copy freely; not synchronised (guard it when threads share it). Never fails.
struct KTAverageTime {
  std::int64_t count = 0;
  double totalElapsedTime = 0;                       // seconds
  Date lastTime = std::chrono::system_clock::now();  // start of the current session

  // Back to no sessions: count 0, total 0, lastTime = now.
  void reset(Date now = std::chrono::system_clock::now());
  // lastTime = now.
  void startSession(Date now = std::chrono::system_clock::now());
  // totalElapsedTime += (millisecondsSince1970(now) - millisecondsSince1970(lastTime)) / 1000, and
  // one more session. Without startSession() it measures from the creation or the last reset.
  void endSession(Date now = std::chrono::system_clock::now());
  // totalElapsedTime / count, or 0 before the first session.
  [[nodiscard]] double averageTime() const;

  bool operator==(const KTAverageTime&) const = default;
};

// One measured duration: start() ... end() stores the seconds between them in timeTaken.
// A plain value: copy freely; not synchronised. Never fails.
struct KTTimeTaken {
  std::optional<Date> startTime;
  std::optional<double> timeTaken;  // seconds

  // startTime = now, timeTaken cleared.
  void start(Date now = std::chrono::system_clock::now());
  // When started: timeTaken = seconds since startTime, then startTime cleared. Otherwise nothing
  // changes.
  void end(Date now = std::chrono::system_clock::now());
  // Clears startTime and timeTaken.
  void clear();

  // Runs block and writes its duration in seconds (steady clock) into time. When block throws, the
  // exception propagates and time is left unchanged.
  static void calc(double& time, const std::function<void()>& block);
};

// Time since a start, in seconds, optionally handed to a callback every `callbackInterval`
// seconds by a repeating KTTimer.
//
// - start() records timeStampStart (whole milliseconds since 1970, rounded) and, when a callback
//   is set, (re)starts the timer; the first call comes one interval after the start. The callback
//   runs on the timer's own serial queue, one call at a time, and receives the seconds since the
//   start. An interval that is not positive (or under a millisecond) gives a single call.
// - stop() ends the callbacks; getTimePassed() keeps measuring from the last start.
// - Before the first start() the chrono measures from its creation.
// Threading: every member may be called from any thread, and from the callback. Destroying the
// chrono (or stop/start from another thread) waits for a callback that is running at that
// moment, so a callback must not wait for the thread that does that. An exception thrown by the
// callback is printed and dropped.
class KTChrono {
 public:
  using Callback = std::function<void(double elapsedSeconds)>;

  // Starts at once when `start` is true.
  KTChrono(bool start, double callbackInterval, Callback callback);
  ~KTChrono();
  KTChrono(const KTChrono&) = delete;
  KTChrono& operator=(const KTChrono&) = delete;

  void start(Date now = std::chrono::system_clock::now());
  void stop();
  // Seconds since timeStampStart, in whole milliseconds.
  [[nodiscard]] double getTimePassed(Date now = std::chrono::system_clock::now()) const;

  [[nodiscard]] std::int64_t timeStampStart() const;
  [[nodiscard]] double callbackInterval() const { return callbackInterval_; }
  // True from a start() with a callback until stop().
  [[nodiscard]] bool isRunning() const;

 private:
  const double callbackInterval_;
  const Callback callback_;
  mutable std::mutex mutex_;
  std::int64_t timeStampStart_;
  std::unique_ptr<KTTimer> timer_;
};

}  // namespace ktv
