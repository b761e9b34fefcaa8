// Copy, move, rename, delete, trash, whole-file reads and writes, byte ranges and dates.
#include "FileSupport.hpp"

#include "ktvantor/files/Files.hpp"
#include "ktvantor/platform/Folders.hpp"
#include "ktvantor/platform/Print.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace ktv {
namespace detail {
namespace {

std::error_code lastError() {
  // Must be called right after the failing call, before anything else can change `errno`.
  return {errno, std::generic_category()};
}

// Renames `from` to `to`, failing with EEXIST when `to` exists (atomically where the file system
// supports it).
bool renameNoReplace(const fs::path& from, const fs::path& to, std::error_code& ec) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // `EINVAL` or `ENOSYS` means the flag is not supported; the fallback below checks for `to` and
  // then renames as two separate steps.
  if (errno != EINVAL && errno != ENOSYS) {
    ec = lastError();
    return false;
  }
  if (itemExists(to)) {
    ec = std::make_error_code(std::errc::file_exists);
    return false;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    ec = lastError();
    return false;
  }
  return true;
}

// Renames `from` over `to`, removing a folder that stands in the way first.
bool renameReplacing(const fs::path& from, const fs::path& to, std::error_code& ec) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  // Other errors are final; these four mean `to` is a folder, or `from` is a folder and `to` is
  // not, so removing `to` and retrying may succeed.
  if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) {
    ec = lastError();
    return false;
  }
  removeItem(to, ec);
  if (ec) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    ec = lastError();
    return false;
  }
  return true;
}

bool placeItem(const fs::path& from, const fs::path& to, bool replace, std::error_code& ec) {
  return replace ? renameReplacing(from, to, ec) : renameNoReplace(from, to, ec);
}

// Copies `src` to a temporary item beside `dst`, then puts it in place. A failure leaves `dst` as
// it was and removes the temporary copy.
bool copyIntoPlace(const fs::path& src, const fs::path& dst, bool replace, std::error_code& ec) {
  // The sibling lies in the destination's folder, so the final rename stays on one file system.
  auto temporary = makeTemporarySibling(dst, true, ec);
  if (!temporary) return false;
  ::rmdir(temporary->c_str());  // only the unique name is wanted
  copyItem(src, *temporary, ec);
  // `ec` is checked first because `copyItem` reports failure only through it.
  if (!ec && placeItem(*temporary, dst, replace, ec)) return true;
  std::error_code ignored;
  // A failure here is ignored so `ec` keeps the error that stopped the copy.
  removeItem(*temporary, ignored);
  return false;
}

// Moves `from` to `to`; across file systems by copying and removing the source.
bool moveItem(const fs::path& from, const fs::path& to, bool replace, std::error_code& ec) {
  if (placeItem(from, to, replace, ec)) return true;
  // Only `EXDEV` (different file systems) falls back to copying; any other rename error is
  // returned as it is.
  if (ec != std::errc::cross_device_link) return false;
  ec.clear();
  if (!copyIntoPlace(from, to, replace, ec)) return false;
  // Runs only after the copy is in place at `to`; if removing the source fails the copy stays and
  // false is returned.
  removeItem(from, ec);
  return !ec;
}

// True when `inner` is `folder` itself or lies below it (links resolved).
bool isWithin(const fs::path& inner, const fs::path& folder) {
  std::error_code ec;
  // `weakly_canonical` resolves links in the part that exists, so `inner` need not exist yet.
  const fs::path base = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  const fs::path target = fs::weakly_canonical(fs::absolute(inner, ec), ec);
  if (ec) return false;
  auto t = target.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++t) {
    // Empty components come from a trailing separator and are skipped; e.g. folder "/a/b" contains
    // "/a/b/c" but not "/a/bc", since "b" differs from "bc".
    if (b->empty()) continue;
    if (t == target.end() || *t != *b) return false;
  }
  return true;
}

