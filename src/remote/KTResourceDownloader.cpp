/*
 * Fetches a URL's body on the global dispatch queue and can serve it from, or store it in, a disk
 * cache keyed by the SHA-256 digest of the URL. The URL being fetched is kept in a mutex-guarded
 * field, so task() can report it from another thread. The image variant wraps the plain download
 * and drops bodies whose leading bytes match no PNG, JPEG, GIF or WebP signature. Cache files are
 * written under a temporary name and then renamed into place.
 */
#include "ktvantor/remote/KTResourceDownloader.hpp"

#include "ktvantor/net/HttpSession.hpp"
#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/text/KTId.hpp"

#include <fstream>
#include <iterator>

namespace ktv {

namespace {

std::optional<Data> readWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads the whole file as raw bytes. An empty file gives an empty but present Data, which counts
  // as a cache hit.
  return Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAtomically(const std::filesystem::path& path, const Data& data) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // A fresh id in the temporary name keeps concurrent downloads of the same URL from writing into
  // one file.
  const auto temporary = path.string() + ".tmp-" + KTId::newId();
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // If the write fails, the partial temporary file is removed and no cache entry is created. The
    // caller is not told about the failure.
    if (!out.flush()) {
      std::filesystem::remove(temporary, ec);
      return;
    }
  }
  // The rename replaces any existing entry with a complete file.
  std::filesystem::rename(temporary, path, ec);
  if (ec) std::filesystem::remove(temporary, ec);
}

bool looksLikeImage(const Data& d) {
  // Compares the signature against the bytes starting at offset `at`. A buffer shorter than `at`
  // plus the signature length never matches.
  const auto starts = [&](std::initializer_list<int> bytes, std::size_t at = 0) {
    if (d.size() < at + bytes.size()) return false;
    std::size_t i = at;
    for (int b : bytes) {
      if (d[i++] != b) return false;
    }
    return true;
  };
  // WebP needs the RIFF tag at offset 0 and the WEBP tag at offset 8; the RIFF size field sits
  // between them.
  return starts({0x89, 'P', 'N', 'G'}) || starts({0xFF, 0xD8, 0xFF}) || starts({'G', 'I', 'F', '8'}) ||
         (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8));
}

}  // namespace

std::filesystem::path KTResourceDownloader::cachePath(const std::string& url) const {
  return diskCache_.baseUrl() / "KTResourceDownloader" / digest(url, HashType::sha256);
}

std::optional<std::string> KTResourceDownloader::task() const {
  std::lock_guard lock(mutex_);
  return task_;
}

void KTResourceDownloader::asyncDownload(const std::string& url, double timeOut, bool useDiskCache,
                                         Completion completion) {
  // Holding a shared pointer keeps the object alive until the queued work finishes.
  // shared_from_this requires that the object is already owned by a shared_ptr.
  auto self = shared_from_this();
  DispatchQueue::global().async([self, url, timeOut, useDiskCache, completion = std::move(completion)] {
    const auto cached = self->cachePath(url);
    if (useDiskCache) {
      // A readable cache file skips the network, and in that case the task field is never set.
      if (auto data = readWhole(cached)) {
        if (completion) completion(std::move(data));
        return;
      }
    }
    {
      std::lock_guard lock(self->mutex_);
      self->task_ = url;
    }
    auto response = HttpSession::shared().perform(
        {.url = url, .timeout = timeOut, .resourceTimeout = timeOut}, "KTResourceDownloader.asyncDownload");
    {
      std::lock_guard lock(self->mutex_);
      self->task_.reset();
    }
    std::optional<Data> data;
    // Only a transport success with status 200 yields data. Any other status or failure hands the
    // completion an empty optional.
    if (response && response->transportOk() && response->status == 200) data = std::move(response->body);
    // Only successful downloads are cached, so a failed URL is fetched again next time.
    if (data && useDiskCache) writeAtomically(cached, *data);
    if (completion) completion(std::move(data));
  });
}

void KTResourceDownloader::asyncDownloadImage(const std::string& url, double timeOut, bool useDiskCache,
                                              Completion completion) {
  asyncDownload(url, timeOut, useDiskCache, [completion = std::move(completion)](std::optional<Data> data) {
    // Non-image bodies become an empty optional. The check runs after caching, so a cached
    // non-image body stays on disk.
    if (data && !looksLikeImage(*data)) data.reset();
    if (completion) completion(std::move(data));
  });
}

}  // namespace ktv
