// Helpers shared by KTShell and the one-shot functions. Internal to the process area.
#pragma once

#include "ktvantor/tasks/Queue.hpp"

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace ktv::detail {

// Flushes the file systems by running "/bin/sync" and waiting for it (sync() when it cannot run).
void flushFileSystems();

// Calls a caller's callback; an exception it throws is printed and goes no further.
void callSafely(const std::function<void()>& callback, const char* what) noexcept;

// Runs `f` on a fresh user-initiated queue; the future gives its result or its exception.
template <class T, class F>
std::future<T> runDetached(F&& f) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto function = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
  Queue::execute(true, [promise, function] {
    try {
      promise->set_value((*function)());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future;
}

}  // namespace ktv::detail