bool sameItem(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Any error, including a missing item, counts as not the same.
  return fs::equivalent(a, b, ec);
}

std::optional<std::string> readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // On an empty file nothing is inserted and only `out` is marked failed; `in.bad()` stays false,
  // so the result is an empty string.
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte sets the sequence length and its payload bits; a stray continuation byte (0x80
    // to 0xBF) or a byte from 0xF8 up falls to the rejection below.
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // E.g. "\xC3\xA9" gives 0x03 then (0x03 << 6) | 0x29 = 0xE9, valid; "\xC0\x80" decodes to 0
    // with two bytes and is rejected as overlong.
    const bool overlong =
        (length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    // Code points above 0x10FFFF and UTF-16 surrogate values are also rejected.
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

Date fromTimespec(std::int64_t seconds, std::int64_t nanoseconds) {
  // The sum is cast to the `Date` duration, truncating precision that is finer than it.
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(seconds) +
                                                         std::chrono::nanoseconds(nanoseconds)));
}

}  // namespace
}  // namespace detail

bool fu_createFolder(const fs::path& url) {
  if (url.empty()) return false;
  std::error_code ec;
  fs::create_directories(url, ec);
  // Success is judged by a folder being there afterwards, so an existing folder counts as success.
  if (fs::is_directory(url)) return true;
  // When `create_directories` gave no error but the path is still no folder, `not_a_directory` is
  // reported instead.
  detail::printOoops(detail::describe(ec ? ec : std::make_error_code(std::errc::not_a_directory), url));
  return false;
}

bool fu_createFolderIfNeeded(const fs::path& url) {
  // Creates the parent of `url`, not `url` itself; a bare name has an empty parent and needs
  // nothing.
  const fs::path parent = detail::parentOf(url);
  if (parent.empty() || fs::is_directory(parent)) return true;
  return fu_createFolder(parent);
}

bool fu_deleteFile(const fs::path& url) {
  // A missing item fails quietly, with nothing printed.
  if (!detail::itemExists(url)) return false;
  std::error_code ec;
  detail::removeItem(url, ec);
  if (!ec) return true;
  detail::printOoops(detail::describe(ec, url));
  return false;
}

bool fu_moveToTrash(const fs::path& url) {
  return folders::moveToTrash(url).has_value();
}

bool fu_copyFile(const fs::path& src, const fs::path& dst, bool overwrite) {
  if (!detail::itemExists(src)) return false;
  std::error_code ec;
  if (detail::itemExists(dst)) {
    if (!overwrite) {
      detail::printOoops(detail::describe(std::make_error_code(std::errc::file_exists), src, dst));
      return false;
    }
    // Copying an item onto itself with `overwrite` succeeds without doing anything, since
    // replacing it would destroy the source.
    if (detail::sameItem(src, dst)) return true;
  }
  // E.g. copying folder "/a" to "/a/b" is refused; the copy would land inside what is being
  // copied.
  if (fs::is_directory(src, ec) && detail::isWithin(dst, src)) {
    detail::printOoops(detail::describe(std::make_error_code(std::errc::invalid_argument), src, dst) +
                       " (a folder cannot be copied into itself)");
    return false;
  }
  if (detail::copyIntoPlace(src, dst, overwrite, ec)) return true;
  detail::printOoops(detail::describe(ec, src, dst));
  return false;
}

