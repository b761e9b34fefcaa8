// Desktop integration through xdg-open, gio, udisksctl, zenity and kdialog.
#include "ktvantor/platform/Desktop.hpp"

#include "ktvantor/platform/Print.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

// Passed to every posix_spawn below, so children inherit this process's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace ktv::desktop {
namespace detail {

// Closes a descriptor when dropped.
class Fd {
 public:
  // -1 marks an empty holder; reset closes at most once and leaves -1, so a later reset or the
  // destructor does nothing.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// posix_spawn attributes and file actions, released when dropped.
class SpawnSetup {
 public:
  // Prepares an empty signal mask; it takes effect only where POSIX_SPAWN_SETSIGMASK is also set,
  // which both spawn paths here do, so children start with no blocked signals.
  SpawnSetup() {
    ::posix_spawnattr_init(&attributes_);
    ::posix_spawn_file_actions_init(&actions_);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Public so each caller can add its own flags and file actions before spawning.
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

// The pointers refer to the strings' own buffers, so arguments must outlive the result and stay
// unchanged, hence the non-const reference. The trailing null ends the list for the spawned
// program.
std::vector<char*> argvOf(std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return argv;
}

// Retries waitpid when a signal interrupts it. The result mixes two ranges: the exit status, the
// signal number for a killed child (15 for SIGTERM), or -1.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return -1;
}

// The executable to start for `program`: itself when it contains a slash, else found on PATH.
std::optional<std::string> resolve(const std::string& program) {
  // A path is taken as given, without checking that it exists; posix_spawn then reports the
  // failure.
  if (program.find('/') != std::string::npos) return program;
  auto found = findTool(program);
  if (!found) return std::nullopt;
  return found->string();
}

struct Captured {
  // -1 until waitFor sets it.
  int exitCode = -1;
  std::string output;
};

// Runs the program with standard input from /dev/null and standard output on a pipe, and waits for
// it. nullopt when it could not be started.
std::optional<Captured> runAndCapture(std::vector<std::string> arguments) {
  if (arguments.empty()) return std::nullopt;
  auto executable = resolve(arguments.front());
  if (!executable) return std::nullopt;
  int fds[2];
  // O_CLOEXEC keeps the parent's pipe ends out of other children; dup2 gives this child a standard
  // output that is not close-on-exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  SpawnSetup setup;
  ::posix_spawnattr_setflags(&setup.attributes_, POSIX_SPAWN_SETSIGMASK);
  ::posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions_, writeEnd.get(), STDOUT_FILENO);
  auto argv = argvOf(arguments);
  pid_t pid = -1;
  if (::posix_spawn(&pid, executable->c_str(), &setup.actions_, &setup.attributes_, argv.data(), environ) !=
      0) {
    return std::nullopt;
  }
  // The parent's write end must close here, or read would never see end of file once the child
  // exits.
  writeEnd.reset();
  Captured result;
  char buffer[4096];
  // Reading to end of file before waiting keeps the child from stalling on a full pipe; any error
  // other than EINTR also ends the read. Standard error is left as inherited.
  while (true) {
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  result.exitCode = waitFor(pid);
  return result;
}

// Runs the first of the tools that is present; nullopt when none is.
std::optional<Captured> runFirstPresent(const std::vector<std::vector<std::string>>& candidates) {
  // Only the first present tool runs, and its result is returned even when it failed; later
  // candidates are not tried.
  for (const auto& candidate : candidates) {
    if (candidate.empty() || !findTool(candidate.front())) continue;
    return runAndCapture(candidate);
  }
  return std::nullopt;
}

bool launchFirstPresent(const std::vector<std::vector<std::string>>& candidates, const std::string& what) {
  for (const auto& candidate : candidates) {
    if (candidate.empty() || !findTool(candidate.front())) continue;
    return launchDetached(candidate);
  }
  print("No desktop tool (xdg-open, gio) to " + what);
  return false;
}

}  // namespace detail

std::optional<fs::path> findTool(std::string_view name) {
  // Names with a slash are refused here; resolve handles those without a search.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* pathVariable = std::getenv("PATH");
  const std::string searchPath = pathVariable != nullptr ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
  std::size_t pos = 0;
  // An empty PATH entry means the current folder: /usr/bin::/bin searches /usr/bin, . and /bin,
  // and a trailing colon adds . at the end, which is why pos may equal the size.
  while (pos <= searchPath.size()) {
    const std::size_t end = std::min(searchPath.find(':', pos), searchPath.size());
    const std::string folder = searchPath.substr(pos, end - pos);
    pos = end + 1;
    const fs::path candidate = fs::path(folder.empty() ? "." : folder) / std::string(name);
    struct stat st {};
    // Needs a regular file this process may execute; a folder of the same name is skipped.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

bool launchDetached(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return false;
  auto executable = detail::resolve(arguments.front());
  if (!executable) return false;
  // A copy, because argvOf needs writable strings and the caller's vector is const.
  std::vector<std::string> copy = arguments;
  auto argv = detail::argvOf(copy);
  // POSIX_SPAWN_SETSID starts the child in a session of its own, away from this process's
  // controlling terminal, with standard input from /dev/null.
  detail::SpawnSetup setup;
  ::posix_spawnattr_setflags(&setup.attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  ::posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, executable->c_str(), &setup.actions_, &setup.attributes_, argv.data(), environ) !=
      0) {
    return false;
  }
  // Reap the child whenever it ends, so no zombie is left behind.
  std::thread([pid] { detail::waitFor(pid); }).detach();
  return true;
}

bool showInFileManager(const fs::path& item, bool openIfFolder) {
  std::error_code ec;
  fs::path target = item;
  // A file, or a folder when openIfFolder is false, is shown through its parent: /a/b.txt opens
  // /a, and report.pdf with no parent opens '.'.
  if (!(openIfFolder && fs::is_directory(item, ec)))
    target = item.parent_path().empty() ? fs::path(".") : item.parent_path();
  return detail::launchFirstPresent({{"xdg-open", target.string()}, {"gio", "open", target.string()}},
                                    "show " + item.string());
}

bool openWithDefaultApplication(const fs::path& item) {
  return detail::launchFirstPresent({{"xdg-open", item.string()}, {"gio", "open", item.string()}},
                                    "open " + item.string());
}

bool openWithApplication(const fs::path& item, const std::string& application) {
  if (application.empty()) return false;
  // A .desktop entry is started through gio launch; anything else is resolved as a program name or
  // path and gets the item as its one argument.
  if (fs::path(application).extension() == ".desktop") {
    if (!findTool("gio")) {
      print("No desktop tool (gio) to open " + item.string() + " with " + application);
      return false;
    }
    return launchDetached({"gio", "launch", application, item.string()});
  }
  if (!detail::resolve(application)) {
    print("Application not found: " + application);
    return false;
  }
  return launchDetached({application, item.string()});
}

bool ejectVolume(const fs::path& mountPoint, const std::string& device) {
  std::vector<std::vector<std::string>> candidates;
  // The prefix test puts udisksctl first only for a device under /dev/; gio works from the mount
  // point and is always a candidate after it.
  if (device.rfind("/dev/", 0) == 0)
    candidates.push_back({"udisksctl", "unmount", "--no-user-interaction", "-b", device});
  candidates.push_back({"gio", "mount", "-e", mountPoint.string()});
  bool anyTool = false;
  for (const auto& candidate : candidates) {
    if (!findTool(candidate.front())) continue;
    anyTool = true;
    const auto result = detail::runAndCapture(candidate);
    // A tool that is present but fails lets the next candidate try; the power-off result is
    // ignored.
    if (result && result->exitCode == 0) {
      if (candidate.front() == "udisksctl") {
        // Spin the drive down where it can be; a fixed disk refuses, which is fine.
        (void)detail::runAndCapture({"udisksctl", "power-off", "--no-user-interaction", "-b", device});
      }
      return true;
    }
  }
  // Failures of tools that did run are not printed here.
  if (!anyTool) print("No desktop tool (udisksctl, gio) to eject " + mountPoint.string());
  return false;
}

std::optional<fs::path> runFilePanel(const PanelOptions& options) {
  std::vector<std::string> zenity{"zenity", "--file-selection"};
  std::vector<std::string> kdialog{"kdialog"};
  std::string start = options.folder ? options.folder->string() : std::string();
  // A trailing slash lets start plus suggestedName form one path: folder /srv/docs and name a.pdf
  // give /srv/docs/a.pdf.
  if (!start.empty() && start.back() != '/') start.push_back('/');
  // The zenity and kdialog arguments are built side by side; openFile needs no extra zenity flag,
  // and kdialog gets '.' when there is no start folder, except for saving, which gets start plus
  // the name.
  switch (options.kind) {
    case PanelKind::openFile:
      kdialog.insert(kdialog.end(), {"--getopenfilename", start.empty() ? "." : start});
      break;
    case PanelKind::selectFolder:
      zenity.emplace_back("--directory");
      kdialog.insert(kdialog.end(), {"--getexistingdirectory", start.empty() ? "." : start});
      break;
    case PanelKind::saveFile:
      zenity.insert(zenity.end(), {"--save", "--confirm-overwrite"});
      kdialog.insert(kdialog.end(), {"--getsavefilename", start + options.suggestedName});
      break;
  }
  if (!start.empty() || !options.suggestedName.empty())
    zenity.push_back("--filename=" + start + options.suggestedName);
  if (!options.title.empty()) {
    zenity.push_back("--title=" + options.title);
    kdialog.insert(kdialog.end(), {"--title", options.title});
  }
  // zenity is preferred; kdialog runs only when zenity is not found on PATH.
  const auto result = detail::runFirstPresent({zenity, kdialog});
  if (!result) {
    print("No file panel tool (zenity, kdialog) is installed");
    return std::nullopt;
  }
  std::string chosen = result->output;
  while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r')) chosen.pop_back();
  // Trailing line breaks were stripped above; a non-zero exit, such as on cancel, or empty output
  // gives nothing.
  if (result->exitCode != 0 || chosen.empty()) return std::nullopt;
  return fs::path(chosen);
}

}  // namespace ktv::desktop
