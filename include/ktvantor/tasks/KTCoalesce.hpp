// KTCoalesce: runs a task now, and of the requests that arrive while it runs keeps only the latest.
//
// perform(delay, task):
// - When idle: the task is submitted at once to the background global queue.
// - While a task runs (or waits for its delayed start): the request replaces any earlier waiting
//   request (only the latest survives).
// - When a task ends and a request is waiting, that request starts `delay` seconds later (its own
//   delay, or the default given at construction); otherwise the coalescer becomes idle.
// So a burst of requests during one run leads to exactly one more run. Thread-safe; a handle:
// pending work keeps its state alive.
#pragma once

#include "ktvantor/platform/Dispatch.hpp"

#include <memory>
#include <optional>

namespace ktv {

class KTCoalesce {
 public:
  explicit KTCoalesce(double delay);

  void perform(std::optional<double> delay, Block task);
  void perform(Block task) { perform(std::nullopt, std::move(task)); }

  [[nodiscard]] double defaultDelay() const;
  [[nodiscard]] bool isRunning() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ktv
