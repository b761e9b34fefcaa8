// KTMemoryCache<T>: a most-recently-used list of values under string keys, trimmed on request.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ktv {

// An ordered list of entries, least recently used or added first. `add` never trims: the list
// grows until the owner calls removeOlderObjects(), which drops the oldest entries down to
// `maxCount`. Lookups are linear in the number of entries.
// A value type with no locking: its owner confines it to one thread or guards it.
template <class T>
class KTMemoryCache {
 public:
  struct Object {
    std::string id;
    T object;
  };

  explicit KTMemoryCache(int maxCount) : maxCount_(maxCount) {}

  // Removes every entry with this id, then appends the new entry at the end (most recent).
  void add(T object, const std::string& withId) {
    std::erase_if(objectList_, [&](const Object& o) { return o.id == withId; });
    objectList_.push_back(Object{withId, std::move(object)});
  }

  // The first entry with this id, moved to the end of the list (most recently used); nothing
  // when there is none.
  std::optional<T> getObject(const std::string& withId) {
    auto it =
        std::find_if(objectList_.begin(), objectList_.end(), [&](const Object& o) { return o.id == withId; });
    if (it == objectList_.end()) return std::nullopt;
    std::rotate(it, it + 1, objectList_.end());
    return objectList_.back().object;
  }

  // getObject; on a miss computes the value, adds it and returns it.
  template <class F>
  T getObject(const std::string& withId, F&& orCalc) {
    if (auto cached = getObject(withId)) return std::move(*cached);
    T value = orCalc();
    add(value, withId);
    return value;
  }

  // While the list holds more than maxCount entries, removes the first (oldest) one.
  void removeOlderObjects() {
    const auto bound = static_cast<std::size_t>(std::max(maxCount_, 0));
    if (objectList_.size() > bound) {
      objectList_.erase(objectList_.begin(),
                        objectList_.begin() + static_cast<std::ptrdiff_t>(objectList_.size() - bound));
    }
  }

  [[nodiscard]] int maxCount() const { return maxCount_; }
  // The entries, oldest first.
  [[nodiscard]] const std::vector<Object>& objectList() const { return objectList_; }

 private:
  std::vector<Object> objectList_;
  int maxCount_;
};

}  // namespace ktv
