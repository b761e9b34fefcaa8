// KTValuePrecalc<T>: one value computed on first need.
#pragma once

#include "ktvantor/core/KTLocker.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace ktv {

// One value, computed by the first calc() that finds none. calc() returns a present value at once;
// otherwise it runs the closure while holding its KTLocker ("KTValuePrecalc", operation
// "KTValuePrecalc.calc"), stores the result and returns it. The value is not checked again once
// the lock is taken, so callers that miss at the same time compute one after the other and the
// last result stays.
// Threading: any thread. The value itself is guarded by a separate mutex that is never held while
// a closure runs, so value() and set() do not wait for a running computation. A closure must not
// call calc() on the same object (the lock is not recursive). An exception thrown by the closure
// reaches the caller and leaves the value unchanged.
template <class T>
class KTValuePrecalc {
 public:
  explicit KTValuePrecalc(std::optional<T> value = std::nullopt)
      : value_(std::move(value)), locker_(KTLocker::create("KTValuePrecalc")) {}
  KTValuePrecalc(const KTValuePrecalc&) = delete;
  KTValuePrecalc& operator=(const KTValuePrecalc&) = delete;

  [[nodiscard]] std::optional<T> value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  template <class F>
  T calc(F&& closure) {
    if (auto present = value()) return std::move(*present);
    return locker_->perform(std::string_view("KTValuePrecalc.calc"), [&]() -> T {
      T result = closure();
      set(result);
      return result;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;  // guarded by mutex_
  std::shared_ptr<KTLocker> locker_;
};

}  // namespace ktv
