// KTCache: a purgeable store of any values under string keys.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace ktv {

// A store of any values under string keys that may drop entries at any time: callers treat every
// lookup as possibly missing.
//
// Bound: at most `countLimit()` entries (kDefaultCountLimit = 10000 unless given at creation).
// Storing a new key into a full store drops the least recently used entry (a lookup or a store
// counts as a use). Nothing else is dropped on its own.
//
// Thread-safe: every operation may be called from any thread; each takes one mutex for the
// duration of a single map operation. getCachedOrExecute runs its closure outside the mutex, so
// two threads that miss on one key at the same time both compute and the later store wins.
// Values are copied in and out (store a std::shared_ptr to share a large object). Never throws
// except for allocation failure or an exception thrown by a caller's closure.
class KTCache {
 public:
  static constexpr std::size_t kDefaultCountLimit = 10000;

  // A store of at most `countLimit` entries (0 is taken as 1).
  explicit KTCache(std::size_t countLimit = kDefaultCountLimit);
  KTCache(const KTCache&) = delete;
  KTCache& operator=(const KTCache&) = delete;

  // The stored object, or nothing.
  [[nodiscard]] std::optional<std::any> getCached(const std::string& id);
  // Stores (replaces) the object.
  void setCached(const std::string& id, std::any object);
  // The stored object when present; otherwise runs the closure once and stores its result unless
  // it is empty (no value, or an empty std::any). Empty results are returned and not stored.
  std::optional<std::any> getCachedOrExecute(const std::string& id,
                                             const std::function<std::optional<std::any>()>& closure);
  // With an id, removes that key; with none, empties the whole store.
  void invalidate(const std::optional<std::string>& id = std::nullopt);

  [[nodiscard]] std::size_t count() const;
  [[nodiscard]] std::size_t countLimit() const { return countLimit_; }

 private:
  using Entries = std::list<std::pair<std::string, std::any>>;  // most recently used first

  const std::size_t countLimit_;
  mutable std::mutex mutex_;
  Entries entries_;
  std::unordered_map<std::string, Entries::iterator> index_;
};

}  // namespace ktv
