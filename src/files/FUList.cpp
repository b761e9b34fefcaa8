// Folder listings for the folder watch: one open descriptor per folder level, entries sorted by
// name, one fstatat per entry (never following links), one path buffer reused for every file.
#include "ktvantor/files/FUList.hpp"

#include "FileSupport.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace fs = std::filesystem;

namespace ktv {
namespace {

// Deleter that lets `DirHandle` close the directory stream, and with it the descriptor the stream
// took over.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Device and inode together identify a folder whatever path reached it; `walk` uses them to spot a
// folder that is its own ancestor.
struct FolderId {
  dev_t device;
  ino_t inode;
  friend bool operator==(const FolderId&, const FolderId&) = default;
};

// The names of one folder, kept in one buffer ('\0' after each) and sorted by byte order.
class Names {
 public:
  void add(std::string_view name) {
    // Offsets are kept instead of pointers because appending can move the buffer; `at` rebuilds
    // the view from the current data.
    spans_.push_back({static_cast<std::uint32_t>(buffer_.size()), static_cast<std::uint32_t>(name.size())});
    buffer_.append(name);
    // The terminator lets `at(span).data()` be passed straight to `fstatat` and `openat` as a C
    // string.
    buffer_.push_back('\0');
  }
  void sort() {
    // `string_view` comparison orders by bytes, so e.g. "B" sorts before "a".
    std::sort(spans_.begin(), spans_.end(), [this](const Span& a, const Span& b) { return at(a) < at(b); });
  }
  struct Span {
    std::uint32_t start;
    std::uint32_t size;
  };
  [[nodiscard]] const std::vector<Span>& spans() const { return spans_; }
  // The name of `span`; NUL-terminated in the buffer.
  [[nodiscard]] std::string_view at(const Span& span) const {
    return {buffer_.data() + span.start, span.size};
  }

 private:
  std::string buffer_;
  std::vector<Span> spans_;
};

class Walker {
 public:
  Walker(const FUList::Options& options, const std::function<void(const FUList::Found&)>& visitor)
      : options_(options), visitor_(visitor) {
    // Filters are lower-cased once here; `passesFilters` lower-cases each file name to match.
    for (const auto& filter : options.filterStrings) filters_.push_back(detail::lowercased(filter));
  }

  // Lists the folder open on `fd` (taken over); `path_` holds its path. False when it cannot be read.
  bool walk(int fd) {
    struct stat own {};
    // The folder's own device and inode are taken before reading it, for the ancestor check of its
    // subfolders.
    if (::fstat(fd, &own) != 0) {
      ::close(fd);
      return false;
    }
    // Once `fdopendir` succeeds the stream owns `fd`, so later returns close it through
    // `DirHandle`; only the failure paths before that close it by hand.
    DirHandle dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      return false;
    }
    Names names;
    if (!readNames(dir.get(), names)) return false;
    names.sort();
    // Pushed before visiting and popped after, so a nested `walk` sees the whole chain from the
    // root down.
    ancestors_.push_back({own.st_dev, own.st_ino});
    // No separator is added when the path already ends in '/', such as the root "/".
    if (!path_.empty() && path_.back() != '/') path_.push_back('/');
    const std::size_t prefix = path_.size();
    for (const auto& span : names.spans()) {
      visit(::dirfd(dir.get()), names.at(span));
      // Cuts `path_` back to the folder's prefix, dropping the child name and anything a deeper
      // walk appended.
      path_.resize(prefix);
    }
    ancestors_.pop_back();
    return true;
  }

  std::string path_;
  std::vector<URL> unreadableFolders;

 private:
  bool readNames(DIR* dir, Names& names) const {
    for (;;) {
      // `readdir` returns null both at the end and on error; clearing `errno` first tells the two
      // apart.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (!entry) return errno == 0;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Hidden names are skipped unless `searchInHiddenFolders` is set, files as well as folders.
      if (name.front() == '.' && !options_.searchInHiddenFolders) continue;
      // Folders are skipped early when they will not be entered.
      if (entry->d_type == DT_DIR && !options_.recursive) continue;
      // Entries of unknown type are kept so `fstatat` can decide; links, devices, sockets and
      // pipes are dropped here.
      if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_DIR && entry->d_type != DT_REG) continue;
      names.add(name);
    }
  }

