// KTThreadSafe<Value>: a single value guarded by a KTLocker named "KTThreadSafe".
//
// Every access runs under the locker on the caller's thread and blocks while another access runs.
// set, increment and decrement call didSetCallback with the new value after the lock has been
// released, on the caller's thread. A value type: copying copies the value (read under the
// source's lock) and shares the source's locker, so copies serialise with each other. Assigning to
// an object that other threads use at the same time is not safe (as for any value type).
// Bodies and member accessors must not access the same KTThreadSafe (or a copy sharing its locker)
// again: the lock is not recursive.
#pragma once

#include "ktvantor/core/KTLocker.hpp"

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ktv {

template <class Value>
class KTThreadSafe {
 public:
  using DidSetCallback = std::function<void(const Value&)>;

  explicit KTThreadSafe(Value value = Value{}, DidSetCallback didSetCallback = {})
      : value_(std::move(value)),
        lock_(KTLocker::create("KTThreadSafe")),
        didSetCallback_(std::move(didSetCallback)) {}

  KTThreadSafe(const KTThreadSafe& other) : lock_(other.lock_) {
    other.lock_->performStatic("KTThreadSafe.get", [&] {
      value_ = other.value_;
      didSetCallback_ = other.didSetCallback_;
    });
  }
  KTThreadSafe& operator=(const KTThreadSafe& other) {
    if (this == &other) return *this;
    auto [value, callback] = other.lock_->performStatic("KTThreadSafe.get", [&] {
      return std::pair{other.value_, other.didSetCallback_};
    });
    value_ = std::move(value);
    didSetCallback_ = std::move(callback);
    lock_ = other.lock_;
    return *this;
  }

  [[nodiscard]] Value get() const {
    return lock_->performStatic("KTThreadSafe.get", [&] { return value_; });
  }
  [[nodiscard]] Value item() const {
    return lock_->performStatic("KTThreadSafe.item", [&] { return value_; });
  }

  void set(Value newValue) {
    auto callback = lock_->performStatic("KTThreadSafe.set", [&] {
      value_ = std::move(newValue);
      return didSetCallback_ ? std::optional{std::pair{didSetCallback_, value_}} : std::nullopt;
    });
    if (callback) callback->first(callback->second);
  }

  // Runs `body` under the lock. A body taking `Value&` may read and change the value in place (no
  // callback); a body without parameters just runs under the lock. Returns the body's result.
  template <class F>
  decltype(auto) perform(F&& body) {
    return lock_->performStatic("KTThreadSafe.perform", [&]() -> decltype(auto) {
      if constexpr (std::is_invocable_v<F&, Value&>) {
        return body(value_);
      } else {
        return body();
      }
    });
  }

  // Member access by pointer to member (the key-path subscript).
  template <class M, class C = Value>
  requires std::is_class_v<C>
  [[nodiscard]] M get(M C::*member) const {
    return lock_->performStatic("KTThreadSafe.subscript.get", [&] { return value_.*member; });
  }
  template <class M, class V, class C = Value>
  requires std::is_class_v<C> && std::assignable_from<M&, V&&>
  void set(M C::*member, V&& newValue) {
    lock_->performStatic("KTThreadSafe.subscript.set", [&] { value_.*member = std::forward<V>(newValue); });
  }

  void increment() requires requires(Value v) { ++v; }
  { step("KTThreadSafe.increment", +1); }
  void decrement() requires requires(Value v) { --v; }
  { step("KTThreadSafe.decrement", -1); }

  // Replaces the callback called by set, increment and decrement.
  void setDidSetCallback(DidSetCallback callback) {
    lock_->performStatic("KTThreadSafe.set", [&] { didSetCallback_ = std::move(callback); });
  }

  [[nodiscard]] const std::shared_ptr<KTLocker>& lock() const { return lock_; }

  friend bool operator==(const KTThreadSafe& a, const Value& b) requires std::equality_comparable<Value> {
    return a.get() == b;
  }
  // Reads each side under its own locker, one after the other (never both at once).
  friend bool operator==(const KTThreadSafe& a,
                         const KTThreadSafe& b) requires std::equality_comparable<Value> {
    if (&a == &b) return true;
    const Value left = a.get();
    return left == b.get();
  }

 private:
  void step(const char* stackName, int direction) {
    auto callback = lock_->performStatic(stackName, [&] {
      if (direction > 0) {
        ++value_;
      } else {
        --value_;
      }
      return didSetCallback_ ? std::optional{std::pair{didSetCallback_, value_}} : std::nullopt;
    });
    if (callback) callback->first(callback->second);
  }

  Value value_;
  std::shared_ptr<KTLocker> lock_;
  DidSetCallback didSetCallback_;
};

}  // namespace ktv
