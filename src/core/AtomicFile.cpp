/*
 * Writes a file so that readers see either the old content or the whole new content. The text goes
 * to a uniquely named sibling temp file, is flushed with fsync and is renamed over the target.
 * Each failure path removes the temp file and returns a message; success returns nullopt.
 * createFolders builds missing parents one level at a time, and readWholeFile returns a file's
 * bytes or nullopt.
 */
#include "ktvantor/core/detail/AtomicFile.hpp"

#include "ktvantor/core/detail/FreshQueue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ktv::detail {
namespace fs = std::filesystem;

std::optional<std::string> writeFileAtomically(const fs::path& path, std::string_view text, unsigned mode) {
  std::error_code ec;
  // Parent folders are created with 0700 whatever mode the file itself gets.
  if (path.has_parent_path() && !createFolders(path.parent_path(), 0700, ec)) {
    return "cannot create " + path.parent_path().string() + ": " + ec.message();
  }
  fs::path temp = path;
  // Temp name is the path plus ".tmp-", the pid and a per-process counter, e.g.
  // "config.tmp-4321-7". O_EXCL makes open fail rather than reuse an existing file.
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(nextProcessUniqueNumber());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return "cannot create " + temp.string() + ": " + std::strerror(errno);
  std::size_t written = 0;
  // write() may store fewer bytes than asked, so the loop continues from the offset reached; EINTR
  // is retried without advancing.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string error = std::strerror(errno);
      ::close(fd);
      fs::remove(temp, ec);
      return "cannot write " + temp.string() + ": " + error;
    }
    written += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  // errno is saved straight after fsync because close() may overwrite it.
  const int syncError = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    const std::string error = std::strerror(synced ? errno : syncError);
    fs::remove(temp, ec);
    return "cannot write " + temp.string() + ": " + error;
  }
  // Renaming within the same folder swaps the target in one step, so no reader sees a half-written
  // file.
  fs::rename(temp, path, ec);
  if (ec) {
    // The message is captured first because ec is reused by the remove() below.
    const std::string error = ec.message();
    fs::remove(temp, ec);
    return "cannot replace " + path.string() + ": " + error;
  }
  return std::nullopt;
}

bool createFolders(const fs::path& folder, unsigned mode, std::error_code& error) {
  error.clear();
  // Recursion ends at an empty path or an existing directory; the parent_path() != folder test
  // stops at the root, whose parent is itself.
  if (folder.empty() || fs::is_directory(folder, error)) return true;
  if (folder.has_parent_path() && folder.parent_path() != folder &&
      !createFolders(folder.parent_path(), mode, error)) {
    return false;
  }
  // EEXIST counts as success, so a folder made by someone else between the check and mkdir is
  // accepted.
  if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    error = std::error_code(errno, std::generic_category());
    return false;
  }
  error.clear();
  return true;
}

std::optional<std::string> readWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives nullopt; an empty file gives an empty string.
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

}  // namespace ktv::detail
