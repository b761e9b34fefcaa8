// KTTypedCache<T> and KTIntTypedCache<T>: unbounded typed maps used as caches.
#pragma once

#include "ktvantor/cache/detail/CacheSupport.hpp"

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace ktv {

// A typed map from string keys to values, kept as long as the cache (no bound, no expiry).
// A value type with no locking: its owner confines it to one thread or guards it.
template <class T>
class KTTypedCache {
 public:
  KTTypedCache() = default;

  // Inserts or replaces.
  void add(T object, const std::string& withId) { objectList_.insert_or_assign(withId, std::move(object)); }
  [[nodiscard]] std::optional<T> getObject(const std::string& withId) const {
    auto it = objectList_.find(withId);
    return it == objectList_.end() ? std::nullopt : std::optional<T>(it->second);
  }
  [[nodiscard]] std::size_t count() const { return objectList_.size(); }

 private:
  std::unordered_map<std::string, T> objectList_;
};

// A typed map from integer keys to values with compute-or-remember lookups (no bound, no expiry).
//
// Thread-safe: one mutex held for a single read or a single write. The closure of
// getObjectOrCalc runs outside it, so two threads that miss on one key at the same time both
// compute and the later store wins. Empty results are returned and not stored. The asynchronous
// twin never blocks its caller; its work keeps the cache's content alive until it is done. An
// exception thrown by a closure reaches the caller (through the future for the twin) and nothing
// is stored.
template <class T>
class KTIntTypedCache {
 public:
  KTIntTypedCache() : state_(std::make_shared<State>()) {}
  KTIntTypedCache(const KTIntTypedCache&) = delete;
  KTIntTypedCache& operator=(const KTIntTypedCache&) = delete;

  void add(T object, std::int64_t withId) { state_->add(std::move(object), withId); }
  [[nodiscard]] std::optional<T> getObject(std::int64_t withId) const { return state_->getObject(withId); }

  template <class F>
  std::optional<T> getObjectOrCalc(std::int64_t withId, F&& closure) {
    if (auto cached = state_->getObject(withId)) return cached;
    std::optional<T> result = closure();
    if (result) state_->add(*result, withId);
    return result;
  }

  std::future<std::optional<T>> asyncGetObjectOrCalc(std::int64_t withId,
                                                     AsyncClosure<std::optional<T>> closure) {
    return detail::runAsync<std::optional<T>>([state = state_, withId, closure = std::move(closure)] {
      if (auto cached = state->getObject(withId)) return cached;
      std::optional<T> result = detail::awaitFuture(closure());
      if (result) state->add(*result, withId);
      return result;
    });
  }

 private:
  struct State {
    void add(T object, std::int64_t id) {
      std::lock_guard lock(mutex);
      objectList.insert_or_assign(id, std::move(object));
    }
    std::optional<T> getObject(std::int64_t id) const {
      std::lock_guard lock(mutex);
      auto it = objectList.find(id);
      return it == objectList.end() ? std::nullopt : std::optional<T>(it->second);
    }
    mutable std::mutex mutex;
    std::unordered_map<std::int64_t, T> objectList;
  };

  std::shared_ptr<State> state_;
};

}  // namespace ktv
