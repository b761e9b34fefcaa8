/*
 * Runs queued blocks one after another on a labelled queue, with delayInterval seconds before each
 * block, counted from when it was added to an empty list or from when the previous block ended.
 * The block being run stays at the front of processList until it returns, so addToQueue() starts a
 * new chain only when nothing is running or waiting. Each step holds the State, keeping it alive
 * until the list is drained.
 */
#include "ktvantor/tasks/KTDiluteQueue.hpp"

#include "ktvantor/core/detail/Guarded.hpp"

#include <deque>
#include <mutex>

namespace ktv {

struct KTDiluteQueue::State : std::enable_shared_from_this<State> {
  const std::string id;
  const double delayInterval;
  DispatchQueue queue;
  mutable std::mutex mutex;
  std::deque<Block> processList;  // guarded by mutex; the front one is running or next

  State(std::string i, double delay)
      : id(std::move(i)), delayInterval(delay), queue("works.tarvo.ktdilutequeue." + id) {}

  void pump() {
    (void)queue.asyncAfter(delayInterval, [self = shared_from_this()] { self->step(); });
  }

  // On queue: runs the first block, removes it, and schedules the next one.
  void step() {
    Block block;
    {
      std::lock_guard lock(mutex);
      if (processList.empty()) return;
      // The block is run outside the lock so it may add further blocks without deadlocking.
      block = processList.front();
    }
    detail::invokeGuarded("KTDiluteQueue block", block);
    bool more = false;
    {
      std::lock_guard lock(mutex);
      // Removed only after running, which keeps the list non-empty throughout and stops
      // addToQueue() from starting a second chain.
      processList.pop_front();
      more = !processList.empty();
    }
    if (more) pump();
  }
};

KTDiluteQueue::KTDiluteQueue(std::string id, double delayInterval)
    : state_(std::make_shared<State>(std::move(id), delayInterval)) {}

void KTDiluteQueue::addToQueue(Block block) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(state_->mutex);
    wasEmpty = state_->processList.empty();
    state_->processList.push_back(std::move(block));
  }
  // Only the push onto an empty list starts the chain; later pushes are picked up by step().
  if (wasEmpty) state_->pump();
}

const std::string& KTDiluteQueue::id() const {
  return state_->id;
}
double KTDiluteQueue::delayInterval() const {
  return state_->delayInterval;
}
// The count includes the block currently running.
std::size_t KTDiluteQueue::pendingCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->processList.size();
}

}  // namespace ktv
