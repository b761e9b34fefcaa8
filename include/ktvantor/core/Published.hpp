// Published<T>: an observable value: a value plus change subscribers.
//
// - get() returns a copy of the value; set() replaces it and then calls every subscriber with the
//   new value, in subscription order, on the setter's thread, after the value's lock has been
//   released (so a subscriber may read or even set the value again). Every set() notifies, also
//   when the new value equals the old one. Sets from several threads may deliver concurrently.
// - subscribe() returns a Subscription; the subscriber is called until the Subscription is
//   destroyed or cancelled (a delivery already under way may still complete). Subscriptions may
//   outlive the Published. An exception thrown by a subscriber is printed, not propagated.
// - update(f) changes the value in place under the lock, then notifies like set().
// Thread-safe. Non-copyable; movable (subscriptions follow the moved-to object).
#pragma once

#include "ktvantor/core/detail/Guarded.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ktv {

// Ends one subscription when destroyed or cancelled. Move-only.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  void cancel() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }
  [[nodiscard]] bool isActive() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

template <class T>
class Published {
 public:
  using Subscriber = std::function<void(const T&)>;

  explicit Published(T value = T{}) : state_(std::make_shared<State>(std::move(value))) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;
  Published(Published&&) noexcept = default;
  Published& operator=(Published&&) noexcept = default;

  [[nodiscard]] T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  void set(T newValue) {
    update([&](T& value) { value = std::move(newValue); });
  }

  template <class F>
  void update(F&& change) {
    std::vector<std::shared_ptr<Entry>> subscribers;
    T snapshot = [&] {
      std::lock_guard lock(state_->mutex);
      change(state_->value);
      subscribers = state_->subscribers;
      return state_->value;
    }();
    for (const auto& entry : subscribers) {
      if (entry->active.load(std::memory_order_acquire)) {
        detail::invokeGuarded("Published subscriber", entry->subscriber, snapshot);
      }
    }
  }

  [[nodiscard]] Subscription subscribe(Subscriber subscriber) {
    auto entry = std::make_shared<Entry>(std::move(subscriber));
    {
      std::lock_guard lock(state_->mutex);
      state_->subscribers.push_back(entry);
    }
    return Subscription([weakState = std::weak_ptr<State>(state_), weakEntry = std::weak_ptr<Entry>(entry)] {
      auto entry = weakEntry.lock();
      if (entry) entry->active.store(false, std::memory_order_release);
      auto state = weakState.lock();
      if (!state || !entry) return;
      std::lock_guard lock(state->mutex);
      std::erase(state->subscribers, entry);
    });
  }

 private:
  struct Entry {
    explicit Entry(Subscriber s) : subscriber(std::move(s)) {}
    Subscriber subscriber;
    std::atomic<bool> active{true};
  };
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
    std::vector<std::shared_ptr<Entry>> subscribers;
  };

  std::shared_ptr<State> state_;
};

}  // namespace ktv
