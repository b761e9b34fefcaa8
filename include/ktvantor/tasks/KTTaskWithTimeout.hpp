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
// race: onValue(value) / onError(exception) for the task, onTimeout() for the limit.
template <class F, class OnValue, class OnError, class OnTimeout>
void raceAgainstLimit(double seconds, F task, OnValue onValue, OnError onError, OnTimeout onTimeout) {
  struct Race {
    std::atomic<bool> settled{false};
    bool settle() { return !settled.exchange(true); }
  };
  auto race = std::make_shared<Race>();
  DispatchWorkItem limit([race, onTimeout] {
    if (race->settle()) onTimeout();
  });
  DispatchQueue::global(QoS::userInitiated).asyncAfter(seconds, limit);
  Queue::execute(true, [race, limit, task = std::move(task), onValue = std::move(onValue),
                        onError = std::move(onError)]() mutable {
    try {
      auto value = task();
      if (race->settle()) {
        limit.cancel();
        onValue(std::move(value));
      }
    } catch (...) {
      if (race->settle()) {
        limit.cancel();
        onError(std::current_exception());
      }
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
