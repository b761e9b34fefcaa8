// Helpers shared by the file utilities.
#include "FileSupport.hpp"

#include "ktvantor/platform/Print.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace ktv::detail {
namespace {

// The permission bits a new file gets: 0666 less this process's umask (read without changing it).
std::error_code lastErrorCode() {
  // Wraps the current errno as a portable error code, so it has to be called right after the
  // failing system call, before anything else can change errno.
  return {errno, std::generic_category()};
}

// Reads the umask from the "Umask:" line of /proc/self/status, because umask() can only report the
// mask by replacing it. For "Umask:\t0022", substr(6) is "\t0022" and base-8 stoul skips the tab,
// giving 022, so 0666 & ~022 = 0644. A missing file, a missing line or an unparsable value falls
// back to 0644.
mode_t newFileMode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return 0644;
}

}  // namespace

// "archive.tar.gz" gives "gz" and ".bashrc" gives "". "name." also gives "", because the dot is
// the last character.
std::string extensionOfName(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

// Uses the same dot rule as extensionOfName. "archive.tar.gz" gives "archive.tar", while ".bashrc"
// and "README" come back whole.
std::string stemOfName(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

// Works on the string because a path with a trailing slash has an empty filename(). "/a/b//"
// becomes "/a/b" and then "b". Stripping stops at one character, so the root names itself "/".
std::string lastComponent(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text == "/") return "/";
  const auto slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Strips trailing slashes first, so "/a/b/" gives "/a" rather than "/a/b". A bare name gives an
// empty path, which makeTemporarySibling treats as ".".
fs::path parentOf(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text).parent_path();
}

std::string lowercased(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because passing a negative char to tolower is undefined.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The match ignores case, so "APP" and "App" both count. The array size must equal the number of
// entries (13).
bool isPackageExtension(std::string_view extension) {
  static constexpr std::array<std::string_view, 13> kinds = {
      "app",  "bundle",    "framework",     "plugin",        "pkg",    "mpkg", "kext",
      "rtfd", "fcpbundle", "photoslibrary", "imovielibrary", "logicx", "xpc"};
  const std::string lower = lowercased(extension);
  return std::find(kinds.begin(), kinds.end(), lower) != kinds.end();
}

// Adds the nanoseconds to the seconds, then converts the sum to Date's tick. duration_cast
// truncates if Date counts in coarser units.
Date dateOf(std::int64_t seconds, std::int64_t nanoseconds) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(seconds) +
                                                         std::chrono::nanoseconds(nanoseconds)));
}

std::optional<struct stat> statOf(const fs::path& path) {
  struct stat st {};
  // An empty path is rejected without a system call. When stat fails, errno is left as stat set
  // it.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> lstatOf(const fs::path& path) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Uses lstat, so a link whose target is gone still exists.
bool itemExists(const fs::path& path) {
  return lstatOf(path).has_value();
}

std::optional<std::int64_t> measureFolder(const fs::path& folder) {
  std::error_code ec;
  // skip_permission_denied skips unreadable subfolders instead of ending the walk. Only a failure
  // to open `folder` itself yields nullopt. A later increment error just stops the walk and
  // returns the partial total.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::nullopt;
  std::int64_t total = 0;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entryEc;
    // symlink_status keeps links from counting as their targets. Folders, links and devices add
    // nothing. An entry whose size cannot be read is skipped.
    if (it->symlink_status(entryEc).type() != fs::file_type::regular) continue;
    const auto size = it->file_size(entryEc);
    if (!entryEc) total += static_cast<std::int64_t>(size);
  }
  return total;
}

std::optional<fs::path> makeTemporarySibling(const fs::path& path, bool folder, std::error_code& error) {
  fs::path parent = parentOf(path);
  if (parent.empty()) parent = ".";
  std::string name = lastComponent(path);
  // A leading dot, the name and ".ktv-XXXXXX" add up to at most 212 bytes, which stays under the
  // 255-byte name limit of common file systems.
  if (name.size() > 200) name.resize(200);
  // mkdtemp and mkostemp replace the six X's in place, so afterwards `pattern` holds the created
  // item's real name.
  std::string pattern = (parent / ("." + name + ".ktv-XXXXXX")).string();
  if (folder) {
    if (::mkdtemp(pattern.data()) == nullptr) {
      error = std::error_code(errno, std::generic_category());
      return std::nullopt;
    }
  } else {
    // The file is created exclusively and then closed, so only its name is returned. Callers
    // reopen it by path.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
      error = std::error_code(errno, std::generic_category());
      return std::nullopt;
    }
    ::close(fd);
  }
  return fs::path(pattern);
}

