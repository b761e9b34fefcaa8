// Queue: a thin wrapper of a concurrent dispatch queue, and the framework's fire-and-forget
// primitive.
//
// - Queue(label, fast, randomize): a concurrent queue labelled `label` (plus "." and a
//   process-unique integer when `randomize`), user-initiated quality of service when `fast`,
//   background otherwise. Blocks submitted to it run in parallel; nothing orders them.
// - Queue::execute(fast, block) creates a new concurrent queue for this one call, labelled
//   "works.tarvo.queue." followed by a random integer in [0, 10^15), and submits the block to it.
//   It never blocks; blocks of different calls run in parallel in no particular order. This is
//   how the framework leaves the caller's thread.
// - Queue::execute(after, fast, block): the same, submitted once `after` seconds have passed.
// - Queue::wait(f): calls `f` (which returns a std::future) and blocks the caller until the future
//   is ready, returning its value (or rethrowing its exception). The worker pool is told that the
//   thread is blocked, so waiting inside a pool block does not starve other blocks.
#pragma once

#include "ktvantor/core/detail/FreshQueue.hpp"
#include "ktvantor/platform/Dispatch.hpp"

#include <future>
#include <string>
#include <type_traits>
#include <utility>

namespace ktv {

class Queue {
 public:
  Queue(std::string label, bool fast, bool randomize);

  // Submits the block; returns at once.
  void async(Block block) const { queue_.async(std::move(block)); }
  // Runs the function on the queue and returns its result; blocks the caller meanwhile.
  template <class F>
  auto sync(F&& f) const -> std::invoke_result_t<F&> {
    return queue_.sync(std::forward<F>(f));
  }
  // Submits the block once `seconds` have passed.
  void async(double seconds, Block block) const { (void)queue_.asyncAfter(seconds, std::move(block)); }

  // Fire-and-forget on a fresh queue (see the file comment).
  static void execute(bool fast, Block block) { detail::executeOnFreshQueue(fast, std::move(block)); }
  static void execute(double after, bool fast, Block block) {
    detail::executeOnFreshQueueAfter(after, fast, std::move(block));
  }

  // Runs an asynchronous function and waits for its result (see the file comment).
  template <class F>
  static auto wait(F&& f) -> decltype(std::declval<std::invoke_result_t<F&>&>().get()) {
    auto future = f();
    {
      ScopedBlockingWait blocking;
      future.wait();
    }
    return future.get();
  }

  [[nodiscard]] const DispatchQueue& queue() const { return queue_; }
  [[nodiscard]] const std::string& label() const { return queue_.label(); }

 private:
  DispatchQueue queue_;
};

}  // namespace ktv
