// Pressure tasks: bursts of requests for the same work, of which only the latest matters.
//
// KTPressureTask
// - Every call (loop and stop included) is handed to the task's own serial queue
//   ("works.tarvo.ktpressuretask.<id>") and takes effect there in call order under the state lock;
//   calls return at once. So stop() followed by loop() leaves the new loop running. The tasks
//   themselves run on a background queue, so requests are handled while a task runs.
// - perform(after: d, task) debounces: the task replaces any pending one and runs d seconds after
//   the last call of a burst (an earlier scheduled run is cancelled). A task already running is not
//   waited for: the next scheduled one may start while it still runs.
// - perform(thenWait: w, task) runs the task at once when nothing is running or scheduled, and
//   keeps the latest request that arrives meanwhile; w seconds after a run, the kept request runs
//   (and the next kept one w seconds after that), so the latest request is never left behind.
// - loop(interval, task) runs the task every interval (a KTTimer, on the timer's queue), replacing
//   an earlier loop; stop() cancels a scheduled run, a kept request and the loop. Requests made
//   before stop() are handled before it.
// - Destroying the object cancels what is scheduled; a task already running finishes.
//
// KTPressureActorTask: the same debounce, plus perform(task), which runs the task now on a
// background queue when nothing runs, or keeps it as the single waiting request (replacing an
// older waiting one) to run when the running one ends. Its state lives on its own serial queue.
// The returned future tells whether the task ran (false: it was replaced or stopped first).
#pragma once

#include "ktvantor/platform/Dispatch.hpp"

#include <future>
#include <memory>

namespace ktv {

namespace detail {
struct PressureTaskState;
struct PressureActorState;
}  // namespace detail

class KTPressureTask {
 public:
  KTPressureTask();
  ~KTPressureTask();
  KTPressureTask(const KTPressureTask&) = delete;
  KTPressureTask& operator=(const KTPressureTask&) = delete;

  void perform(double after, Block task);
  void performThenWait(double thenWait, Block task);
  void loop(double interval, Block task);
  void stop();

  [[nodiscard]] const DispatchQueue& queue() const;

 private:
  std::shared_ptr<detail::PressureTaskState> state_;
};

class KTPressureActorTask {
 public:
  KTPressureActorTask();
  ~KTPressureActorTask();
  KTPressureActorTask(const KTPressureActorTask&) = delete;
  KTPressureActorTask& operator=(const KTPressureActorTask&) = delete;

  void perform(double after, Block task);
  std::future<bool> perform(Block task);
  void stop();

 private:
  std::shared_ptr<detail::PressureActorState> state_;
};

}  // namespace ktv
