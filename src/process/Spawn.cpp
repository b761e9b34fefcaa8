#include "process/Spawn.hpp"

#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Print.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace ktv::detail {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;
// Reads done after the stop request before giving up on a pipe that never runs dry.
constexpr int kMaxDrainReads = 256;

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attrReady = false;
  bool actionsReady = false;
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attrReady) posix_spawnattr_destroy(&attr);
  }
};

int addTarget(posix_spawn_file_actions_t* actions, const StreamTarget& target, int childFd) {
  switch (target.kind) {
    case StreamTarget::Kind::inherit:
      return 0;
    case StreamTarget::Kind::discard:
      return posix_spawn_file_actions_addopen(actions, childFd, "/dev/null", O_WRONLY, 0);
    case StreamTarget::Kind::fd:
      return posix_spawn_file_actions_adddup2(actions, target.fd, childFd);
    case StreamTarget::Kind::sameAsStdout:
      return posix_spawn_file_actions_adddup2(actions, STDOUT_FILENO, childFd);
  }
  return EINVAL;
}

// In a forked child, before exec: where one standard stream goes. Async-signal-safe calls only.
bool redirectInChild(const StreamTarget& target, int childFd) {
  switch (target.kind) {
    case StreamTarget::Kind::inherit:
      return true;
    case StreamTarget::Kind::discard: {
      const int fd = ::open("/dev/null", O_WRONLY);
      return fd >= 0 && ::dup2(fd, childFd) >= 0 && ::close(fd) == 0;
    }
    case StreamTarget::Kind::fd:
      return ::dup2(target.fd, childFd) >= 0;
    case StreamTarget::Kind::sameAsStdout:
      return ::dup2(STDOUT_FILENO, childFd) >= 0;
  }
  return false;
}

// Starts a child that leads a process group of its own and is killed (SIGKILL) when the calling
// thread ends, so it never outlives this process, however this process ends. posix_spawn cannot
// ask for the parent-death signal, hence fork and exec; between them the child makes only
// async-signal-safe calls. Returns 0 or the error number of the failed start.
int forkInOwnGroup(const SpawnRequest& request, char* const argv[], pid_t& pid) {
  int report[2];  // the child writes its exec error here; closed by a successful exec
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return error;
  }
  if (child == 0) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = 0;
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
    if (error == 0 && ::getppid() != parent) ::_exit(127);  // the parent is already gone
    if (error == 0 && (!redirectInChild(request.standardOutput, STDOUT_FILENO) ||
                       !redirectInChild(request.standardError, STDERR_FILENO))) {
      error = errno;
    }
    if (error == 0) {
      ::execve(request.path.c_str(), argv, environ);
      error = errno;
    }
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return error != 0 ? error : EIO;
  }
  pid = child;
  return 0;
}

void callHandler(const OutputPump::Handler& handler, std::string_view chunk, bool end) {
  try {
    handler(chunk, end);
  } catch (const std::exception& e) {
    print(std::string("KTShell output callback failed: ") + e.what());
  } catch (...) {
    print("KTShell output callback failed");
  }
}

// Length of the complete, valid UTF-8 characters at the start of `s`. `truncated` tells whether the
// rest is the valid beginning of a character cut off by the end of `s`; otherwise (rest not empty)
// the bytes are invalid.
std::size_t validUtf8Prefix(std::string_view s, bool& truncated) {
  truncated = false;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char c = byte(i);
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= s.size()) {
        truncated = true;  // every byte present so far fits
        return i;
      }
      const unsigned char b = byte(i + k);
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return i;
    }
    i += need + 1;
  }
  return i;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
}

std::optional<OutputPipe> makeOutputPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  OutputPipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  const int flags = ::fcntl(pipe.read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe.read.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;
  return pipe;
}

// ---------------------------------------------------------------------------------------------
ChildProcess::~ChildProcess() {
  std::lock_guard lock(mutex_);
  if (state_ != State::running) return;
  (void)::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  state_ = State::reaped;
}

