/*
 * Starts a program with fork and execve, its stdout and stderr sent to a file or to a pipe drained
 * by a reader thread. The child may drop to a given uid and gid and is killed when the starting
 * process dies. Output is gathered under a mutex, and waitForOutput waits on a condition variable.
 * reap caches the exit status, and stop, wait and the destructor all go through it.
 */
#include "testing/ChildProcess.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace ktvsvc::testing {

namespace {

// An entry is dropped when an extra entry starts with the same "NAME=" prefix, so extras override
// inherited values and are appended last.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.starts_with(name);
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The pointers point into `texts`, which must outlive the returned vector and must not be resized.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& path,
                                                  const std::vector<std::string>& arguments,
                                                  const ChildOptions& options) {
  std::vector<std::string> argvTexts{path};
  argvTexts.insert(argvTexts.end(), arguments.begin(), arguments.end());
  auto envTexts = mergedEnvironment(options.environment);
  auto argv = pointers(argvTexts);
  auto envp = pointers(envTexts);

  int out = -1;
  int pipeFds[2] = {-1, -1};
  if (options.outputFile) {
    out = ::open(options.outputFile->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return nullptr;
    // A gid of -1 leaves the file's group unchanged.
    if (options.uid && ::fchown(out, *options.uid, options.gid.value_or(static_cast<gid_t>(-1))) != 0) {
      ::close(out);
      return nullptr;
    }
  } else {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return nullptr;
    out = pipeFds[1];
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Groups and gid are set before setuid, because after setuid the child can no longer change
    // them. 126 marks a failure to drop privileges.
    if (options.gid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.gid) != 0)) ::_exit(126);
    if (options.uid && ::setuid(*options.uid) != 0) ::_exit(126);
    // The child goes when its starter does, even when the starter is killed (set after setuid,
    // which clears it).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before the death signal was armed, the signal will never come, so the
    // child exits with 125.
    if (::getppid() != parent) ::_exit(125);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid < 0) {
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    return nullptr;
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  if (pipeFds[0] >= 0) {
    child->reader_ = std::thread([c = child.get(), fd = pipeFds[0]] { c->readOutput(fd); });
  } else {
    // With an output file nothing is captured, so waitForOutput returns at once without finding
    // the text.
    child->closed_ = true;
  }
  return child;
}

ChildProcess::~ChildProcess() {
  // A child that has not yet been reaped is killed and reaped before the reader thread is joined.
  if (!exitCode_) stop(SIGKILL);
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::readOutput(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    output_.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::optional<std::string> ChildProcess::waitForOutput(const std::string& text,
                                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const bool found =
      changed_.wait_for(lock, timeout, [&] { return closed_ || output_.find(text) != std::string::npos; });
  // The text is checked again because the wait also ends when the pipe closes or the timeout
  // passes.
  if (!found || output_.find(text) == std::string::npos) return std::nullopt;
  return output_;
}

std::string ChildProcess::output() {
  std::lock_guard lock(mutex_);
  return output_;
}

std::optional<int> ChildProcess::reap(bool block) {
  if (exitCode_) return exitCode_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return std::nullopt;
  // A death by signal is reported as 128 plus the signal number. For example, SIGKILL (9) gives
  // 137.
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exitCode_;
}

// Sends `signal`, then polls every 10 ms until `grace` runs out, then sends SIGKILL and blocks
// until the exit. A child that has already exited is not signalled.
int ChildProcess::stop(int signal, std::chrono::milliseconds grace) {
  if (auto code = reap(false)) return *code;
  ::kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto code = reap(false)) return *code;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  return *reap(true);
}

int ChildProcess::wait() {
  return *reap(true);
}

}  // namespace ktvsvc::testing
