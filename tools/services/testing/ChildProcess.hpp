// A child process that tests and benchmarks start and stop by its PID: a service, a database
// server, a setup program. Its standard output and error are collected by a reader thread (so a
// chatty child never blocks on a full pipe) or go to a file.
//
// Not thread-safe: one owner calls its operations. The destructor kills a child still running, and
// the child is killed when the thread that started it ends (a crashed test leaves nothing behind).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ktvsvc::testing {

struct ChildOptions {
  std::vector<std::string> environment;             // "NAME=value" added to (or replacing in) this one's
  std::optional<std::filesystem::path> outputFile;  // output appended here instead of collected
  std::optional<uid_t> uid;                         // run as this user (when this process may)
  std::optional<gid_t> gid;
};

class ChildProcess {
 public:
  // Starts `path` with the arguments; nothing when it cannot be started.
  static std::unique_ptr<ChildProcess> start(const std::string& path,
                                             const std::vector<std::string>& arguments,
                                             const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Waits for output containing `text`; the output so far when it came, nothing after `timeout`
  // or when the child closed its output first.
  std::optional<std::string> waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  [[nodiscard]] std::string output();

  // Sends `signal` and waits for the exit (SIGKILL after `grace`). Returns the exit code, or 128 +
  // the signal that ended it.
  int stop(int signal, std::chrono::milliseconds grace = std::chrono::seconds(20));
  // Waits for the exit; the exit code as stop() gives it.
  int wait();

 private:
  ChildProcess() = default;
  void readOutput(int fd);
  std::optional<int> reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> exitCode_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool closed_ = false;
};

}  // namespace ktvsvc::testing
