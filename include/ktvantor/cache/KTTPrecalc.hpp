// KTTPrecalc<T> (integer keys, thread-safe dictionary) and KTTSPrecalc<T> (string keys, one lock
// that also serialises the computations): precalculation stores with a count bound and an
// optional time to live, following KTUniversalPrecalc's rules.
#pragma once

#include "ktvantor/cache/KTUniversalPrecalc.hpp"
#include "ktvantor/cache/detail/CacheSupport.hpp"
#include "ktvantor/core/KTLocker.hpp"
#include "ktvantor/platform/Types.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ktv {

// Integer-keyed precalculation store: KTUniversalPrecalc<int64, T> (same bound, time to live,
// threading and failure behaviour) with one difference: getValueOrCalc stores a computed result
// only when `addValueIfNil` is true. retainThreadSafety()/releaseThreadSafety() do nothing.
template <class T>
class KTTPrecalc {
 public:
  KTTPrecalc(int cacheSize, std::optional<int> ttlInSeconds)
      : precalc_(std::make_shared<Store>(cacheSize, ttlInSeconds)) {}
  KTTPrecalc(const KTTPrecalc&) = delete;
  KTTPrecalc& operator=(const KTTPrecalc&) = delete;

  [[nodiscard]] std::optional<T> getUnit(std::int64_t id) { return precalc_->getUnit(id); }
  void remove(std::int64_t id) { precalc_->remove(id); }
  // Stores the value; an empty value removes the key.
  void addValue(std::int64_t id, std::optional<T> value) { precalc_->addValue(id, std::move(value), false); }

  template <class F>
  std::optional<T> getValueOrCalc(std::optional<std::int64_t> id, bool addValueIfNil, F&& closure) {
    return calc(*precalc_, id, addValueIfNil, closure);
  }

  // The asynchronous twin: never blocks the caller; keeps the units alive until done.
  std::future<std::optional<T>> asyncGetValueOrCalc(std::optional<std::int64_t> id, bool addValueIfNil,
                                                    AsyncClosure<std::optional<T>> closure) {
    return detail::runAsync<std::optional<T>>(
        [store = precalc_, id, addValueIfNil, closure = std::move(closure)] {
          auto wait = [&] { return detail::awaitFuture(closure()); };
          return calc(*store, id, addValueIfNil, wait);
        });
  }

  void clear() { precalc_->clear(); }

  // The values held that satisfy the predicate, in no particular order (expired units that have
  // not been looked up yet included).
  template <class P>
  [[nodiscard]] std::vector<T> units(P&& satisfying) const {
    std::vector<T> result;
    for (auto& unit : precalc_->allUnits()) {
      if (unit.value && satisfying(*unit.value)) result.push_back(std::move(*unit.value));
    }
    return result;
  }

  void retainThreadSafety() {}
  void releaseThreadSafety() {}

  [[nodiscard]] int cacheSize() const { return precalc_->cacheSize(); }
  [[nodiscard]] std::optional<int> ttlInSeconds() const { return precalc_->ttlInSeconds(); }

 private:
  using Store = KTUniversalPrecalc<std::int64_t, T>;

  template <class F>
  static std::optional<T> calc(Store& store, std::optional<std::int64_t> id, bool addValueIfNil, F& closure) {
    if (!id) return closure();
    if (auto value = store.getUnit(*id)) return value;
    std::optional<T> result = closure();
    if (addValueIfNil) store.addValue(*id, result, false);
    return result;
  }

  std::shared_ptr<Store> precalc_;
};

// String-keyed precalculation store guarded by one KTLocker ("getUnit", "addValue", "remove").
// The lock is also held while the closure of getValueOrCalc runs ("getValueOrCalc"), so at most
// one computation runs at a time per store; the store is not checked again once the lock is taken,
// so a caller that waited may compute a key another caller has just stored. Bound and time to
// live follow KTUniversalPrecalc; the eviction runs under the lock with the add. addValue stores
// a unit even for an empty value (which reads back as a miss). A closure must not call back into
// the same store (the lock is not recursive). An exception thrown by a closure reaches the caller
// and nothing is stored.
template <class T>
class KTTSPrecalc {
 public:
  struct Unit {
    std::string id;
    std::optional<T> value;
    Date creationDate;
  };

