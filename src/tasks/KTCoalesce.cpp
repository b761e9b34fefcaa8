/*
 * Runs tasks on a background queue one at a time while collapsing bursts: while a task runs, each
 * new perform() replaces the one task waiting behind it. State is shared through shared_ptr and
 * captured by every work item, so it lives until queued items finish. finish() hands the running
 * flag straight to the waiting task or clears it.
 */
#include "ktvantor/tasks/KTCoalesce.hpp"

#include "ktvantor/core/detail/Guarded.hpp"

#include <mutex>

namespace ktv {

struct KTCoalesce::State : std::enable_shared_from_this<State> {
  const double defaultDelay;
  const DispatchQueue queue = DispatchQueue::global(QoS::background);
  mutable std::mutex mutex;
  bool isRunning = false;                           // guarded by mutex
  std::optional<DispatchWorkItem> pendingWorkItem;  // guarded by mutex
  double pendingDelay = 0;                          // guarded by mutex

  explicit State(double delay) : defaultDelay(delay) {}

  DispatchWorkItem makeItem(Block task) {
    // Each item holds the State, so finish() can still run after its KTCoalesce is gone.
    return DispatchWorkItem([self = shared_from_this(), task = std::move(task)] {
      detail::invokeGuarded("KTCoalesce task", task);
      self->finish();
    });
  }

  void finish() {
    std::optional<DispatchWorkItem> next;
    double delay = 0;
    {
      std::lock_guard lock(mutex);
      if (pendingWorkItem) {
        next = std::exchange(pendingWorkItem, std::nullopt);
        delay = pendingDelay;
      } else {
        isRunning = false;
      }
    }
    // The waiting task is started only after the current one ended, after its own delay.
    if (next) queue.asyncAfter(delay, *next);
  }
};

KTCoalesce::KTCoalesce(double delay) : state_(std::make_shared<State>(delay)) {}

void KTCoalesce::perform(std::optional<double> delay, Block task) {
  auto item = state_->makeItem(std::move(task));
  {
    std::lock_guard lock(state_->mutex);
    // Example: A runs, then B and C arrive; B is cancelled and replaced, so C alone runs after A,
    // its delay after A ends.
    if (state_->isRunning) {
      if (state_->pendingWorkItem) state_->pendingWorkItem->cancel();
      state_->pendingWorkItem = item;
      state_->pendingDelay = delay.value_or(state_->defaultDelay);
      return;
    }
    state_->isRunning = true;
  }
  // When idle the task starts at once; the delay applies only to tasks that had to wait.
  state_->queue.async(item);
}

double KTCoalesce::defaultDelay() const {
  return state_->defaultDelay;
}
bool KTCoalesce::isRunning() const {
  std::lock_guard lock(state_->mutex);
  return state_->isRunning;
}

}  // namespace ktv
