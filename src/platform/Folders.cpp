#include "ktvantor/platform/Folders.hpp"

#include "platform/PercentEncoding.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace ktv::folders {
namespace detail {

// An environment variable when it holds an absolute path. The XDG rules say relative values are
// invalid and must be ignored; an empty one counts as unset.
std::optional<fs::path> absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

// The value of `name` in user-dirs.dirs: lines such as XDG_DOCUMENTS_DIR="$HOME/Documents".
// Only "$HOME/..." and absolute values are valid; "$HOME/" alone means the home folder.
std::optional<fs::path> userDirsEntry(const std::string& name) {
  const fs::path file = preferences() / "user-dirs.dirs";
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::optional<fs::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::size_t pos = line.find_first_not_of(" \t");
    if (pos == std::string::npos || line[pos] == '#') continue;
    if (line.compare(pos, name.size(), name) != 0) continue;
    pos += name.size();
    if (pos >= line.size() || line[pos] != '=') continue;
    std::string value = line.substr(pos + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.pop_back();
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // The file is written for the shell: undo backslash escapes.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped.push_back(value[i]);
    }
    if (unescaped.rfind("$HOME", 0) == 0 && (unescaped.size() == 5 || unescaped[5] == '/')) {
      std::string rest = unescaped.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
      found = rest.empty() ? home() : home() / rest;  // the last valid line wins, as in the shell
    } else if (!unescaped.empty() && unescaped.front() == '/') {
      found = fs::path(unescaped);
    }
  }
  return found;
}

fs::path userDir(const char* variable, const char* fallbackName) {
  if (auto env = absoluteEnv(variable)) return *env;
  if (auto entry = userDirsEntry(variable)) return *entry;
  return home() / fallbackName;
}

std::string localTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

void setError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// Creates "<name>.trashinfo" with O_EXCL, which reserves `name` in the trash for this move.
// Returns false when the name is taken; throws on other failures.
bool reserveTrashName(const fs::path& infoFile, const std::string& contents) {
  const int fd = ::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw std::runtime_error("cannot create " + infoFile.string() + ": " + std::strerror(errno));
  }
  std::size_t done = 0;
  bool ok = true;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  const int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(infoFile.c_str());
    throw std::runtime_error("cannot write " + infoFile.string() + ": " + std::strerror(saved));
  }
  return true;
}

std::mutex& identityMutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& identityOverride() {
  static std::optional<std::string> value;
  return value;
}

}  // namespace detail

fs::path home() {
  if (auto env = detail::absoluteEnv("HOME")) return *env;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] == '/') {
    return fs::path(result->pw_dir);
  }
  return fs::path("/");
}

fs::path documents() {
  return detail::userDir("XDG_DOCUMENTS_DIR", "Documents");
}
fs::path desktop() {
  return detail::userDir("XDG_DESKTOP_DIR", "Desktop");
}
fs::path downloads() {
  return detail::userDir("XDG_DOWNLOAD_DIR", "Downloads");
}

fs::path applicationSupport() {
  if (auto env = detail::absoluteEnv("XDG_DATA_HOME")) return *env;
  return home() / ".local/share";
}
fs::path caches() {
  if (auto env = detail::absoluteEnv("XDG_CACHE_HOME")) return *env;
  return home() / ".cache";
}
fs::path preferences() {
  if (auto env = detail::absoluteEnv("XDG_CONFIG_HOME")) return *env;
  return home() / ".config";
}
fs::path temporary() {
  return detail::absoluteEnv("TMPDIR").value_or(fs::path("/tmp"));
}

fs::path trash() {
  return applicationSupport() / "Trash";
}
fs::path trashFiles() {
  return trash() / "files";
}
fs::path trashInfo() {
  return trash() / "info";
}

std::optional<fs::path> moveToTrash(const fs::path& item, std::string* error) {
  std::error_code ec;
  const fs::path source = fs::absolute(item, ec).lexically_normal();
  if (ec || !fs::exists(fs::symlink_status(source, ec))) {
    detail::setError(error, "no such file: " + item.string());
    return std::nullopt;
  }
  // "folder/" normalises with a trailing separator and an empty file name.
  const fs::path sourcePath = source.filename().empty() ? source.parent_path() : source;
  const fs::path name = sourcePath.filename();
  if (name.empty() || sourcePath == trash() || sourcePath == trashFiles() || sourcePath == trashInfo()) {
    detail::setError(error, "cannot move " + item.string() + " to the trash");
    return std::nullopt;
  }
  const fs::path filesDir = trashFiles();
  const fs::path infoDir = trashInfo();
  for (const auto& dir : {trash(), filesDir, infoDir}) {
    fs::create_directories(dir, ec);
    if (ec) {
      detail::setError(error, "cannot create " + dir.string() + ": " + ec.message());
      return std::nullopt;
    }
    ::chmod(dir.c_str(), 0700);
  }
  const std::string record = "[Trash Info]\nPath=" + ktv::detail::percentEncodePath(sourcePath.string()) +
                             "\nDeletionDate=" + detail::localTimestamp() + "\n";
  const std::string stem = name.stem().string();
  const std::string ext = name.extension().string();
  try {
    for (int n = 1; n < 100000; ++n) {
      std::string candidate = name.string();
      if (n > 1) {  // "name.2.ext", "name.3.ext", ...
        candidate = stem;
        candidate.append(".").append(std::to_string(n)).append(ext);
      }
      const fs::path infoFile = infoDir / (candidate + ".trashinfo");
      const fs::path target = filesDir / candidate;
      if (fs::exists(fs::symlink_status(target, ec))) continue;  // left by another tool
      if (!detail::reserveTrashName(infoFile, record)) continue;
      fs::rename(sourcePath, target, ec);
      if (ec == std::errc::cross_device_link) {
        ec.clear();
        fs::copy(sourcePath, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (!ec) fs::remove_all(sourcePath, ec);
        if (ec) {
          std::error_code ignored;
          fs::remove_all(target, ignored);
        }
      }
      if (ec) {
        std::error_code ignored;
        fs::remove(infoFile, ignored);
        detail::setError(error, "cannot move " + sourcePath.string() + " to the trash: " + ec.message());
        return std::nullopt;
      }
      return target;
    }
  } catch (const std::exception& e) {
    detail::setError(error, e.what());
    return std::nullopt;
  }
  detail::setError(error, "no free name in the trash for " + name.string());
  return std::nullopt;
}

fs::path executablePath() {
  // The process's program file stays the same for the life of the process: read the link once
  // (the user-defaults store asks for it on every access).
  static const fs::path path = [] {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
  }();
  return path;
}

std::string applicationIdentity() {
  {
    std::lock_guard lock(detail::identityMutex());
    if (detail::identityOverride()) return *detail::identityOverride();
  }
  // Every access to the standard user-defaults store asks for the identity: the program's own is
  // worked out once.
  static const std::string programName = [] {
    std::string name = executablePath().filename().string();
    if (name.empty()) {
      // /proc may be missing: fall back to the program name the C library knows.
      if (program_invocation_short_name != nullptr) name = program_invocation_short_name;
    }
    return name.empty() ? std::string("ktvantor") : name;
  }();
  return programName;
}

void setApplicationIdentity(std::optional<std::string> identity) {
  if (identity) {
    const std::string& id = *identity;
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
        id.find('\0') != std::string::npos) {
      throw std::invalid_argument("application identity must be a plain file name: \"" + id + "\"");
    }
  }
  std::lock_guard lock(detail::identityMutex());
  detail::identityOverride() = std::move(identity);
}

}  // namespace ktv::folders