bool fu_copyFileWithCheck(const fs::path& srcURL, const fs::path& dstURL, bool overwrite) {
  if (!detail::itemExists(srcURL)) return false;
  // Its result is ignored; a missing parent makes `fu_copyFile` fail.
  fu_createFolderIfNeeded(dstURL);
  if (!fu_copyFile(srcURL, dstURL, overwrite)) return false;
  URL::ktSync();
  // Uses `lstatOf`, so a link is measured itself rather than its target; folders are measured
  // whole.
  const auto measure = [](const fs::path& path) -> std::optional<std::int64_t> {
    const auto st = detail::lstatOf(path);
    if (!st) return std::nullopt;
    if (S_ISDIR(st->st_mode)) return detail::measureFolder(path);
    return static_cast<std::int64_t>(st->st_size);
  };
  const auto source = measure(srcURL);
  const auto copy = measure(dstURL);
  // Only sizes are compared, not contents.
  if (source && copy && *source == *copy) return true;
  detail::printOoops("the copy " + dstURL.string() + " does not match " + srcURL.string());
  return false;
}

bool fu_copyFileWithProgress(const fs::path& srcURL, const fs::path& dstURL, bool overwrite,
                             const std::function<void(double)>& callback) {
  const auto st = detail::statOf(srcURL);
  if (!st) return false;
  const auto report = [&](double fraction) {
    if (callback) callback(fraction);
  };
  // Items other than regular files are copied in one step and report 1.0 once on success.
  if (!S_ISREG(st->st_mode)) {
    const bool ok = fu_copyFile(srcURL, dstURL, overwrite);
    if (ok) report(1.0);
    return ok;
  }
  if (detail::itemExists(dstURL) && !overwrite) {
    detail::printOoops(detail::describe(std::make_error_code(std::errc::file_exists), srcURL, dstURL));
    return false;
  }
  std::error_code ec;
  auto temporary = detail::makeTemporarySibling(dstURL, false, ec);
  if (!temporary) {
    detail::printOoops(detail::describe(ec, srcURL, dstURL));
    return false;
  }
  std::ifstream in(srcURL, std::ios::binary);
  std::ofstream out(*temporary, std::ios::binary | std::ios::trunc);
  const auto total = static_cast<std::int64_t>(st->st_size);
  std::int64_t done = 0;
  // 1 MiB per read; e.g. a 3 MiB file reports about 0.333, 0.667 and 1.0.
  std::vector<char> buffer(1 << 20);
  bool ok = in.good() && out.good();
  while (ok) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize n = in.gcount();
    if (n > 0) {
      out.write(buffer.data(), n);
      ok = out.good();
      done += n;
      // Clamped to 1.0 because the file may grow after `stat`; an empty source reports 1.0
      // directly.
      if (ok) report(total > 0 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 1.0);
    }
    // The last short read sets both eof and fail; the copy is good only when the read stopped at
    // end of file and not on an error.
    if (!in) {
      ok = ok && in.eof();
      break;
    }
  }
  out.close();
  ok = ok && !out.fail();
  // An empty source gets no report in the loop, so it gets one here.
  if (ok && total == 0) report(1.0);
  if (ok) {
    ::chmod(temporary->c_str(), st->st_mode & 07777);
    ok = detail::placeItem(*temporary, dstURL, overwrite, ec);
  } else {
    // Read, write and close failures all surface as `io_error`; a failing `placeItem` leaves its
    // own error in `ec`.
    ec = std::make_error_code(std::errc::io_error);
  }
  if (!ok) {
    ::unlink(temporary->c_str());
    detail::printOoops(detail::describe(ec, srcURL, dstURL));
  }
  return ok;
}

bool fu_moveFile(const fs::path& from, const fs::path& to, bool overwrite) {
  if (!detail::itemExists(from)) return false;
  // Same item under another last name, such as a hard link or a case change, still goes on to be
  // moved.
  if (detail::sameItem(from, to) && detail::lastComponent(from) == detail::lastComponent(to)) return true;
  std::error_code ec;
  if (detail::itemExists(to) && !overwrite) {
    ec = std::make_error_code(std::errc::file_exists);
  } else if (detail::moveItem(from, to, overwrite, ec)) {
    return true;
  }
  detail::printOoops(detail::describe(ec, from, to));
  return false;
}

