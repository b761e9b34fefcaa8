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
#include <cstdint>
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
    state_->counts.fetch_add(kPendingOne, std::memory_order_acq_rel);
    return queue_.sync([&]() -> decltype(auto) {
      Running running(*state_, kPendingOne);
      return f();
    });
  }

  template <class F>
  void async(F&& block) {
    state_->counts.fetch_add(kPendingOne | kInQueueOne, std::memory_order_acq_rel);
    // A raw pointer keeps the capture small (no allocation for small blocks); the state outlives
    // the block because the destructor hands its last reference to a block queued after it.
    queue_.async([state = state_.get(), block = std::forward<F>(block)]() mutable {
      Running running(*state, kPendingOne | kInQueueOne);
      block();
    });
  }

  [[nodiscard]] const std::string& label() const { return queue_.label(); }
  [[nodiscard]] bool fast() const { return fast_; }
  [[nodiscard]] const DispatchQueue& queue() const { return queue_; }
  [[nodiscard]] bool syncLocked() const { return state_->syncLocked.get(); }
  [[nodiscard]] int inQueueCount() const {
    return static_cast<std::int32_t>(state_->counts.load(std::memory_order_acquire) >> 32);
  }
  void setInQueueCount(int count) {
    auto counts = state_->counts.load(std::memory_order_relaxed);
    while (!state_->counts.compare_exchange_weak(
        counts,
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(count)) << 32) | (counts & kPendingMask),
        std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
  }

 private:
  // Both counters share one word, so that a block costs one atomic update on each side:
  // low half, blocks (async and sync) submitted and not finished; high half, inQueueCount.
  static constexpr std::uint64_t kPendingOne = 1;
  static constexpr std::uint64_t kInQueueOne = std::uint64_t{1} << 32;
  static constexpr std::uint64_t kPendingMask = 0xFFFFFFFFu;

  // Shared with the submitted blocks, which may outlive the KTQueue object.
  struct State {
    KTThreadSafe<bool> syncLocked{false};
    std::atomic<std::uint64_t> counts{0};
    bool busy = false;  // mirrors syncLocked; touched only by blocks of the queue
  };
  // Marks a block of this queue as running; at its end takes `done` off the counters. syncLocked
  // changes only at the edges of a busy period, which keeps back-to-back blocks from taking its
  // lock twice each.
  class Running {
   public:
    Running(State& state, std::uint64_t done) : state_(state), done_(done) {
      if (!state_.busy) {
        state_.busy = true;
        state_.syncLocked.set(true);
      }
    }
    ~Running() {
      // Only blocks of this (serial) queue take counts off, so the pending count can only have
      // grown since this load. When this is the last block, syncLocked clears before the
      // counters show the queue idle; a block submitted meanwhile sets it again.
      if ((state_.counts.load(std::memory_order_acquire) & kPendingMask) != 1) {
        state_.counts.fetch_sub(done_, std::memory_order_acq_rel);
        return;
      }
      state_.busy = false;
      state_.syncLocked.set(false);
      if ((state_.counts.fetch_sub(done_, std::memory_order_acq_rel) & kPendingMask) != 1) {
        state_.busy = true;
        state_.syncLocked.set(true);
      }
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    State& state_;
    const std::uint64_t done_;
  };

  const bool fast_;
  DispatchQueue queue_;
  std::shared_ptr<State> state_;
};

}  // namespace ktv
