// KTResourceDownloader: fetches the data behind a URL with a time limit, optionally through the
// disk cache (KTDiskCache): a cached copy is delivered without a request; a fresh download with
// status 200 is stored (temporary file, then rename) under
// <Caches>/KTResourceDownloader/<SHA-256 of the URL> before it is delivered.
//
// Completions run on a worker thread, once, with the data or nothing (a transport failure, a
// status other than 200, a timeout). `asyncDownloadImage` delivers only data that starts like a
// PNG, JPEG, GIF or WebP image. Thread-safe; `task` is the transfer in progress, if any.
#pragma once

#include "ktvantor/cache/KTDiskCache.hpp"
#include "ktvantor/platform/Types.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ktv {

class KTResourceDownloader : public std::enable_shared_from_this<KTResourceDownloader> {
 public:
  using Completion = std::function<void(std::optional<Data>)>;

  [[nodiscard]] static std::shared_ptr<KTResourceDownloader> make() {
    return std::shared_ptr<KTResourceDownloader>(new KTResourceDownloader());
  }

  void asyncDownload(const std::string& url, double timeOut, bool useDiskCache, Completion completion);
  void asyncDownloadImage(const std::string& url, double timeOut, bool useDiskCache, Completion completion);

  // The URL being downloaded, if any.
  [[nodiscard]] std::optional<std::string> task() const;
  [[nodiscard]] const KTDiskCache& diskCache() const { return diskCache_; }
  // Where the cached copy of a URL lives.
  [[nodiscard]] std::filesystem::path cachePath(const std::string& url) const;

 private:
  KTResourceDownloader() = default;
  KTDiskCache diskCache_;
  mutable std::mutex mutex_;
  std::optional<std::string> task_;
};

}  // namespace ktv
