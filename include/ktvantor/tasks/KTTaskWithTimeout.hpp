// KTTaskWithTimeout: races a task against a time limit; TimeoutError: the error of a timeout.
//
// - perform(withTimeout, task) starts `task` (a callable returning a non-void value) on a fresh
//   queue and returns at once a future that becomes ready with the task's value when it returns
//   within `withTimeout` seconds, or with nothing when the limit passes first. An exception thrown
//   by the task in time is rethrown by the future's get().
// - performThrowing(withTimeout, task) is the same, except that the future's get() throws
//   TimeoutError when the limit passes first.
// The task is NOT stopped at the limit: it keeps running in the background and its late value is
// dropped. The futures never block on destruction.
#pragma once

#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/tasks/Queue.hpp"

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ktv {

// Thrown (through a future) when work did not finish within its limit.
class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(std::optional<std::string> errorDescription = std::string("The operation timed out."))
      : std::runtime_error(errorDescription.value_or("timeout")),
        errorDescription_(std::move(errorDescription)) {}

  [[nodiscard]] const std::optional<std::string>& errorDescription() const { return errorDescription_; }

 private:
  std::optional<std::string> errorDescription_;
};

namespace detail {

// Runs `task` on a fresh queue and a limit on the global queue; the first to finish settles the
// race: onValue(value) / onError(exception) for the task, onTimeout() for the limit. The winner
// takes the callbacks (and with them the promise they hold) out of the shared state, so the loser,
// which may run much later, holds no reference to the result.
template <class F, class OnValue, class OnError, class OnTimeout>
void raceAgainstLimit(double seconds, F task, OnValue onValue, OnError onError, OnTimeout onTimeout) {
  struct Race {
    Race(OnValue v, OnError e, OnTimeout t)
        : onValue(std::move(v)), onError(std::move(e)), onTimeout(std::move(t)) {}
    std::atomic<bool> settled{false};
    std::optional<OnValue> onValue;  // touched only by the winner, after settling
    std::optional<OnError> onError;
    std::optional<OnTimeout> onTimeout;
    bool settle() { return !settled.exchange(true); }
    // Moves the callbacks out, so that they die with the winner's call.
    auto take() {
      auto taken = std::make_tuple(std::move(*onValue), std::move(*onError), std::move(*onTimeout));
      onValue.reset();
      onError.reset();
      onTimeout.reset();
      return taken;
    }
  };
  auto race = std::make_shared<Race>(std::move(onValue), std::move(onError), std::move(onTimeout));
  DispatchWorkItem limit([race] {
    if (!race->settle()) return;
    auto callbacks = race->take();
    std::get<2>(callbacks)();
  });
  DispatchQueue::global(QoS::userInitiated).asyncAfter(seconds, limit);
  Queue::execute(true, [race, limit, task = std::move(task)]() mutable {
    try {
      auto value = task();
      if (!race->settle()) return;
      limit.cancel();
      auto callbacks = race->take();
      std::get<0>(callbacks)(std::move(value));
    } catch (...) {
      if (!race->settle()) return;
      limit.cancel();
      auto callbacks = race->take();
      std::get<1>(callbacks)(std::current_exception());
    }
  });
}

}  // namespace detail

class KTTaskWithTimeout {
 public:
  KTTaskWithTimeout() = delete;

  template <class F, class T = std::invoke_result_t<F&>>
  [[nodiscard]] static std::future<std::optional<T>> perform(double withTimeout, F task) {
    static_assert(!std::is_void_v<T>, "KTTaskWithTimeout: the task must return a value");
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    auto future = promise->get_future();
    detail::raceAgainstLimit(
        withTimeout, std::move(task),
        [promise](T value) { promise->set_value(std::optional<T>(std::move(value))); },
        [promise](std::exception_ptr error) { promise->set_exception(std::move(error)); },
        [promise] { promise->set_value(std::nullopt); });
    return future;
  }

  template <class F, class T = std::invoke_result_t<F&>>
  [[nodiscard]] static std::future<T> performThrowing(double withTimeout, F task) {
    static_assert(!std::is_void_v<T>, "KTTaskWithTimeout: the task must return a value");
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    detail::raceAgainstLimit(
        withTimeout, std::move(task), [promise](T value) { promise->set_value(std::move(value)); },
        [promise](std::exception_ptr error) { promise->set_exception(std::move(error)); },
        [promise] { promise->set_exception(std::make_exception_ptr(TimeoutError())); });
    return future;
  }
};

}  // namespace ktv