int ChildProcess::spawn(const SpawnRequest& request) {
  SpawnSetup setup;
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return rc;
  setup.attrReady = true;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return rc;
  setup.actionsReady = true;

  // The child starts with default signal handling and nothing blocked, whatever this process's
  // threads ignore or block (an ignored SIGPIPE, for example, would otherwise be inherited).
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  if (int rc = posix_spawnattr_setsigdefault(&setup.attr, &all); rc != 0) return rc;
  if (int rc = posix_spawnattr_setsigmask(&setup.attr, &none); rc != 0) return rc;
  if (int rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
      rc != 0) {
    return rc;
  }
  if (int rc = addTarget(&setup.actions, request.standardOutput, STDOUT_FILENO); rc != 0) return rc;
  if (int rc = addTarget(&setup.actions, request.standardError, STDERR_FILENO); rc != 0) return rc;

  std::vector<char*> argv;
  argv.reserve(request.arguments.size() + 2);
  const std::string& programName = request.programName.empty() ? request.path : request.programName;
  argv.push_back(const_cast<char*>(programName.c_str()));
  for (const auto& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  std::lock_guard lock(mutex_);
  if (state_ != State::notStarted) return EALREADY;
  int rc = 0;
  // A script written just before may be briefly "busy" while another thread's spawn still holds
  // its writing descriptor; that clears within moments.
  for (int attempt = 0; attempt < 20; ++attempt) {
    rc = request.group == ProcessGroup::own
             ? forkInOwnGroup(request, argv.data(), pid_)
             : ::posix_spawn(&pid_, request.path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (rc != 0) {
    state_ = State::failed;
    pid_ = -1;
    return rc;
  }
  state_ = State::running;
  ownGroup_ = request.group == ProcessGroup::own;
  if (terminateRequested_) (void)::kill(ownGroup_ ? -pid_ : pid_, SIGTERM);
  return 0;
}

ChildProcess::Status ChildProcess::waitForStatus() {
  pid_t pid = -1;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::running) return {};
    pid = pid_;
  }
  // Wait without reaping, so that the pid stays ours while terminate() may still signal it.
  siginfo_t info{};
  int rc = 0;
  {
    ScopedBlockingWait blocking;  // a dispatch worker waiting here lets the pool start another
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
  }

  std::lock_guard lock(mutex_);
  state_ = State::reaped;
  if (rc != 0) return {};  // ECHILD: someone else collected it
  // The child is a zombie until reaped, so its group id cannot have been reused: what is left of
  // its own group goes with it.
  if (ownGroup_) (void)::kill(-pid, SIGKILL);
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != pid) return {};
  if (WIFEXITED(status)) return {.exited = true, .code = WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {.signaled = true, .code = WTERMSIG(status)};
  return {};
}

bool ChildProcess::terminate() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::notStarted) {
      terminateRequested_ = true;
      return true;
    }
  }
  return sendSignal(SIGTERM);
}

bool ChildProcess::sendSignal(int signal) {
  std::lock_guard lock(mutex_);
  return state_ == State::running && ::kill(ownGroup_ ? -pid_ : pid_, signal) == 0;
}

bool ChildProcess::terminateThenKill(const std::shared_ptr<ChildProcess>& child, double graceSeconds) {
  if (!child->terminate()) return false;
  DispatchQueue::global().asyncAfter(graceSeconds, [weak = std::weak_ptr<ChildProcess>(child)] {
    if (auto process = weak.lock()) (void)process->sendSignal(SIGKILL);
  });
  return true;
}

bool ChildProcess::isRunning() const {
  std::lock_guard lock(mutex_);
  return state_ == State::running;
}

// ---------------------------------------------------------------------------------------------
OutputPump::OutputPump(std::vector<Stream> streams) : streams_(std::move(streams)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "wake-up pipe");
  }
  wakeRead_.reset(fds[0]);
  wakeWrite_.reset(fds[1]);
  thread_ = std::thread([this] { run(); });
}

OutputPump::~OutputPump() {
  finish(0);
}

void OutputPump::finish(double graceSeconds) {
  if (!thread_.joinable()) return;
  ScopedBlockingWait blocking;
  {
    std::unique_lock lock(mutex_);
    if (graceSeconds > 0) {
      doneChanged_.wait_for(lock, std::chrono::duration<double>(graceSeconds), [this] { return done_; });
    }
  }
  const char stop = 1;
  (void)!::write(wakeWrite_.get(), &stop, 1);
  thread_.join();
}

