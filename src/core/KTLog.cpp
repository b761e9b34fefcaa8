#include "ktvantor/core/KTLog.hpp"

#include "ktvantor/platform/DateFormat.hpp"
#include "ktvantor/platform/Folders.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ktv {
namespace {

// Appends to one file are serialised within the process by one of these locks, chosen by the
// file's path, so that a short write can be completed before another thread appends.
std::mutex& appendLockFor(const fs::path& file) {
  static std::array<std::mutex, 16> locks;
  return locks[std::hash<std::string>{}(file.native()) % locks.size()];
}

// An open file descriptor, closed when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Appends the whole buffer: one write() in practice, continued after a short write or EINTR.
void appendLine(const fs::path& file, std::string_view line) {
  std::lock_guard lock(appendLockFor(file));
  const FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return;
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd.get(), data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

bool isSingleFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

KTLog::KTLog(std::string name) : name_(std::move(name)) {
  if (!isSingleFileName(name_)) {
    throw std::invalid_argument("KTLog: the log name must be a single folder name, got \"" + name_ + "\"");
  }
}

KTLog& KTLog::shared() {
  static KTLog log("KTCustomLog");
  return log;
}

fs::path KTLog::logFolderUrl() const {
  const fs::path root = folders::documents() / "KTLog";
  std::error_code ec;
  fs::create_directories(root, ec);
  return root / name_;
}

fs::path KTLog::logFileUrl() const {
  const fs::path folder = logFolderUrl();
  std::error_code ec;
  fs::create_directories(folder, ec);
  return folder / fileNameFor(std::chrono::system_clock::now());
}

void KTLog::log(std::string_view text) const {
  try {
    // One instant for both the file name and the line, so a line written at midnight lands in the
    // file of the day its time stamp belongs to.
    const Date now = std::chrono::system_clock::now();
    const std::string line = lineFor(now, text);
    const fs::path folder = logFolderUrl();
    std::error_code ec;
    fs::create_directories(folder, ec);
    appendLine(folder / fileNameFor(now), line);
  } catch (...) {
    // Logging never fails its caller.
  }
}

std::string KTLog::fileNameFor(Date date) {
  return "KTLog_" + formatDate(date, "ddMMMyy") + ".log";
}

std::string KTLog::lineFor(Date date, std::string_view text) {
  std::string line = formatDate(date, "H:mm");
  line.reserve(line.size() + 2 + text.size() + 1);
  line += ": ";
  line += text;
  line += '\n';
  return line;
}

}  // namespace ktv