  // `name` is NUL-terminated (it views the Names buffer).
  void visit(int dirFd, std::string_view name) {
    struct stat st {};
    // With `AT_SYMLINK_NOFOLLOW`, a link that arrived as `DT_UNKNOWN` is seen as a link and then
    // treated as neither file nor folder.
    if (::fstatat(dirFd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone meanwhile
    path_.append(name);
    if (S_ISREG(st.st_mode)) {
      // Filters match the name only, any one of them suffices; e.g. filter "raw" passes "IMG.RAW"
      // because "img.raw" contains it.
      if (!passesFilters(name)) return;
      visitor_({.path = path_,
                .name = name,
                .size = static_cast<std::int64_t>(st.st_size),
                .modificationDate = detail::dateOf(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
      return;
    }
    if (!S_ISDIR(st.st_mode) || !options_.recursive) return;
    if (std::find(ancestors_.begin(), ancestors_.end(), FolderId{st.st_dev, st.st_ino}) != ancestors_.end()) {
      return;  // the same folder again (a bind mount of an ancestor)
    }
    // `O_NOFOLLOW` refuses a link swapped in after `fstatat`, so the walk stays below the starting
    // folder.
    const int fd = ::openat(dirFd, name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A folder that vanished (`ENOENT`) is not reported; any other failure to open it is.
      if (errno != ENOENT) unreadableFolders.emplace_back(fs::path(path_));
      return;
    }
    // Saved because the nested `walk` may append '/' to `path_` before it fails.
    const std::string folder = path_;
    if (!walk(fd)) unreadableFolders.emplace_back(fs::path(folder));
  }

  [[nodiscard]] bool passesFilters(std::string_view name) const {
    if (filters_.empty()) return true;
    const std::string lower = detail::lowercased(name);
    return std::any_of(filters_.begin(), filters_.end(),
                       [&](const std::string& filter) { return lower.find(filter) != std::string::npos; });
  }

  const FUList::Options& options_;
  const std::function<void(const FUList::Found&)>& visitor_;
  std::vector<std::string> filters_;
  std::vector<FolderId> ancestors_;
};

}  // namespace

// Empty optional when the starting folder cannot be opened or read; otherwise the subfolders that
// could not be read, possibly none. The root is opened following links, unlike the folders below
// it.
std::optional<std::vector<URL>> FUList::walk(const fs::path& url, const Options& options,
                                             const std::function<void(const Found&)>& visitor) {
  if (url.empty()) return std::nullopt;
  const int fd = ::open(url.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Walker walker(options, visitor);
  walker.path_ = url.native();
  if (!walker.walk(fd)) return std::nullopt;
  return std::move(walker.unreadableFolders);
}

std::optional<FUList::Listing> FUList::list(const fs::path& url, const Options& options) {
  Listing listing;
  auto unreadable = walk(url, options, [&](const Found& found) {
    listing.files.push_back({URL(fs::path(found.path)), found.size, found.modificationDate});
  });
  if (!unreadable) return std::nullopt;
  listing.unreadableFolders = std::move(*unreadable);
  return listing;
}

std::vector<URL> FUList::getFiles(const fs::path& url, bool recursive,
                                  const std::vector<std::string>& filterStrings, bool searchInHiddenFolders) {
  // Any failure of the walk yields the files found so far, or none, and unreadable folders are not
  // reported.
  std::vector<URL> urls;
  (void)walk(url,
             {.recursive = recursive,
              .filterStrings = filterStrings,
              .searchInHiddenFolders = searchInHiddenFolders},
             [&](const Found& found) { urls.emplace_back(fs::path(found.path)); });
  return urls;
}

}  // namespace ktv
