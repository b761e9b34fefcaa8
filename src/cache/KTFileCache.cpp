#include "ktvantor/cache/KTFileCache.hpp"

#include "ktvantor/cache/detail/CacheSupport.hpp"
#include "ktvantor/platform/Folders.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

namespace ktv {
namespace fs = std::filesystem;

namespace {
constexpr const char* kAppsCachesFolder = "Tarvo.Works Apps Caches";
}

KTFileCache::KTFileCache(std::string name, int maxFileCount)
    : name_(std::move(name)), maxFileCount_(maxFileCount), lock_(KTLocker::create("KTFileCache")) {
  clear();
}

KTFileCache::~KTFileCache() {
  clear();
}

fs::path KTFileCache::folderUrl() const {
  const fs::path root = folders::applicationSupport() / kAppsCachesFolder;
  detail::createFolders(root);
  return root / detail::fileNameComponent(name_);
}

void KTFileCache::clear() noexcept {
  try {
    lock_->perform(std::string_view("KTFileCache.clear"), [&] { detail::removeQuietly(folderUrl()); });
  } catch (...) {
    // Clearing is best effort (it runs in the destructor too).
  }
}

fs::path KTFileCache::getFile(const std::string& id, const std::string& ext,
                              const std::function<void(const fs::path&)>& closure) {
  const auto hit = lock_->perform(std::string_view("KTFileCache.lookup"), [&]() -> std::optional<fs::path> {
    auto it = std::find_if(fileCache_.begin(), fileCache_.end(),
                           [&](const CacheItem& item) { return item.id == id; });
    if (it == fileCache_.end()) return std::nullopt;
    it->lastDate = std::chrono::system_clock::now();
    return it->url;
  });
  if (hit) return *hit;

  const fs::path folder = folderUrl();
  detail::createFolders(folder);
  fs::path url = folder / detail::fileNameComponent(id + "." + ext);
  closure(url);

  lock_->perform(std::string_view("KTFileCache.append"), [&] {
    fileCache_.push_back(CacheItem{id, url, std::chrono::system_clock::now()});
  });
  lock_->perform(std::string_view("KTFileCache.evict"), [&] {
    if (static_cast<long long>(fileCache_.size()) > maxFileCount_ && !fileCache_.empty()) {
      detail::removeQuietly(fileCache_.front().url);
      fileCache_.erase(fileCache_.begin());
    }
  });
  return url;
}

std::vector<KTFileCache::CacheItem> KTFileCache::fileCache() const {
  return lock_->perform(std::string_view("KTFileCache.fileCache"), [&] { return fileCache_; });
}

}  // namespace ktv