void OutputPump::run() {
  std::vector<bool> open(streams_.size(), true);
  std::size_t openCount = streams_.size();
  std::array<char, kReadSize> buffer{};

  const auto endStream = [&](std::size_t i) {
    open[i] = false;
    --openCount;
    callHandler(streams_[i].handler, {}, true);
  };
  // One read; false when the stream has nothing more to give for now.
  const auto readOnce = [&](std::size_t i) {
    const ssize_t n = ::read(streams_[i].fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      callHandler(streams_[i].handler, std::string_view(buffer.data(), static_cast<std::size_t>(n)), false);
      return true;
    }
    if (n < 0 && errno == EINTR) return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    endStream(i);  // end-of-file, or an error that ends the stream
    return false;
  };

  bool stopping = false;
  std::vector<pollfd> fds;
  std::vector<std::size_t> index;
  while (openCount > 0 && !stopping) {
    fds.clear();
    index.clear();
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      if (!open[i]) continue;
      fds.push_back({streams_[i].fd.get(), POLLIN, 0});
      index.push_back(i);
    }
    fds.push_back({wakeRead_.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t k = 0; k < index.size(); ++k) {
      if (fds[k].revents != 0) (void)readOnce(index[k]);
    }
    if (fds.back().revents != 0) stopping = true;
  }
  // Deliver what is readable now, then end the streams that are still open.
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    for (int reads = 0; open[i] && reads < kMaxDrainReads; ++reads) {
      if (!readOnce(i)) break;
    }
    if (open[i]) endStream(i);
  }
  std::lock_guard lock(mutex_);
  done_ = true;
  doneChanged_.notify_all();
}

// ---------------------------------------------------------------------------------------------
int PipedChild::start(SpawnRequest request, OutputPump::Handler stdoutHandler,
                      OutputPump::Handler stderrHandler) {
  std::vector<OutputPump::Stream> streams;
  std::vector<UniqueFd> writeEnds;  // the child gets its own copies; ours close after the spawn
  const auto attach = [&](OutputPump::Handler& handler, StreamTarget& target) {
    if (!handler) return 0;
    auto pipe = makeOutputPipe();
    if (!pipe) return errno != 0 ? errno : EMFILE;
    target = {StreamTarget::Kind::fd, pipe->write.get()};
    writeEnds.push_back(std::move(pipe->write));
    streams.push_back({std::move(pipe->read), std::move(handler)});
    return 0;
  };
  int rc = attach(stdoutHandler, request.standardOutput);
  if (rc == 0) rc = attach(stderrHandler, request.standardError);
  if (rc != 0) return rc;
  if (!streams.empty()) {
    try {
      pump_.emplace(std::move(streams));
    } catch (const std::system_error& e) {
      return e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
  }
  rc = child_->spawn(request);
  writeEnds.clear();
  if (rc != 0 && pump_) pump_->finish(0);  // every writing end is closed: the pipes end at once
  return rc;
}

// ---------------------------------------------------------------------------------------------
std::optional<std::string> Utf8Chunks::decode(std::string_view chunk) {
  pending_.append(chunk);
  bool truncated = false;
  const std::size_t valid = validUtf8Prefix(pending_, truncated);
  if (valid < pending_.size() && !truncated) {
    pending_.clear();
    return std::nullopt;
  }
  std::string text = pending_.substr(0, valid);
  pending_.erase(0, valid);
  return text;
}

bool Utf8Chunks::finish() {
  const bool leftOver = !pending_.empty();
  pending_.clear();
  return leftOver;
}

OutputPump::Handler utf8Handler(bool reportBadData, std::function<void(const std::string&)> onText) {
  return [reportBadData, onText = std::move(onText), text = Utf8Chunks{}](std::string_view chunk,
                                                                          bool end) mutable {
    if (end) {
      if (text.finish() && reportBadData) print("BAD DATA");
      return;
    }
    if (auto decoded = text.decode(chunk)) {
      onText(*decoded);
    } else if (reportBadData) {
      print("BAD DATA");
    }
  };
}

// ---------------------------------------------------------------------------------------------
std::string temporaryFolder() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') {
    fs::create_directories(dir, ec);
    return dir;
  }
  fs::path path = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : path.string();
}

std::string searchExecutable(std::string_view name) {
  const auto isExecutable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return {};
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return isExecutable(path) ? path : std::string();
  }
  const char* env = std::getenv("PATH");
  const std::string search = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string folder = search.substr(start, end - start);
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + std::string(name);
    if (isExecutable(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

}  // namespace ktv::detail
