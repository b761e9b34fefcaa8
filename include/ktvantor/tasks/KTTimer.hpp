// KTTimer: a restartable repeating timer with its own serial queue; KTRepeatTimer: a counted
// repeater.
//
// KTTimer
// - Each timer owns a serial queue labelled "com.app.loopManager.queue" (user-initiated). Every
//   state change (loop, stop, restartLoop) runs on that queue: called from elsewhere it is
//   submitted asynchronously and takes effect shortly after the call returns; called from the
//   timer's own closure it takes effect at once. sync on queue() waits until earlier calls have
//   taken effect.
// - loop(...) replaces any earlier schedule and closure: the old closure never runs after the new
//   loop has taken effect. The first firing is at once (triggerImmediately) or one interval later;
//   then every interval, both truncated to whole milliseconds (an interval under 1 ms fires once).
//   Firings are planned from the first deadline, so they do not drift; firings missed while the
//   closure was still running are merged.
// - Closures run on the timer's queue, one at a time; a slow closure delays the next firing. An
//   exception thrown by the closure is printed and dropped.
// - stop() cancels the schedule and clears isLooping and the active closure; the settings stay
//   stored, so restartLoop() resumes with the last name, interval, tolerance and closure (first
//   firing one interval later).
// - fireOnce runs a closure once on the main thread after a delay (a one-shot timer of the main run
//   loop, which must be running), and also at once on the caller's thread when triggerImmediately.
// - Destroying the timer cancels its schedule and, unless done from the timer's own closure, waits
//   for a closure that is running at that moment: no closure runs after the destructor returns.
//   So a closure must not wait for the thread that destroys its timer.
// - Encoding stores only `name` (JSON key "name").
//
// KTRepeatTimer runs its closure `repetitions` times, the first one interval after construction
// and then every interval (planned from the start, no drift), on a queue of its own; construction
// returns at once. The repetitions continue when the object is destroyed; cancel() ends them.
#pragma once

#include "ktvantor/platform/Dispatch.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace ktv {

namespace detail {
struct KTTimerState;
struct KTRepeatTimerState;
}  // namespace detail

class KTTimer {
 public:
  explicit KTTimer(std::optional<double> tolerance = std::nullopt);
  // Creates the timer and, when doLoop, starts loop(name, interval, tolerance, triggerImmediately,
  // closure). Intervals are in seconds.
  KTTimer(std::string name, bool doLoop, double interval, std::optional<double> tolerance,
          bool triggerImmediately, Block closure);
  KTTimer(std::string name, bool doLoop, double interval, bool triggerImmediately, Block closure);
  ~KTTimer();
  // A moved-from timer may only be destroyed or assigned to.
  KTTimer(KTTimer&&) noexcept;
  KTTimer& operator=(KTTimer&&) noexcept;
  KTTimer(const KTTimer&) = delete;
  KTTimer& operator=(const KTTimer&) = delete;

  // (Re)starts the repeating loop with this closure (see the file comment) and stores the settings.
  // The form without a tolerance keeps the stored tolerance.
  void loop(std::string name, double interval, std::optional<double> tolerance, bool triggerImmediately,
            Block closure);
  void loop(std::string name, double interval, bool triggerImmediately, Block closure);
  void stop();
  // Starts the loop again with the stored settings; does nothing when no loop was ever started.
  void restartLoop();

  // Runs the closure once on the main thread after `after` seconds (and also now, on this thread,
  // when triggerImmediately). The returned item cancels the pending run. The instance form keeps
  // the item as the timer's run-loop timer.
  DispatchWorkItem fireOnce(double after, bool triggerImmediately, Block closure);
  static DispatchWorkItem fireOnceDetached(double after, bool triggerImmediately, Block closure);

  [[nodiscard]] const std::string& id() const;
  [[nodiscard]] std::string name() const;
  void setName(std::string name);
  [[nodiscard]] double interval() const;
  [[nodiscard]] std::optional<double> tolerance() const;
  [[nodiscard]] bool isLooping() const;
  void setIsLooping(bool looping);
  // The last one-shot timer of fireOnce, if any.
  [[nodiscard]] std::optional<DispatchWorkItem> timer() const;
  // The timer's own serial queue.
  [[nodiscard]] const DispatchQueue& queue() const;

 private:
  std::shared_ptr<detail::KTTimerState> state_;
};

void to_json(nlohmann::ordered_json& j, const KTTimer& timer);
void from_json(const nlohmann::ordered_json& j, KTTimer& timer);

class KTRepeatTimer {
 public:
  // Starts the repetitions (see the file comment). Zero or negative repetitions run nothing; a
  // negative interval counts as zero.
  KTRepeatTimer(double interval, int repetitions, Block closure);
  KTRepeatTimer(const KTRepeatTimer&) = delete;
  KTRepeatTimer& operator=(const KTRepeatTimer&) = delete;

  // Stops the repetitions that have not started yet.
  void cancel();
  // How many repetitions have finished.
  [[nodiscard]] int completedRepetitions() const;

 private:
  std::shared_ptr<detail::KTRepeatTimerState> state_;
};

}  // namespace ktv