bool fu_renameFile(const fs::path& src, const fs::path& dst) {
  if (!detail::itemExists(src)) return false;
  std::error_code ec;
  // Never replaces: an existing `dst` makes the move fail and its error is printed.
  if (detail::moveItem(src, dst, false, ec)) return true;
  print("Error while renaming file " + src.string() + " to " + dst.string() + ", error:" + " " +
        ec.message());
  return false;
}

URL fu_renameFileName(const fs::path& url, const std::string& newName) {
  // Accepts only a single name component, so the item stays in its folder.
  if (newName.empty() || newName == "." || newName == ".." || newName.find('/') != std::string::npos) {
    print("Error while renaming file " + url.string() + " to " + newName + ", error: not a file name");
    return URL(url);
  }
  const URL target(detail::parentOf(url) / newName);
  // On failure the original URL is returned, letting callers compare it with the one they had.
  return fu_renameFile(url, target) ? target : URL(url);
}

std::optional<URL> fu_duplicateFile(const fs::path& url, const std::string& newName) {
  // Rejects the same names as `fu_renameFileName`; the copy never overwrites an existing item.
  if (newName.empty() || newName == "." || newName == ".." || newName.find('/') != std::string::npos)
    return std::nullopt;
  const URL target(detail::parentOf(url) / newName);
  if (!fu_copyFile(url, target, false)) return std::nullopt;
  return target;
}

bool fu_smartOverwrite(const fs::path& srcUrl, const fs::path& dstUrl) {
  return fu_copyFile(srcUrl, dstUrl, true);
}

bool fu_trimFile(const fs::path& srcPath, const fs::path& dstPath, std::int64_t start, std::int64_t end) {
  const auto st = detail::statOf(srcPath);
  // E.g. a 100-byte file with start 90 and end 200 writes the 10 bytes [90, 100); a start at or
  // past the size is refused.
  if (!st || !S_ISREG(st->st_mode) || start < 0 || end <= start || start >= st->st_size) return false;
  end = std::min<std::int64_t>(end, st->st_size);
  if (auto error = detail::writeRangeAtomically(dstPath, srcPath, start, end - start)) {
    detail::printOoops(*error);
    return false;
  }
  return true;
}

bool fu_concatenateFiles(const std::vector<std::string>& srcFileList, const std::string& destFilePath) {
  std::error_code ec;
  fu_createFolderIfNeeded(destFilePath);
  // Writing to a sibling and renaming it at the end leaves the destination either as it was or
  // complete.
  auto temporary = detail::makeTemporarySibling(destFilePath, false, ec);
  if (!temporary) {
    detail::printOoops(detail::describe(ec, destFilePath));
    return false;
  }
  bool ok = true;
  {
    std::ofstream out(*temporary, std::ios::binary | std::ios::trunc);
    for (const auto& source : srcFileList) {
      std::ifstream in(source, std::ios::binary);
      if (!in) {
        detail::printOoops("cannot read " + source);
        ok = false;
        break;
      }
      // An empty source is not streamed: inserting nothing would mark `out` failed and trip the
      // check below.
      if (in.peek() != std::ifstream::traits_type::eof()) out << in.rdbuf();
      if (!out) {
        detail::printOoops("cannot write " + destFilePath);
        ok = false;
        break;
      }
    }
    out.close();
    ok = ok && !out.fail();
  }
  if (ok) detail::setModeForNewFile(*temporary, destFilePath);
  // `rename` replaces an existing destination.
  if (ok && ::rename(temporary->c_str(), destFilePath.c_str()) != 0) {
    detail::printOoops(detail::describe(detail::lastError(), destFilePath));
    ok = false;
  }
  if (!ok) ::unlink(temporary->c_str());
  return ok;
}

std::optional<std::string> fu_readTextFile(const fs::path& url) {
  auto text = detail::readAll(url);
  // Fails when the file cannot be read or is not valid UTF-8.
  if (!text || !detail::isValidUtf8(*text)) return std::nullopt;
  return text;
}

