// KTQueue: a named serial queue ("works.tarvo.ktqueue.<name>.<n>"), user-interactive when `fast`,
// background otherwise.
//
// - async(block) returns at once; blocks run one at a time in submission order.
// - sync(f) runs `f` after every block submitted before it and returns its result, blocking the
//   caller meanwhile (on a free queue it runs on the caller's thread).
// - A sync issued from a block already running on this queue runs at once, inline (it is already
//   serialised, and waiting for itself would deadlock); an async issued from there is queued as
//   usual. Callers on other threads always wait their turn.
// - syncLocked is true while the queue works through its blocks: from the start of a block until
//   no submitted block (async or sync) is left, so it stays true between blocks that were already
//   waiting. inQueueCount counts the async blocks submitted and not yet finished (so it is one
//   higher while such a block runs).
// Thread-safe. An exception thrown by an async block is printed by the dispatch layer; one thrown
// by a sync function propagates to its caller.
#pragma once

#include "ktvantor/core/KTThreadSafe.hpp"
#include "ktvantor/platform/Dispatch.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace ktv {

class KTQueue {
 public:
  explicit KTQueue(const std::string& name, bool fast = false);
  // Blocks already submitted still run; the queue's bookkeeping lives until the last one has.
  ~KTQueue();
  KTQueue(const KTQueue&) = delete;
  KTQueue& operator=(const KTQueue&) = delete;

  template <class F>
  auto sync(F&& f) -> std::invoke_result_t<F&> {
    if (queue_.isCurrent()) return f();
    state_->pending.fetch_add(1, std::memory_order_acq_rel);
    return queue_.sync([&]() -> decltype(auto) {
      Running running(*state_);
      return f();
    });
  }

  template <class F>
  void async(F&& block) {
    state_->inQueueCount.fetch_add(1, std::memory_order_acq_rel);
    state_->pending.fetch_add(1, std::memory_order_acq_rel);
    // A raw pointer keeps the capture small (no allocation for small blocks); the state outlives
    // the block because the destructor hands its last reference to a block queued after it.
    queue_.async([state = state_.get(), block = std::forward<F>(block)]() mutable {
      struct Finish {
        State& state;
        ~Finish() { state.inQueueCount.fetch_sub(1, std::memory_order_acq_rel); }
      } finish{*state};
      Running running(*state);
      block();
    });
  }

  [[nodiscard]] const std::string& label() const { return queue_.label(); }
  [[nodiscard]] bool fast() const { return fast_; }
  [[nodiscard]] const DispatchQueue& queue() const { return queue_; }
  [[nodiscard]] bool syncLocked() const { return state_->syncLocked.get(); }
  [[nodiscard]] int inQueueCount() const { return state_->inQueueCount.load(std::memory_order_acquire); }
  void setInQueueCount(int count) { state_->inQueueCount.store(count, std::memory_order_release); }

 private:
  // Shared with the submitted blocks, which may outlive the KTQueue object.
  struct State {
    KTThreadSafe<bool> syncLocked{false};
    std::atomic<int> inQueueCount{0};
    std::atomic<int> pending{0};  // blocks (async and sync) submitted and not finished
    bool busy = false;            // mirrors syncLocked; touched only by blocks of the queue
  };
  // Marks a block of this queue as running. syncLocked changes only at the edges of a busy
  // period, which keeps back-to-back blocks from taking its lock twice each.
  class Running {
   public:
    explicit Running(State& state) : state_(state) {
      if (!state_.busy) {
        state_.busy = true;
        state_.syncLocked.set(true);
      }
    }
    ~Running() {
      if (state_.pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        state_.busy = false;
        state_.syncLocked.set(false);
      }
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    State& state_;
  };

  const bool fast_;
  DispatchQueue queue_;
  std::shared_ptr<State> state_;
};

}  // namespace ktv
