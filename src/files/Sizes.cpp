// File sizes, existence with a minimum size, attributes, and the memo tables behind them.
#include "FileSupport.hpp"

#include "ktvantor/files/FileMemo.hpp"
#include "ktvantor/files/Files.hpp"
#include "ktvantor/platform/Volumes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace ktv {
namespace detail {
namespace {

std::optional<std::int64_t> memoisedFolderSize(const fs::path& url) {
  // Keys the folder-size table by fu_memoKey, so spellings such as "/a/./b/" and "/a/b" share one
  // entry. measureFolder is handed to getValueOrCalc as the calculation.
  const URL key = fu_memoKey(url);
  return folderSizePrecalc().getValueOrCalc(key, [&] { return measureFolder(key); });
}

}  // namespace
}  // namespace detail

URL fu_memoKey(const fs::path& url) {
  std::error_code ec;
  fs::path absolute = fs::absolute(url, ec);
  // If fs::absolute fails, the path is used as it was given.
  if (ec) absolute = url;
  // ".." goes to the parent of what the path before it names, links followed, as the file system
  // reads it ("a/lnk/.." is the parent of lnk's target): that part is resolved on disk, the rest
  // only lexically.
  fs::path physical;
  fs::path rest;
  // Components build up in rest until a "..". At that point physical + rest is resolved with
  // weakly_canonical, which follows links in the existing part, and rest starts over. For example,
  // "/x/lnk/../f" with lnk pointing to /y/z gives "/y" and then "/y/f". If resolution fails,
  // lexical normalisation is used instead.
  for (const auto& component : absolute) {
    rest /= component;
    if (component == "..") {
      physical = fs::weakly_canonical(physical / rest, ec);
      if (ec) physical = (physical / rest).lexically_normal();
      rest.clear();
    }
  }
  fs::path key = (physical / rest).lexically_normal();
  if (key.has_relative_path() && !key.has_filename()) key = key.parent_path();  // "/a/b/" -> "/a/b"
  return URL(std::move(key));
}

KTUniversalPrecalc<URL, std::int64_t>& folderSizePrecalc() {
  // Each table is a function-local static, built on first call and shared by every caller in the
  // process.
  static KTUniversalPrecalc<URL, std::int64_t> table(4096, 5);
  return table;
}

KTUniversalPrecalc<URL, FileAttributes>& attributesPrecalc() {
  static KTUniversalPrecalc<URL, FileAttributes> table(8192, 0);
  return table;
}

KTUniversalPrecalc<URL, std::int64_t>& packageSizePrecalc() {
  static KTUniversalPrecalc<URL, std::int64_t> table(1024, 5);
  return table;
}

KTUniversalPrecalc<URL, std::string>& volumeUuidPrecalc() {
  static KTUniversalPrecalc<URL, std::string> table(256, 60);
  return table;
}

KTUniversalPrecalc<int, std::string>& bootVolumeIdPrecalc() {
  static KTUniversalPrecalc<int, std::string> table(1);
  return table;
}

