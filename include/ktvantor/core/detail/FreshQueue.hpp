// Fire-and-forget execution on a fresh queue, shared by core and tasks.
//
// Each call creates a new concurrent queue labelled "works.tarvo.queue." followed by a random
// decimal integer in [0, 10^15), of user-initiated quality of service when `fast` and background
// otherwise, and submits the block to it. Blocks of different calls run in parallel, in no
// particular order. The public face of this is ktv::Queue::execute (tasks/Queue.hpp); core uses
// these helpers directly because it sits below tasks.
#pragma once

#include "ktvantor/platform/Dispatch.hpp"

#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace ktv::detail {

// Creates the queue for one fire-and-forget call.
[[nodiscard]] DispatchQueue makeFreshQueue(bool fast);

// Submits the block to a fresh queue. Never blocks.
void executeOnFreshQueue(bool fast, Block block);

// Submits the block to a fresh queue once `seconds` have passed (at once when zero or negative).
void executeOnFreshQueueAfter(double seconds, bool fast, Block block);

// Runs `f` on a fresh user-initiated queue; the future gives its result or its exception.
template <class T, class F>
std::future<T> runDetached(F&& f) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  executeOnFreshQueue(true, [promise, function = std::make_shared<std::decay_t<F>>(std::forward<F>(f))] {
    try {
      promise->set_value((*function)());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future;
}

// A number never returned before in this process (1, 2, 3, ...), for unique queue labels.
[[nodiscard]] std::uint64_t nextProcessUniqueNumber();

}  // namespace ktv::detail
