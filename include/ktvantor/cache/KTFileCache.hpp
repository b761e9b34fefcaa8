// KTFileCache: a scratch folder of files produced on demand, for the life of one object.
#pragma once

#include "ktvantor/core/KTLocker.hpp"
#include "ktvantor/platform/Types.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ktv {

// Files produced on demand by a caller's closure and kept in the folder
// <Application Support>/"Tarvo.Works Apps Caches"/<name>. The folder is wiped when the cache is
// created and again when it is destroyed: it is a scratch area for one run, not a store between
// runs (a folder left by an earlier run is emptied at creation).
//
// Bound: at most `maxFileCount` entries (default 64). When a new entry makes one too many, the
// first inserted entry is removed and its file deleted: first in, first out, whatever lastDate
// says (a hit renews lastDate but does not save an entry from eviction). At most one entry is
// evicted per call.
//
// File names: id + "." + ext as one path component; a "/", NUL or "%" in it, or a name of "." or
// "..", is percent-encoded (detail::fileNameComponent), so no id can reach outside the folder.
// The cache's own name is encoded the same way.
//
// Threading: safe from any thread. The entry list is guarded by a KTLocker ("KTFileCache"), taken
// separately for the lookup, the append and the eviction; the closure that produces a file runs
// outside it, so concurrent misses on one id may both produce the file and both add an entry.
// Failures: none are reported. Folder creation and deletion failures are ignored; whether the
// closure created the file is not checked (a hit returns the path as it is). An exception thrown
// by the closure reaches the caller and adds no entry.
class KTFileCache {
 public:
  struct CacheItem {
    std::string id;
    std::filesystem::path url;
    Date lastDate;
  };

  explicit KTFileCache(std::string name, int maxFileCount = 64);
  ~KTFileCache();
  KTFileCache(const KTFileCache&) = delete;
  KTFileCache& operator=(const KTFileCache&) = delete;

  // The cached file of `id`: on a hit its location (lastDate renewed); on a miss the closure is
  // called with the location (folder / id.ext, the folder created first) to write the file there,
  // an entry is added and the oldest entry evicted when there are too many.
  std::filesystem::path getFile(const std::string& id, const std::string& ext,
                                const std::function<void(const std::filesystem::path&)>& closure);

  // The cache's folder; creates "Tarvo.Works Apps Caches" when missing.
  [[nodiscard]] std::filesystem::path folderUrl() const;
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] int maxFileCount() const { return maxFileCount_; }
  // A copy of the entries, in order of insertion.
  [[nodiscard]] std::vector<CacheItem> fileCache() const;

 private:
  void clear() noexcept;

  const std::string name_;
  const int maxFileCount_;
  std::vector<CacheItem> fileCache_;  // guarded by lock_
  std::shared_ptr<KTLocker> lock_;
};

}  // namespace ktv
