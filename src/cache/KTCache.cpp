#include "ktvantor/cache/KTCache.hpp"

#include <algorithm>

namespace ktv {

KTCache::KTCache(std::size_t countLimit) : countLimit_(std::max<std::size_t>(countLimit, 1)) {}

std::optional<std::any> KTCache::getCached(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->second;
}

void KTCache::setCached(const std::string& id, std::any object) {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(id); it != index_.end()) {
    it->second->second = std::move(object);
    entries_.splice(entries_.begin(), entries_, it->second);
    return;
  }
  entries_.emplace_front(id, std::move(object));
  try {
    index_.emplace(id, entries_.begin());
  } catch (...) {
    entries_.pop_front();
    throw;
  }
  if (entries_.size() > countLimit_) {
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
}

std::optional<std::any> KTCache::getCachedOrExecute(const std::string& id,
                                                    const std::function<std::optional<std::any>()>& closure) {
  if (auto cached = getCached(id)) return cached;
  std::optional<std::any> result = closure();
  if (result && result->has_value()) setCached(id, *result);
  return result;
}

void KTCache::invalidate(const std::optional<std::string>& id) {
  std::lock_guard lock(mutex_);
  if (!id) {
    index_.clear();
    entries_.clear();
    return;
  }
  if (auto it = index_.find(*id); it != index_.end()) {
    entries_.erase(it->second);
    index_.erase(it);
  }
}

std::size_t KTCache::count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace ktv