std::optional<FileAttributes> fu_readAttributes(const fs::path& url) {
  // lstat decides whether anything exists at url. stat then follows links and is preferred when it
  // succeeds, so a link to a file reports the file's type and size. Entries that are neither file,
  // folder nor dangling link keep the type FileAttributes starts with.
  const auto link = detail::lstatOf(url);
  if (!link) return std::nullopt;
  const auto target = detail::statOf(url);
  const struct stat& st = target ? *target : *link;
  FileAttributes attributes;
  if (!target) {
    attributes.type = FileAttributes::Type::symbolicLink;  // a link whose target is missing
  } else if (S_ISREG(st.st_mode)) {
    attributes.type = FileAttributes::Type::regular;
  } else if (S_ISDIR(st.st_mode)) {
    attributes.type = FileAttributes::Type::folder;
  }
  attributes.size = static_cast<std::int64_t>(st.st_size);
  attributes.modificationDate = detail::dateOf(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // 07777 keeps the permission, setuid, setgid and sticky bits, and drops the file-type bits.
  attributes.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
  attributes.inode = static_cast<std::uint64_t>(st.st_ino);
  attributes.device = static_cast<std::uint64_t>(st.st_dev);
  struct statx sx {};
  // creationDate is set only when statx succeeds and the file system reports STATX_BTIME in
  // stx_mask. With flags 0, statx follows links.
  if (::statx(AT_FDCWD, url.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
    attributes.creationDate = detail::dateOf(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  }
  if (const auto capacity = volumes::capacity(url)) {
    attributes.fileSystemSize = static_cast<std::int64_t>(capacity->total);
    attributes.fileSystemFreeSize = static_cast<std::int64_t>(capacity->available);
  }
  return attributes;
}

std::optional<std::int64_t> fu_getFileSize(const fs::path& url, bool ignoreIfIsFolder) {
  // An empty path gives nullopt. Folders are sized by the memoised walk. With ignoreIfIsFolder,
  // only folders whose extension isPackageExtension accepts are sized, and the others give
  // nullopt.
  if (url.empty()) return std::nullopt;
  const URL key = fu_memoKey(url);
  // Attributes are read through the shared attributesPrecalc table under the same key that
  // totalSpace uses.
  const auto attributes = attributesPrecalc().getValueOrCalc(key, [&] { return fu_readAttributes(key); });
  if (!attributes) return std::nullopt;
  if (attributes->type == FileAttributes::Type::folder) {
    if (ignoreIfIsFolder &&
        !detail::isPackageExtension(detail::extensionOfName(detail::lastComponent(key)))) {
      return std::nullopt;
    }
    return detail::memoisedFolderSize(key);
  }
  return attributes->size;
}

std::int64_t fu_getFileSize(const std::string& path, bool assureItExists) {
  // A name ending in .app (after lowercasing) is sized as a package before any stat, so the name
  // alone picks this path.
  if (detail::lowercased(detail::extensionOfName(detail::lastComponent(path))) == "app") {
    return URL(path).packageSize();
  }
  const auto st = detail::statOf(path);
  // A path that cannot be stat'ed gives 0.
  if (!st) return 0;
  const auto size = static_cast<std::int64_t>(st->st_size);
  if (!assureItExists && size < 1) return 0;
  return size;
}

std::int64_t fu_getFolderSize(const fs::path& url) {
  return detail::memoisedFolderSize(url).value_or(0);
}

std::string fu_getReadableFileSize(const fs::path& url) {
  return fu_getReadableFileSizeBySize(fu_getFileSize(url, true).value_or(0));
}

std::string fu_getReadableFileSize(const std::string& path) {
  return fu_getReadableFileSizeBySize(fu_getFileSize(path, false));
}

bool fu_fileExists(const std::string& path, std::int64_t minSizeInKB) {
  // The floor of 1 byte means minSizeInKB 0 still needs a non-empty file. 2 KB needs at least 2000
  // bytes.
  return fu_getFileSize(path, false) >= std::max<std::int64_t>(minSizeInKB * 1000, 1);
}

bool fu_fileExists(const fs::path& url, std::int64_t minSizeInKB) {
  // Uses fileSize(), so a folder that is not a package reports 0 and never counts as existing
  // here.
  const std::int64_t size = URL(url).fileSize();
  return size > 0 && size >= minSizeInKB * 1000;
}

std::int64_t URL::fileSize() const {
  const auto st = detail::statOf(path_);
  if (!st) return 0;
  // A folder gives its memoised package size only when isPackage() holds; other folders give 0.
  if (S_ISDIR(st->st_mode)) return isPackage() ? packageSize() : 0;
  return static_cast<std::int64_t>(st->st_size);
}

std::int64_t URL::packageSize() const {
  const URL key = fu_memoKey(path_);
  return packageSizePrecalc().getValueOrCalc(key, [&] { return detail::measureFolder(key); }).value_or(0);
}

std::optional<std::int64_t> URL::totalCapacity() const {
  auto capacity = volumes::capacity(path_);
  if (!capacity) {
    // When the path itself yields no capacity, the mount point that contains it is tried.
    if (const auto mount = volumes::mountContaining(path_)) capacity = volumes::capacity(mount->mountPoint);
  }
  if (!capacity) return std::nullopt;
  return static_cast<std::int64_t>(capacity->total);
}

bool URL::exists(std::int64_t minSizeInKB) const {
  return fu_fileExists(path_, minSizeInKB);
}

}  // namespace ktv
