// KTUniversalPrecalc<Key, Value>: the keyed store of precalculated values, bounded by count and
// optionally by age; KTCachedItem<T>: one remembered value built on it.
#pragma once

#include "ktvantor/cache/detail/CacheSupport.hpp"
#include "ktvantor/core/KTThreadSafeDictionary.hpp"
#include "ktvantor/platform/Types.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ktv {

// A keyed store of values that are expensive to compute. getValueOrCalc(key, closure) returns the
// remembered value when there is a valid one, and otherwise runs the closure, remembers its result
// and returns it.
//
// - No key (std::nullopt): the closure runs and its result is returned; nothing is stored.
// - An empty result is returned and removes the key's earlier value.
// - Bound: after an add leaves more than cacheSize units, the unit with the earliest creation date
//   is removed (normally exactly one; when the store is further above the bound, because deferred
//   adds were published after their own check or cacheSize was lowered, the oldest units are
//   removed until the bound holds). Evictions of one store are serialised, so concurrent adds
//   cannot leave it above the bound.
// - Time to live (optional): a unit is expired when the whole seconds elapsed since its creation,
//   truncated toward zero, are greater than ttlInSeconds (a unit exactly ttlInSeconds old is still
//   valid). Expired units are removed when looked up.
// - diskCacheId is stored and not used by this store.
//
// Threading: every operation may be called from any thread. Units live in a
// KTThreadSafeDictionary (each operation is atomic on its own; a lookup followed by an eviction or
// a removal is not atomic as a whole). Closures run on the caller's thread with nothing held, so
// two callers that miss on one key at the same time both compute and the later store wins. A
// deferred add may become visible up to half a second after the call. The asynchronous twin never
// blocks its caller and keeps the store's units alive until it is done. An exception thrown by a
// closure reaches the caller (through the future for the twin) and nothing is stored.
template <class Key, class Value, class Hash = std::hash<Key>>
class KTUniversalPrecalc {
 public:
  struct Unit {
    Key id;
    std::optional<Value> value;
    Date creationDate;
  };
  using UnitList = KTThreadSafeDictionary<Key, Unit, Hash>;

  explicit KTUniversalPrecalc(int cacheSize, std::optional<int> ttlInSeconds = std::nullopt,
                              std::optional<std::string> diskCacheId = std::nullopt)
      : state_(std::make_shared<State>(cacheSize, ttlInSeconds)), diskCacheId_(std::move(diskCacheId)) {}
  KTUniversalPrecalc(const KTUniversalPrecalc&) = delete;
  KTUniversalPrecalc& operator=(const KTUniversalPrecalc&) = delete;

  // The remembered value of `id`; nothing when there is none or it has expired (an expired unit
  // is removed).
  [[nodiscard]] std::optional<Value> getUnit(const Key& id) { return state_->getUnit(id); }

  // Stores the value (removes the key when it is empty), then evicts one unit when over the bound.
  // `deferred` stores through the dictionary's write-behind buffer and returns at once.
  void addValue(const Key& id, std::optional<Value> value, bool deferred = false) {
    state_->addValue(id, std::move(value), deferred);
  }

  template <class F>
  std::optional<Value> getValueOrCalc(const std::optional<Key>& id, F&& closure) {
    if (!id) return closure();
    return state_->getValueOrCalc(*id, closure);
  }
  // The same for a key that is present (no copy into an optional on the hot path), and for
  // anything else that converts to a key (a string literal for a std::string key, for example).
  template <class F>
  std::optional<Value> getValueOrCalc(const Key& id, F&& closure) {
    return state_->getValueOrCalc(id, closure);
  }
  template <class K, class F>
  requires(std::is_convertible_v<K&&, Key> && !std::is_same_v<std::remove_cvref_t<K>, Key> &&
           !std::is_same_v<std::remove_cvref_t<K>, std::optional<Key>> &&
           !std::is_same_v<std::remove_cvref_t<K>, std::nullopt_t>)
      std::optional<Value> getValueOrCalc(K&& id, F&& closure) {
    const Key key(std::forward<K>(id));
    return state_->getValueOrCalc(key, closure);
  }

  std::future<std::optional<Value>> asyncGetValueOrCalc(std::optional<Key> id,
                                                        AsyncClosure<std::optional<Value>> closure) {
    return detail::asyncGetValueOrCalc<Value>(state_, std::move(id), std::move(closure));
  }

  void remove(const Key& id) { state_->unitList->remove(id); }
  void clear() { state_->unitList->clear(); }