bool fu_writeTextToFile(const std::string& text, const fs::path& url) {
  // `writeAtomically` returns an error message on failure and nothing on success.
  if (auto error = detail::writeAtomically(url, text)) {
    detail::printOoops(*error);
    return false;
  }
  return true;
}

std::optional<Data> fu_readIntoUInt8Array(const fs::path& path) {
  auto bytes = detail::readAll(path);
  if (!bytes) return std::nullopt;
  return Data(bytes->begin(), bytes->end());
}

bool fu_writeUInt8Array(const fs::path& path, const Data& data) {
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto error = detail::writeAtomically(path, bytes)) {
    detail::printOoops(*error);
    return false;
  }
  return true;
}

// --- URL members built on the operations above ---

bool URL::createFolder() const {
  return fu_createFolder(path_);
}
bool URL::createParentFolder() const {
  return fu_createFolderIfNeeded(path_);
}

bool URL::deleteFile(bool andParent) const {
  const bool removed = fu_deleteFile(path_);
  // The parent is removed even if removing the file failed; the result is true only when both
  // succeed.
  if (andParent) return fu_deleteFile(detail::parentOf(path_)) && removed;
  return removed;
}

bool URL::deleteFolder() const {
  return fu_deleteFile(path_);
}
bool URL::moveToTrash() const {
  return fu_moveToTrash(path_);
}
bool URL::copy(const URL& to, bool overwrite) const {
  return fu_copyFile(path_, to, overwrite);
}
bool URL::move(const URL& to, bool overwrite) const {
  return fu_moveFile(path_, to, overwrite);
}
URL URL::rename(const std::string& to) const {
  return fu_renameFileName(path_, to);
}
std::optional<URL> URL::duplicate(const std::string& withNewName) const {
  return fu_duplicateFile(path_, withNewName);
}

std::optional<URL> URL::duplicateWithSuffix(const std::string& suffix) const {
  const URL target = this->suffix(suffix);
  if (!fu_copyFile(path_, target, false)) return std::nullopt;
  return target;
}

bool URL::write(const std::string& text) const {
  return fu_writeTextToFile(text, path_);
}
std::optional<Data> URL::data() const {
  return fu_readIntoUInt8Array(path_);
}

std::optional<Date> URL::creationDate() const {
  struct statx sx {};
  // Birth time comes from `statx`; file systems that do not report it leave `STATX_BTIME` out of
  // the mask and the result is empty.
  if (::statx(AT_FDCWD, path_.c_str(), 0, STATX_BTIME, &sx) != 0 || (sx.stx_mask & STATX_BTIME) == 0) {
    return std::nullopt;
  }
  return detail::fromTimespec(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
}

std::optional<Date> URL::modificationDate() const {
  const auto st = detail::statOf(path_);
  if (!st) return std::nullopt;
  return detail::fromTimespec(st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
}

Date URL::notNilModificationDate() const {
  // Falls back to now when the date cannot be read.
  return modificationDate().value_or(std::chrono::system_clock::now());
}

// Always fails after printing a message.
bool URL::setCreationDate(Date /*date*/) const {
  print("Ooops! Something went wrong: the creation date of " + path_.string() +
        " cannot be set on this system");
  return false;
}

bool URL::setModificationDate(Date date) const {
  const auto since = date.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  timespec times[2];
  times[0].tv_sec = 0;
  // `UTIME_OMIT` leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds.count());
  // Flooring keeps nanoseconds non-negative for dates before the epoch; e.g. -1.5 s becomes -2 s
  // plus 500000000 ns.
  times[1].tv_nsec =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  // Flags 0 means a link is followed and its target's date is set.
  if (::utimensat(AT_FDCWD, path_.c_str(), times, 0) == 0) return true;
  detail::printOoops(detail::describe(detail::lastError(), path_));
  return false;
}

}  // namespace ktv
