// Child processes on POSIX: file descriptors, pipes, posix_spawn, reaping, and the thread that
// reads a child's output pipes. Internal to the process area.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ktv::detail {

// Owns one file descriptor and closes it when dropped (a failing close is ignored).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A pipe for a child's output: both ends close-on-exec (so concurrent spawns never inherit them),
// the reading end non-blocking, the writing end blocking as programs expect.
struct OutputPipe {
  UniqueFd read{};
  UniqueFd write{};
};
// Returns nullopt (errno set) when the pipe cannot be made.
[[nodiscard]] std::optional<OutputPipe> makeOutputPipe();

// Where a child's standard output or standard error goes.
struct StreamTarget {
  enum class Kind : std::uint8_t { inherit, discard, fd, sameAsStdout };
  Kind kind = Kind::inherit;
  int fd = -1;
};

// The process group a child joins.
enum class ProcessGroup : std::uint8_t {
  shared,  // this process's group: terminal signals reach the child as well
  own,     // a new group led by the child: signals go to the whole group, whatever is left of the
           // group when the child exits is killed, and the child is killed (SIGKILL) when the thread
           // that started it ends, so it never outlives this process however it ends
};

struct SpawnRequest {
  std::string path{};                    // the executable
  std::string programName{};             // argv[0]; `path` when empty
  std::vector<std::string> arguments{};  // argv[1...]
  StreamTarget standardOutput{};
  StreamTarget standardError{};
  ProcessGroup group = ProcessGroup::shared;
};

// A child process started with posix_spawn and reaped exactly once.
// Thread-safe: terminate() may be called from any thread while another thread waits for the exit.
// The terminate signal is only sent while the child has not been reaped, so a recycled pid is never
// hit; a terminate request made before the spawn is delivered right after it. Dropping a child that
// was spawned and never waited for kills and reaps it, so no zombie is left behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program with this process's environment, default signal handling and an empty signal
  // mask. Returns 0, or the error number when it could not be started (ENOENT, EACCES, ...); a second
  // call returns EALREADY.
  int spawn(const SpawnRequest& request);

  // How the child ended: its exit code, or the number of the signal that ended it.
  struct Status {
    bool exited = false;
    bool signaled = false;
    int code = -1;
  };
  // Blocks until the child has exited and reaps it. Neither flag is set when the child was never
  // started or its status was taken by someone else.
  Status waitForStatus();
  // waitForStatus() as one number: the exit code, or the number of the signal that ended it; -1
  // when the child was never started or its status was taken by someone else.
  std::int32_t waitForExit() { return waitForStatus().code; }

  // Sends SIGTERM (the polite termination request, not a kill). Returns false when the child has
  // already been reaped or failed to start.
  bool terminate();

  // Sends the signal to the child (to its whole group when it has its own). Returns false when the
  // child is not running (not started, failed, or reaped).
  bool sendSignal(int signal);

  // The terminate request now and, when the child still runs `graceSeconds` later, SIGKILL (from a
  // dispatch timer; nothing is sent once the child has been reaped). Returns what terminate() does.
  static bool terminateThenKill(const std::shared_ptr<ChildProcess>& child, double graceSeconds);

  // True from the spawn until the child has been reaped.
  [[nodiscard]] bool isRunning() const;

 private:
  enum class State : std::uint8_t { notStarted, running, reaped, failed };
  mutable std::mutex mutex_;
  State state_ = State::notStarted;
  pid_t pid_ = -1;
  bool ownGroup_ = false;
  bool terminateRequested_ = false;
};

// Reads the reading ends of a child's pipes on a thread of its own and hands each chunk read to
// the stream's handler: in order, one call at a time, never two handlers at once. A handler is
// called a last time with `end` set when its stream reaches end-of-file or reading stops.
// finish() ends reading: at once when every pipe is at end-of-file, otherwise when they get there
// or the grace period runs out, whichever comes first; what is readable at that moment is still
// delivered. No handler runs after finish() returns.
class OutputPump {
 public:
  using Handler = std::function<void(std::string_view chunk, bool end)>;
  struct Stream {
    UniqueFd fd{};
    Handler handler{};
  };

  // Starts the reading thread. Throws std::system_error when it or its wake-up pipe cannot be made.
  explicit OutputPump(std::vector<Stream> streams);
  ~OutputPump();
  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;

  void finish(double graceSeconds);

 private:
  void run();

  std::vector<Stream> streams_;
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  std::mutex mutex_;
  std::condition_variable doneChanged_;
  bool done_ = false;
  std::thread thread_;
};

// A child whose output pipes are read by an OutputPump. start() makes the pipes for the streams
// that have a handler (the others go where the request says), starts the pump and spawns; then
// waitForExit() and finishOutput() end the run.
class PipedChild {
 public:
  explicit PipedChild(std::shared_ptr<ChildProcess> child) : child_(std::move(child)) {}

  // Returns 0, or an error number when the pipes, the reading thread or the spawn failed (nothing
  // runs then).
  int start(SpawnRequest request, OutputPump::Handler stdoutHandler, OutputPump::Handler stderrHandler);
  // See ChildProcess::waitForExit.
  std::int32_t waitForExit() { return child_->waitForExit(); }
  // See OutputPump::finish.
  void finishOutput(double graceSeconds) {
    if (pump_) pump_->finish(graceSeconds);
  }

 private:
  std::shared_ptr<ChildProcess> child_;
  std::optional<OutputPump> pump_;
};

// Lets a delayed action (a timeout, a progress call) run only while a run is going on. close()
// marks the run over and waits for an action that has already started, so none runs afterwards.
class RunGate {
 public:
  template <class F>
  void runIfOpen(F&& f) {
    std::lock_guard lock(mutex_);
    if (!closed_) f();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
};

// Decodes a byte stream that arrives in chunks as UTF-8. A character cut by the end of a chunk is
// kept back and completed by the next chunk, so valid text is never reported as bad because of
// where a read ended.
class Utf8Chunks {
 public:
  // The text of the kept-back bytes and this chunk, without an incomplete character at its end;
  // nullopt when the bytes are not valid UTF-8 (they are dropped then).
  [[nodiscard]] std::optional<std::string> decode(std::string_view chunk);
  // At end of stream: returns true when an incomplete character was left over (it is dropped).
  bool finish();

 private:
  std::string pending_;
};

// An OutputPump handler that decodes its stream with Utf8Chunks and hands each decoded text (which
// may be empty) to `onText`. Bytes that are not UTF-8 are dropped, after printing "BAD DATA" when
// `reportBadData` is set.
[[nodiscard]] OutputPump::Handler utf8Handler(bool reportBadData,
                                              std::function<void(const std::string&)> onText);

// The folder for temporary files: $TMPDIR (created when missing), else the system's.
[[nodiscard]] std::string temporaryFolder();

// The first executable file named `name` in the folders of this process's PATH; empty when none.
[[nodiscard]] std::string searchExecutable(std::string_view name);

}  // namespace ktv::detail
