// KTDiskCache: the root folder below which downloaded resources are kept when a download is asked
// to use the disk cache.
#pragma once

#include "ktvantor/platform/Folders.hpp"

#include <filesystem>

namespace ktv {

// Holds the root folder of the disk cache: the user's Caches folder, read when the object is
// created. It has no operations of its own; the resource downloader names and lays out its files
// below baseUrl(). Immutable after creation, so any thread may read it.
class KTDiskCache {
 public:
  KTDiskCache() : baseUrl_(folders::caches()) {}

  [[nodiscard]] const std::filesystem::path& baseUrl() const { return baseUrl_; }

 private:
  std::filesystem::path baseUrl_;
};

}  // namespace ktv
