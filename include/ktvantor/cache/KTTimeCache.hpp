// KTTimeCache<T>: one computed value that stays valid for a number of seconds.
#pragma once

#include "ktvantor/cache/detail/CacheSupport.hpp"
#include "ktvantor/platform/Types.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ktv {

// Remembers the last computed value for `duration` seconds. A request is served from the cache
// when (now - timestamp), each counted in whole milliseconds since 1970 (rounded), divided by
// 1000, is not above `duration`; otherwise the closure runs and its result becomes the cached
// value. A duration of 0 still serves the value within the same millisecond.
//
// Threading: the cached value and its time stamp are guarded by a mutex that is never held while
// a closure runs, so concurrent requests after expiry may each compute (the later one wins).
// The asynchronous twin never blocks its caller and keeps the cache's state alive until done.
// An exception thrown by a closure reaches the caller and leaves the cache unchanged.
template <class T>
class KTTimeCache {
 public:
  explicit KTTimeCache(double duration) : state_(std::make_shared<State>(duration)) {}
  KTTimeCache(const KTTimeCache&) = delete;
  KTTimeCache& operator=(const KTTimeCache&) = delete;

  template <class F>
  T value(F&& closure) {
    if (auto cached = state_->valid()) return std::move(*cached);
    T result = closure();
    state_->store(result);
    return result;
  }

  std::future<T> asyncValue(AsyncClosure<T> closure) {
    return detail::runAsync<T>([state = state_, closure = std::move(closure)] {
      if (auto cached = state->valid()) return std::move(*cached);
      T result = detail::awaitFuture(closure());
      state->store(result);
      return result;
    });
  }

  [[nodiscard]] double duration() const { return state_->duration; }

 private:
  struct State {
    explicit State(double d) : duration(d) {}

    std::optional<T> valid() {
      std::lock_guard lock(mutex);
      if (!cachedValue) return std::nullopt;
      const auto now = detail::millisecondsSince1970(std::chrono::system_clock::now());
      const double elapsed = static_cast<double>(now - detail::millisecondsSince1970(timestamp)) / 1000.0;
      if (duration >= elapsed) return cachedValue;
      return std::nullopt;
    }
    void store(const T& result) {
      std::lock_guard lock(mutex);
      cachedValue = result;
      timestamp = std::chrono::system_clock::now();
    }

    const double duration;
    std::mutex mutex;
    Date timestamp{};  // distant past until the first computation
    std::optional<T> cachedValue;
  };

  std::shared_ptr<State> state_;
};

}  // namespace ktv