  [[nodiscard]] int cacheSize() const { return state_->cacheSize.load(std::memory_order_relaxed); }
  void setCacheSize(int cacheSize) { state_->cacheSize.store(cacheSize, std::memory_order_relaxed); }
  [[nodiscard]] std::optional<int> ttlInSeconds() const { return state_->ttl(); }
  void setTtlInSeconds(std::optional<int> ttl) { state_->setTtl(ttl); }
  [[nodiscard]] const std::optional<std::string>& diskCacheId() const { return diskCacheId_; }

  // The number of units held (expired ones included until they are looked up).
  [[nodiscard]] std::size_t count() const { return state_->unitList->count(); }
  // The unit of `id` as stored, without applying the time to live.
  [[nodiscard]] std::optional<Unit> storedUnit(const Key& id) const { return state_->unitList->value(id); }
  // A snapshot of every unit held, in no particular order, expired ones included.
  [[nodiscard]] std::vector<Unit> allUnits() const { return state_->unitList->array(); }

 private:
  struct State {
    static constexpr std::int64_t kNoTtl = std::numeric_limits<std::int64_t>::min();

    State(int size, std::optional<int> ttlInSeconds) : unitList(UnitList::create()), cacheSize(size) {
      setTtl(ttlInSeconds);
    }

    std::optional<int> ttl() const {
      const auto value = ttlSeconds.load(std::memory_order_relaxed);
      return value == kNoTtl ? std::nullopt : std::optional<int>(static_cast<int>(value));
    }
    void setTtl(std::optional<int> value) {
      ttlSeconds.store(value ? *value : kNoTtl, std::memory_order_relaxed);
    }

    std::optional<Value> getUnit(const Key& id) {
      std::optional<Unit> unit = unitList->value(id);
      if (!unit) return std::nullopt;
      if (const auto limit = ttl();
          limit && detail::isExpired(unit->creationDate, limit, std::chrono::system_clock::now())) {
        unitList->remove(id);
        return std::nullopt;
      }
      return std::move(unit->value);
    }

    void addValue(const Key& id, std::optional<Value> value, bool deferred) {
      if (value) {
        unitList->set(id, Unit{id, std::move(value), std::chrono::system_clock::now()}, deferred);
      } else {
        unitList->remove(id);
      }
      evict();
    }

    // Removes the earliest-created units while over the bound. Evictions of one store run one at a
    // time, so two adds racing never remove the same unit twice and leave the store above its bound.
    void evict() {
      std::lock_guard lock(evictionMutex);
      const auto bound = static_cast<std::size_t>(std::max(cacheSize.load(std::memory_order_relaxed), 0));
      while (unitList->count() > bound) {
        auto oldest =
            unitList->min([](const Unit& a, const Unit& b) { return a.creationDate < b.creationDate; });
        if (!oldest) break;
        unitList->remove(oldest->id);
      }
    }

    template <class F>
    std::optional<Value> getValueOrCalc(const Key& id, F& closure) {
      if (auto value = getUnit(id)) return value;
      std::optional<Value> result = closure();
      addValue(id, result, false);
      return result;
    }

    std::shared_ptr<UnitList> unitList;
    std::atomic<int> cacheSize;
    std::atomic<std::int64_t> ttlSeconds{kNoTtl};
    std::mutex evictionMutex;
  };

  std::shared_ptr<State> state_;
  const std::optional<std::string> diskCacheId_;
};

// One remembered value: a KTUniversalPrecalc<int64, T> of cacheSize 2048 with no time to live,
// every operation on the key 0. Threading and failures as KTUniversalPrecalc.
template <class T>
class KTCachedItem {
 public:
  KTCachedItem() : precalc_(2048, std::nullopt, std::nullopt) {}

  [[nodiscard]] std::optional<T> get() { return precalc_.getUnit(0); }
  void set(T value) { precalc_.addValue(0, std::move(value), false); }
  template <class F>
  std::optional<T> calc(F&& closure) {
    return precalc_.getValueOrCalc(std::int64_t{0}, std::forward<F>(closure));
  }
  std::future<std::optional<T>> getAsync(AsyncClosure<std::optional<T>> closure) {
    return precalc_.asyncGetValueOrCalc(std::int64_t{0}, std::move(closure));
  }
  void clear() { precalc_.clear(); }

 private:
  KTUniversalPrecalc<std::int64_t, T> precalc_;
};

}  // namespace ktv