  KTTSPrecalc(int cacheSize, std::optional<int> ttlInSeconds)
      : state_(std::make_shared<State>(cacheSize, ttlInSeconds)) {}
  KTTSPrecalc(const KTTSPrecalc&) = delete;
  KTTSPrecalc& operator=(const KTTSPrecalc&) = delete;

  [[nodiscard]] std::optional<T> getUnit(const std::string& id) { return state_->getUnit(id); }
  void remove(const std::string& id) {
    state_->lock->perform(std::string_view("remove"), [&] { state_->unitList.erase(id); });
  }
  void addValue(const std::string& id, std::optional<T> value) { state_->addValue(id, std::move(value)); }

  template <class F>
  std::optional<T> getValueOrCalc(const std::optional<std::string>& id, F&& closure) {
    if (!id) return closure();
    return state_->getValueOrCalc(*id, closure);
  }

  // The asynchronous twin: never blocks the caller; keeps the units alive until done.
  std::future<std::optional<T>> asyncGetValueOrCalc(std::optional<std::string> id,
                                                    AsyncClosure<std::optional<T>> closure) {
    return detail::asyncGetValueOrCalc<T>(state_, std::move(id), std::move(closure));
  }

  void clear() {
    state_->lock->perform(std::string_view("clear"), [&] { state_->unitList.clear(); });
  }

  // Every value held, in no particular order.
  [[nodiscard]] std::vector<T> allUnits() const {
    return state_->lock->perform(std::string_view("allUnits"), [&] {
      std::vector<T> values;
      for (const auto& entry : state_->unitList) {
        if (entry.second.value) values.push_back(*entry.second.value);
      }
      return values;
    });
  }

  [[nodiscard]] int cacheSize() const { return state_->cacheSize; }
  [[nodiscard]] std::optional<int> ttlInSeconds() const { return state_->ttlInSeconds; }

 private:
  struct State {
    State(int size, std::optional<int> ttl)
        : cacheSize(size), ttlInSeconds(ttl), lock(KTLocker::create("KTTSPrecalc")) {}

    std::optional<T> getUnit(const std::string& id) {
      return lock->perform(std::string_view("getUnit"), [&]() -> std::optional<T> {
        auto it = unitList.find(id);
        if (it == unitList.end()) return std::nullopt;
        if (detail::isExpired(it->second.creationDate, ttlInSeconds, std::chrono::system_clock::now())) {
          unitList.erase(it);
          return std::nullopt;
        }
        return it->second.value;
      });
    }

    void addValue(const std::string& id, std::optional<T> value) {
      lock->perform(std::string_view("addValue"), [&] {
        unitList.insert_or_assign(id, Unit{id, std::move(value), std::chrono::system_clock::now()});
        if (unitList.size() > static_cast<std::size_t>(std::max(cacheSize, 0))) {
          auto oldest = std::min_element(unitList.begin(), unitList.end(), [](const auto& a, const auto& b) {
            return a.second.creationDate < b.second.creationDate;
          });
          unitList.erase(oldest);
        }
      });
    }

    template <class F>
    std::optional<T> getValueOrCalc(const std::string& id, F& closure) {
      if (auto value = getUnit(id)) return value;
      std::optional<T> result =
          lock->perform(std::string_view("getValueOrCalc"), [&]() -> std::optional<T> { return closure(); });
      addValue(id, result);
      return result;
    }

    const int cacheSize;
    const std::optional<int> ttlInSeconds;
    std::unordered_map<std::string, Unit> unitList;  // guarded by lock
    std::shared_ptr<KTLocker> lock;
  };

  std::shared_ptr<State> state_;
};

}  // namespace ktv
