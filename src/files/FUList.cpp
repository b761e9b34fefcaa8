// Folder listings for the folder watch: one open descriptor per folder level, entries sorted by
// name, one fstatat per entry (never following links).
#include "ktvantor/files/FUList.hpp"

#include "FileSupport.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace fs = std::filesystem;

namespace ktv {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct FolderId {
  dev_t device;
  ino_t inode;
  friend bool operator==(const FolderId&, const FolderId&) = default;
};

class Walker {
 public:
  Walker(const FUList::Options& options, FUList::Listing& listing) : options_(options), listing_(listing) {
    for (const auto& filter : options.filterStrings) filters_.push_back(detail::lowercased(filter));
  }

  // Lists the folder open on `fd` (taken over), whose path is `path`. False when it cannot be read.
  bool walk(int fd, const std::string& path) {
    struct stat own {};
    if (::fstat(fd, &own) != 0) {
      ::close(fd);
      return false;
    }
    DirHandle dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      return false;
    }
    std::vector<std::string> names;
    if (!readNames(dir.get(), names)) return false;
    std::sort(names.begin(), names.end());
    ancestors_.push_back({own.st_dev, own.st_ino});
    const std::string prefix = path.empty() || path.back() == '/' ? path : path + '/';
    for (const auto& name : names) visit(::dirfd(dir.get()), prefix, name);
    ancestors_.pop_back();
    return true;
  }

 private:
  bool readNames(DIR* dir, std::vector<std::string>& names) const {
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (!entry) return errno == 0;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (name.front() == '.' && !options_.searchInHiddenFolders) continue;
      // Folders are skipped early when they will not be entered.
      if (entry->d_type == DT_DIR && !options_.recursive) continue;
      if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_DIR && entry->d_type != DT_REG) continue;
      names.emplace_back(name);
    }
  }

  void visit(int dirFd, const std::string& prefix, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone meanwhile
    if (S_ISREG(st.st_mode)) {
      if (!passesFilters(name)) return;
      listing_.files.push_back({URL(fs::path(prefix + name)), static_cast<std::int64_t>(st.st_size),
                                detail::dateOf(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
      return;
    }
    if (!S_ISDIR(st.st_mode) || !options_.recursive) return;
    if (std::find(ancestors_.begin(), ancestors_.end(), FolderId{st.st_dev, st.st_ino}) != ancestors_.end()) {
      return;  // the same folder again (a bind mount of an ancestor)
    }
    const std::string path = prefix + name;
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) listing_.unreadableFolders.emplace_back(fs::path(path));
      return;
    }
    if (!walk(fd, path)) listing_.unreadableFolders.emplace_back(fs::path(path));
  }

  [[nodiscard]] bool passesFilters(const std::string& name) const {
    if (filters_.empty()) return true;
    const std::string lower = detail::lowercased(name);
    return std::any_of(filters_.begin(), filters_.end(),
                       [&](const std::string& filter) { return lower.find(filter) != std::string::npos; });
  }

  const FUList::Options& options_;
  FUList::Listing& listing_;
  std::vector<std::string> filters_;
  std::vector<FolderId> ancestors_;
};

}  // namespace

std::optional<FUList::Listing> FUList::list(const fs::path& url, const Options& options) {
  if (url.empty()) return std::nullopt;
  const int fd = ::open(url.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Listing listing;
  Walker walker(options, listing);
  if (!walker.walk(fd, url.native())) return std::nullopt;
  return listing;
}

std::vector<URL> FUList::getFiles(const fs::path& url, bool recursive,
                                  const std::vector<std::string>& filterStrings, bool searchInHiddenFolders) {
  std::vector<URL> urls;
  auto listing = list(url, {.recursive = recursive,
                            .filterStrings = filterStrings,
                            .searchInHiddenFolders = searchInHiddenFolders});
  if (!listing) return urls;
  urls.reserve(listing->files.size());
  for (auto& entry : listing->files) urls.push_back(std::move(entry.url));
  return urls;
}

}  // namespace ktv