namespace {

// Writes all of `bytes` to `fd`; false with errno set on failure.
bool writeAll(int fd, const char* bytes, std::size_t size) {
  std::size_t written = 0;
  // Repeats after short writes and retries when a signal interrupts the call (EINTR).
  while (written < size) {
    const ssize_t n = ::write(fd, bytes + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The temporary file sits in the target's own folder, so the final rename stays on one file
// system. Steps run in order: fill, fchmod, fsync, close, rename. Each later step runs only while
// ok is still true, so the first failure's text is what gets returned.
std::optional<std::string> writeAtomically(const fs::path& path, const FileFiller& fill) {
  std::error_code ec;
  const fs::path parent = parentOf(path);
  // create_directories reports no error when the folder already exists.
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) return describe(ec, parent);
  auto temporary = makeTemporarySibling(path, false, ec);
  if (!temporary) return describe(ec, path);
  // Needs no O_CREAT, because mkostemp has already created the file.
  const int fd = ::open(temporary->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  bool ok = fd >= 0;
  std::optional<std::string> failure;
  if (ok) {
    failure = fill(fd);
    ok = !failure;
  } else {
    // When open fails, the temporary file still exists; the unlink at the end removes it.
    failure = describe(lastErrorCode(), path);
  }
  if (ok) {
    // An existing target keeps all its mode bits, including setuid and sticky (07777). A new
    // target gets 0666 less the umask.
    const auto existing = statOf(path);
    ::fchmod(fd, existing ? (existing->st_mode & 07777) : newFileMode());  // mkostemp made it 0600
    // Flushes the content to disk before the rename, so the new name never points at unwritten
    // data.
    if (::fsync(fd) != 0) {
      ok = false;
      failure = describe(lastErrorCode(), path);
    }
  }
  // A close error is reported only when nothing failed before it.
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    failure = describe(lastErrorCode(), path);
  }
  if (ok && ::rename(temporary->c_str(), path.c_str()) != 0) {
    ok = false;
    failure = describe(lastErrorCode(), path);
  }
  // Removes the temporary file after any failure, including a failed rename.
  if (!ok) ::unlink(temporary->c_str());
  return failure;
}

std::optional<std::string> writeAtomically(const fs::path& path, std::string_view bytes) {
  // The by-reference captures stay valid because fill runs before writeAtomically returns.
  return writeAtomically(path, [&](int fd) -> std::optional<std::string> {
    if (!writeAll(fd, bytes.data(), bytes.size())) return describe(lastErrorCode(), path);
    return std::nullopt;
  });
}

std::optional<std::string> writeRangeAtomically(const fs::path& path, const fs::path& source,
                                                std::int64_t offset, std::int64_t length) {
  // The source stays open across the whole atomic write and is closed afterwards whatever the
  // outcome.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return describe(lastErrorCode(), source);
  auto failure = writeAtomically(path, [&](int fd) -> std::optional<std::string> {
    // Bounded chunks: a range of any size copies in constant memory.
    constexpr std::size_t kChunk = 1 << 20;
    std::vector<char> buffer(kChunk);
    while (length > 0) {
      // For a length of 2.5 MiB the loop reads 1 MiB, 1 MiB, then 0.5 MiB.
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length, kChunk));
      // pread takes the offset explicitly and leaves the descriptor's file position unchanged.
      const ssize_t n = ::pread(in, buffer.data(), want, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return describe(lastErrorCode(), source);
      // The source is shorter than offset + length. The partial temporary file is then discarded.
      if (n == 0) return "cannot read " + source.string() + ": it ended early";
      if (!writeAll(fd, buffer.data(), static_cast<std::size_t>(n))) return describe(lastErrorCode(), path);
      // A short read only advances by the bytes it returned; the loop asks for the rest.
      offset += n;
      length -= n;
    }
    return std::nullopt;
  });
  ::close(in);
  return failure;
}

void setModeForNewFile(const fs::path& temporary, const fs::path& target) {
  // Applies the same mode rule as writeAtomically, but by path, for temporary files filled by
  // other means.
  const auto existing = statOf(target);
  ::chmod(temporary.c_str(), existing ? (existing->st_mode & 07777) : newFileMode());
}

void removeItem(const fs::path& path, std::error_code& ec) {
  ec.clear();
  // Removing a path where nothing exists is not an error for remove_all.
  fs::remove_all(path, ec);
}

void copyItem(const fs::path& src, const fs::path& dst, std::error_code& ec) {
  ec.clear();
  // Uses lstat, so a link at `src` is copied as a link rather than as its target.
  const auto st = lstatOf(src);
  if (!st) {
    // Takes errno from the lstat that just failed.
    ec = std::error_code(errno, std::generic_category());
    return;
  }
  if (S_ISLNK(st->st_mode)) {
    fs::copy_symlink(src, dst, ec);
  } else if (S_ISDIR(st->st_mode)) {
    // copy_symlinks keeps links inside the folder as links instead of copying their targets.
    fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  } else {
    // copy_options::none makes the copy fail when `dst` already exists.
    fs::copy_file(src, dst, fs::copy_options::none, ec);
  }
}

std::string describe(const std::error_code& ec, const fs::path& a, const fs::path& b) {
  // For example, "No such file or directory: /a -> /b" when `b` is given.
  std::string text = ec.message() + ": " + a.string();
  if (!b.empty()) text += " -> " + b.string();
  return text;
}

void printOoops(const std::string& description) {
  print("Ooops! Something went wrong: " + description);
}

}  // namespace ktv::detail
