// KTAsync: bridges between blocking and asynchronous code.
//
// - perform(f) runs the blocking function `f` on a fresh user-initiated queue (Queue::execute) and
//   returns at once a std::future that receives its result (or its exception).
// - sync(f) calls the asynchronous function `f` (one that returns a std::future without blocking)
//   and blocks the calling thread until the future is ready, returning its value (or rethrowing
//   its exception). Do not call it on a thread that `f`'s work itself needs (for example the main
//   thread when the work hops to the main queue): that deadlocks. The worker pool is told the
//   thread is blocked.
#pragma once

#include "ktvantor/tasks/Queue.hpp"

#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace ktv {

class KTAsync {
 public:
  template <class F>
  static auto perform(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    Queue::execute(true, [promise, f = std::forward<F>(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          promise->set_value();
        } else {
          promise->set_value(f());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return future;
  }

  template <class F>
  static auto sync(F&& f) -> decltype(std::declval<std::invoke_result_t<F&>&>().get()) {
    return Queue::wait(std::forward<F>(f));
  }
};

}  // namespace ktv
