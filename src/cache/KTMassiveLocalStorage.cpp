#include "ktvantor/cache/KTMassiveLocalStorage.hpp"

#include "ktvantor/cache/detail/CacheSupport.hpp"
#include "ktvantor/core/detail/AtomicFile.hpp"
#include "ktvantor/core/detail/FreshQueue.hpp"
#include "ktvantor/platform/Folders.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace ktv {
namespace fs = std::filesystem;

namespace {
constexpr const char* kStorageFolder = "Tarvo.Works Massive Local Storage";

// Byte offsets of the ends of the first four grapheme clusters of a UTF-8 text; nothing when the
// text has fewer than four.
std::optional<std::array<std::size_t, 4>> firstFourClusterEnds(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::unique_ptr<UText, decltype(&utext_close)> utextGuard(utext, &utext_close);
  UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaksGuard(breaks, &ubrk_close);
  ubrk_setUText(breaks, utext, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::array<std::size_t, 4> ends{};
  ubrk_first(breaks);
  for (auto& end : ends) {
    const int32_t next = ubrk_next(breaks);
    if (next == UBRK_DONE) return std::nullopt;
    end = static_cast<std::size_t>(next);
  }
  return ends;
}

// A shard folder name; only ".." needs care (a two-character shard can never be "." or empty).
std::string shardComponent(std::string_view shard) {
  return detail::fileNameComponent(shard);
}

// Copies `from` to a temporary file beside `to`, flushes it and renames it over `to`. The copy
// keeps the source's permission bits (a private file stays private).
bool copyFileAtomically(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat source {};
  if (::fstat(in, &source) != 0) {
    ::close(in);
    return false;
  }
  fs::path temp = to;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(detail::nextProcessUniqueNumber());
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0 || ::fchmod(out, source.st_mode & 07777) != 0) {
    if (out >= 0) ::close(out);
    std::error_code ec;
    fs::remove(temp, ec);
    ::close(in);
    return false;
  }
  bool ok = true;
  std::array<char, 1 << 16> buffer{};
  while (ok) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    ssize_t written = 0;
    while (written < n) {
      const ssize_t w = ::write(out, buffer.data() + written, static_cast<std::size_t>(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      written += w;
    }
  }
  ::close(in);
  ok = ::fsync(out) == 0 && ok;
  ok = ::close(out) == 0 && ok;
  std::error_code ec;
  if (ok) {
    fs::rename(temp, to, ec);
    ok = !ec;
  }
  if (!ok) fs::remove(temp, ec);
  return ok;
}
}  // namespace

KTMassiveLocalStorage::KTMassiveLocalStorage(fs::path baseFolderUrl)
    : baseFolderUrl_(std::move(baseFolderUrl)) {}

KTMassiveLocalStorage KTMassiveLocalStorage::newInApplicationSupportFolder(const std::string& forApp) {
  const fs::path parent = folders::applicationSupport() / kStorageFolder;
  detail::createFolders(parent);
  return KTMassiveLocalStorage(parent / detail::fileNameComponent(forApp));
}

KTMassiveLocalStorage KTMassiveLocalStorage::newInCacheFolder(const std::string& forApp) {
  const fs::path parent = folders::caches() / kStorageFolder;
  detail::createFolders(parent);
  return KTMassiveLocalStorage(parent / detail::fileNameComponent(forApp));
}

fs::path KTMassiveLocalStorage::fileUrl(const std::string& name) const {
  const std::string leaf = detail::fileNameComponent(name);
  fs::path folder;
  if (auto ends = firstFourClusterEnds(leaf)) {
    const std::string_view text(leaf);
    folder = baseFolderUrl_ / shardComponent(text.substr(0, (*ends)[1])) /
             shardComponent(text.substr((*ends)[1], (*ends)[3] - (*ends)[1]));
  } else {
    folder = baseFolderUrl_ / "0000";
  }
  detail::createFolders(folder);
  return folder / leaf;
}

fs::path KTMassiveLocalStorage::fileUrlAndCreateIt(const std::string& name) const {
  return fileUrl(name);
}

fs::path KTMassiveLocalStorage::fileUrlAndCreateIt(const fs::path& url) const {
  return fileUrl(url.filename().string());
}

fs::path KTMassiveLocalStorage::ingestAndGetUrl(const fs::path& url) const {
  fs::path destination = fileUrlAndCreateIt(url);
  (void)copyFileAtomically(url, destination);
  return destination;
}

void KTMassiveLocalStorage::save(const Data& data, const std::string& toDestinationWithName) const {
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  (void)detail::writeFileAtomically(fileUrl(toDestinationWithName), bytes);
}

std::optional<Data> KTMassiveLocalStorage::read(const std::string& fromDestinationWithName) const {
  std::error_code ec;
  const fs::path path = fileUrl(fromDestinationWithName);
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto text = detail::readWholeFile(path);
  if (!text) return std::nullopt;
  return Data(text->begin(), text->end());
}

}  // namespace ktv
