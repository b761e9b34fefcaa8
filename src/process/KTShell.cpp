/*
 * Runs external programs for callers in several forms: blocking runs, detached runs that return a
 * future, command lines resolved to a program, scripts written to temporary files, and raw runs
 * that report how the program ended. Each run can put its ChildProcess in a process-wide table
 * under an id, so that terminate and sendSignal can reach it from any thread. launch pipes the
 * output through handlers, waits for the exit, gives late output a short grace period, removes the
 * table entry and flushes the file systems. Time limits and the progress callback are delayed work
 * items that pass through a RunGate; the gate is closed and the item cancelled as soon as the run
 * ends.
 */
#include "ktvantor/process/KTShell.hpp"

#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/process/Process.hpp"
#include "process/Commands.hpp"
#include "process/Spawn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>
#include <system_error>
#include <unordered_map>

namespace ktv {
namespace {

using detail::ChildProcess;

// Output arriving after the exit is still delivered for this long (a grandchild may hold a pipe).
constexpr double kOutputGraceSeconds = 0.05;
// A run's timedCallback comes this long after the start.
constexpr double kTimedCallbackSeconds = 1.0;
// A program still running this long after a time limit's terminate request is killed.
constexpr double kKillGraceSeconds = 1.0;

// Run id -> running process, shared by every run of the process.
class ProcessTable {
 public:
  static ProcessTable& shared() {
    static auto* table = new ProcessTable;  // never destroyed: runs may end during exit
    return *table;
  }
  // Overwrites any entry under the same id. The earlier run keeps running but can no longer be
  // reached by id.
  void enter(const std::string& id, std::shared_ptr<ChildProcess> process) {
    std::lock_guard lock(mutex_);
    entries_[id] = std::move(process);
  }
  // Removes the entry only while it is this run's: a later run under the same id keeps its own.
  void remove(const std::string& id, const std::shared_ptr<ChildProcess>& process) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // Compares the process pointers. For example, run A enters "x", then run B enters "x" and
    // replaces A. When A ends, its remove finds B's pointer and erases nothing.
    if (it != entries_.end() && it->second == process) entries_.erase(it);
  }
  // Returns a shared copy, so the caller can still signal the process after the run removes its
  // entry. ChildProcess reports false for a signal sent once the process is no longer running.
  [[nodiscard]] std::shared_ptr<ChildProcess> find(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<ChildProcess>> entries_;
};

// A run's entry in the process table, from just before the launch to the clean-up after the exit.
class TableEntry {
 public:
  // With no id nothing is entered, and terminate or sendSignal cannot reach the run.
  TableEntry(const std::optional<std::string>& id, const std::shared_ptr<ChildProcess>& process)
      : id_(id), process_(process) {
    if (id_) ProcessTable::shared().enter(*id_, process_);
  }
  // Covers the early returns. When remove has already run, this second call either misses or finds
  // another run's entry, which it leaves alone.
  ~TableEntry() { remove(); }
  TableEntry(const TableEntry&) = delete;
  TableEntry& operator=(const TableEntry&) = delete;
  void remove() {
    if (id_) ProcessTable::shared().remove(*id_, process_);
  }

 private:
  // These are references, not copies, so the entry must not outlive what it was built from. In
  // launch these are KTShell members; in performRaw they are locals declared before the entry.
  const std::optional<std::string>& id_;
  const std::shared_ptr<ChildProcess>& process_;
};

// Sends `process` the terminate request `seconds` from now (and the kill `killAfter` later) unless the run is
// over by then; `onLimit` is called after the request. The returned item is cancelled by the caller once the
// run is over, after closing the gate.
DispatchWorkItem armTimeLimit(const std::shared_ptr<ChildProcess>& process, double seconds, double killAfter,
                              const std::shared_ptr<detail::RunGate>& gate, std::function<void()> onLimit) {
  // The closure holds only a weak pointer, so a pending item does not keep the ChildProcess alive.
  // onLimit is called only when terminateThenKill succeeded, and in that case the SIGKILL is also
  // queued for killAfter seconds later.
  DispatchWorkItem item(
      [gate, weak = std::weak_ptr<ChildProcess>(process), killAfter, onLimit = std::move(onLimit)] {
        gate->runIfOpen([&] {
          auto child = weak.lock();
          if (child && child->isRunning() && ChildProcess::terminateThenKill(child, killAfter) && onLimit) {
            onLimit();
          }
        });
      });
  // The same item is returned, so the caller can cancel it when the run ends before the limit.
  DispatchQueue::global().asyncAfter(seconds, item);
  return item;
}

void deliver(const KTShell::OutputCallback& callback, const std::string& text) {
  if (callback) callback(text);
}

// A script file in the temporary folder, executable by its owner only, removed when dropped.
class ScriptFile {
 public:
  // The name combines the pid, a per-process counter and a salt drawn once per process. O_EXCL
  // makes the open fail rather than reuse a file that already exists under that name. O_NOFOLLOW
  // refuses a symbolic link as the last component.
  explicit ScriptFile(const std::string& text) {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t salt = std::random_device{}();
    const std::string name = "ktshell-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
                             std::to_string(salt % 1000000007u) + ".script";
    std::string path = detail::temporaryFolder() + "/" + name;
    // The 0700 mode given here is narrowed by the umask; the fchmod below sets it again.
    detail::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
    if (!fd.valid()) {
      error_ = errno;
      return;
    }
    // The path is recorded only after this object created the file, so the destructor never
    // unlinks a file made by someone else.
    path_ = path;  // from here on the file is ours to remove
    std::size_t written = 0;
    // Short writes continue from where they stopped and EINTR is retried. A zero-byte write, or a
    // failure without errno, is recorded as EIO.
    while (written < text.size()) {
      const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = errno != 0 ? errno : EIO;
        return;
      }
      written += static_cast<std::size_t>(n);
    }
    // If fchmod fails, the descriptor stays with the UniqueFd and is closed when it goes out of
    // scope. Otherwise close goes through release, so it is not closed twice. A failing close also
    // makes the file count as not written.
    if (::fchmod(fd.get(), 0700) != 0 || ::close(fd.release()) != 0) error_ = errno;
  }
  ~ScriptFile() {
    if (!path_.empty()) (void)::unlink(path_.c_str());
  }
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;

  // Both conditions are needed: a failed open leaves the path empty, and a failed write leaves an
  // error even though the path is set.
  [[nodiscard]] bool ok() const { return error_ == 0 && !path_.empty(); }
  [[nodiscard]] int error() const { return error_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
  int error_ = 0;
};

// Only A–Z change and every other byte is kept as it is, so the result has the same length as the
// input. replaceIgnoringCase relies on that to use positions from the lowered copy in the
// original.
std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The matching is done on lowered copies, but the text between matches is copied from the
// original, so it keeps its case. Example: text "a-B-b", target "b", replacement "x": matches at 2
// and 4 give "a-x-x". An empty target would never advance, so callers must not pass one.
std::string replaceIgnoringCase(const std::string& text, const std::string& target,
                                const std::string& replacement) {
  const std::string lowerText = lowerAscii(text);
  const std::string lowerTarget = lowerAscii(target);
  std::string result;
  std::size_t start = 0;
  for (std::size_t at = lowerText.find(lowerTarget); at != std::string::npos;
       at = lowerText.find(lowerTarget, start)) {
    result.append(text, start, at - start);
    result.append(replacement);
    start = at + target.size();
  }
  result.append(text, start, std::string::npos);
  return result;
}

struct ResolvedLine {
  std::string path;
  std::vector<std::string> arguments;
};

// Splits the line at single spaces, then resolves the first word through a login bash. When
// search2 is set and that fails, the word is looked up on PATH directly. An empty line, or one
// starting with a space, gives nullopt without printing anything.
std::optional<ResolvedLine> resolveLine(const KTShell::CommandLineOptions& options) {
  auto words = KTShell::arguments(options.cli, options.classify, options.replaceWith);
  if (words.empty() || words.front().empty()) return std::nullopt;
  std::string path = resolveCommand(words.front());
  if (path.empty() && options.search2) path = detail::searchExecutable(words.front());
  if (path.empty()) {
    print("KTShell.syncPerform (not found: " + words.front());
    return std::nullopt;
  }
  words.erase(words.begin());
  return ResolvedLine{std::move(path), std::move(words)};
}

// The body of the asynchronous forms: the run, with the one-time progress call when it is slow.
std::int32_t runWithTimedCallback(KTShell::AsyncOptions options) {
  // One gate serves the timed callback for this run only; it is closed right after perform
  // returns.
  auto gate = std::make_shared<detail::RunGate>();
  std::optional<DispatchWorkItem> timed;
  if (options.timedCallback) {
    // Fires one second after the start on the userInitiated global queue. An exception thrown by
    // the callback is printed and goes no further.
    timed.emplace([gate, callback = options.timedCallback] {
      gate->runIfOpen([&] { detail::callSafely(callback, "KTShell timed callback"); });
    });
    DispatchQueue::global(QoS::userInitiated).asyncAfter(kTimedCallbackSeconds, *timed);
  }
  const std::int32_t code = KTShell::perform({.id = std::move(options.id),
                                              .launchPath = std::move(options.launchPath),
                                              .arguments = std::move(options.arguments),
                                              .ignoreEmptyStrings = options.ignoreEmptyStrings,
                                              .outputCallback = std::move(options.outputCallback),
                                              .timeout = std::move(options.timeout)});
  gate->close();
  if (timed) timed->cancel();
  return code;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
KTShell::KTShell(PerformOptions options)
    : options_(std::move(options)), process_(std::make_shared<ChildProcess>()) {}

KTShell::~KTShell() = default;

std::int32_t KTShell::exitCode() const {
  return exitCode_.load(std::memory_order_acquire);
}

void KTShell::launch() {
  // Only the first call runs. Later calls return at once, without output and without calling
  // endCallback.
  if (launched_.exchange(true)) return;

  // Standard output: split at line feeds as it arrives, empty pieces dropped.
  auto onStdout = detail::utf8Handler(true, [this](const std::string& text) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t stop = text.find('\n', start);
      if (stop == std::string::npos) stop = text.size();
      if (stop > start) deliver(options_.outputCallback, text.substr(start, stop - start));
      start = stop + 1;
    }
  });
  // Standard error: whole, unless empty or a lone line feed; bad bytes dropped silently.
  auto onStderr = detail::utf8Handler(false, [this](const std::string& text) {
    if (!text.empty() && text != "\n") deliver(options_.outputCallback, text);
  });

  // The entry exists before the start. terminate on a process that has not started yet records the
  // request, and spawn sends SIGTERM right after the start.
  TableEntry entry(options_.id, process_);

  detail::PipedChild run(process_);
  const int rc = run.start({.path = options_.launchPath, .arguments = options_.arguments},
                           std::move(onStdout), std::move(onStderr));
  // rc is an error number. endCallback still runs, so a caller waiting for the end learns of the
  // failure. exitCode is not stored.
  if (rc != 0) {
    print("KTShell.launch (" + options_.launchPath + ": " + std::generic_category().message(rc));
    entry.remove();
    if (options_.endCallback) options_.endCallback();
    return;
  }

  // The time limit: a terminate request, then the caller's callback; never after the run is over.
  auto gate = std::make_shared<detail::RunGate>();
  std::optional<DispatchWorkItem> timeoutItem;
  if (options_.timeout) {
    timeoutItem = armTimeLimit(process_, options_.timeout->interval, kKillGraceSeconds, gate,
                               [callback = options_.timeout->callback] {
                                 if (callback) detail::callSafely(callback, "KTShell timeout callback");
                               });
  }

  // The release store pairs with the acquire load in exitCode. The gate is closed before cancel,
  // because cancel cannot stop an item that has already begun.
  exitCode_.store(run.waitForExit(), std::memory_order_release);
  gate->close();
  if (timeoutItem) timeoutItem->cancel();

  // Waits up to 0.05 s for both pipes to reach end-of-file. After that the pump reads what is
  // readable and ends the streams, so later output is lost.
  run.finishOutput(kOutputGraceSeconds);
  // Removed before the flush and the end callback, so by then terminate and sendSignal under this
  // id no longer reach this process.
  entry.remove();
  detail::flushFileSystems();
  if (options_.endCallback) options_.endCallback();
}

// ---------------------------------------------------------------------------------------------
std::int32_t KTShell::perform(PerformOptions options) {
  // Runs on the calling thread and blocks until the output has been delivered and the file systems
  // flushed.
  KTShell shell(std::move(options));
  shell.launch();
  return shell.exitCode();
}

// The same run as perform, but no end callback is passed.
std::int32_t KTShell::performSync(SyncOptions options) {
  return perform({.id = std::move(options.id),
                  .launchPath = std::move(options.launchPath),
                  .arguments = std::move(options.arguments),
                  .ignoreEmptyStrings = options.ignoreEmptyStrings,
                  .outputCallback = std::move(options.outputCallback),
                  .timeout = std::move(options.timeout)});
}

std::int32_t KTShell::forcedSyncPerform(SyncOptions options) {
  return performSync(std::move(options));
}

// Returns at once. The future's value is the exit code from runWithTimedCallback.
std::future<std::int32_t> KTShell::asyncPerformWithStatus(AsyncOptions options) {
  return detail::runDetached<std::int32_t>(
      [options = std::move(options)]() mutable { return runWithTimedCallback(std::move(options)); });
}

// true only for an exit code of 0.
std::future<bool> KTShell::asyncPerform(AsyncOptions options) {
  return detail::runDetached<bool>(
      [options = std::move(options)]() mutable { return runWithTimedCallback(std::move(options)) == 0; });
}

// false when the command line cannot be resolved, and also when the program exits with a non-zero
// code.
bool KTShell::syncPerform(CommandLineOptions options) {
  auto line = resolveLine(options);
  if (!line) return false;
  return performSync({.id = std::move(options.id),
                      .launchPath = std::move(line->path),
                      .arguments = std::move(line->arguments),
                      .ignoreEmptyStrings = options.ignoreEmptyStrings,
                      .timeout = std::move(options.timeout),
                      .outputCallback = std::move(options.outputCallback)}) == 0;
}

std::future<bool> KTShell::asyncPerform(CommandLineOptions options) {
  return detail::runDetached<bool>(
      [options = std::move(options)]() mutable { return syncPerform(std::move(options)); });
}

// Runs on the calling thread and concatenates the pieces with nothing between them. Standard
// output lines have lost their line feeds, so a program printing "a\nb\n" gives "ab". An
// unresolved command gives an empty string, the same as a silent program. The mutex is there
// because the output callback runs on the pump's thread.
std::string KTShell::bash(std::optional<std::string> id, const std::string& command,
                          std::vector<std::string> arguments, std::optional<double> timeout) {
  (void)timeout;  // launch() returns with every piece of output delivered: nothing left to wait for
  const std::string path = resolveCommand(command);
  if (path.empty()) return {};
  std::mutex mutex;
  std::string result;
  KTShell shell({.id = std::move(id),
                 .launchPath = path,
                 .arguments = std::move(arguments),
                 .ignoreEmptyStrings = true,
                 .outputCallback = [&](const std::string& piece) {
                   std::lock_guard lock(mutex);
                   result += piece;
                 }});
  shell.launch();
  std::lock_guard lock(mutex);
  return result;
}

// The command is resolved inside the detached work. There is no time limit, and the result is true
// only for exit code 0.
std::future<bool> KTShell::asyncBash(std::optional<std::string> id, std::string command,
                                     std::vector<std::string> arguments, OutputCallback outputCallback) {
  return detail::runDetached<bool>([id = std::move(id), command = std::move(command),
                                    arguments = std::move(arguments),
                                    outputCallback = std::move(outputCallback)]() mutable {
    std::string path = resolveCommand(command);
    if (path.empty()) return false;
    return performSync({.id = std::move(id),
                        .launchPath = std::move(path),
                        .arguments = std::move(arguments),
                        .outputCallback = std::move(outputCallback)}) == 0;
  });
}

// Delegates to asyncBash, so the command is resolved through bash as well.
std::future<bool> KTShell::asyncZSH(std::optional<std::string> id, std::string command,
                                    std::vector<std::string> arguments, OutputCallback outputCallback) {
  return asyncBash(std::move(id), std::move(command), std::move(arguments), std::move(outputCallback));
}

// Starts the file itself as the program, so it must be executable and start with an interpreter
// line the system can run. There is no id and no time limit.
std::int32_t KTShell::launchScript(const std::filesystem::path& url, OutputCallback outputCallback) {
  return perform({.launchPath = url.string(), .outputCallback = std::move(outputCallback)});
}

std::future<std::int32_t> KTShell::asyncLaunchScript(std::filesystem::path url,
                                                     OutputCallback outputCallback) {
  return detail::runDetached<std::int32_t>(
      [url = std::move(url), outputCallback = std::move(outputCallback)]() mutable {
        return launchScript(url, std::move(outputCallback));
      });
}

// A script starting with "#!" is started directly, so its interpreter line chooses the
// interpreter; any other script is given to /bin/sh as a file argument. The file is unlinked when
// execute returns, after the run has ended. The result is -1 when the file cannot be written.
std::int32_t KTShell::execute(const std::string& script, OutputCallback outputCallback) {
  const ScriptFile file(script);
  if (!file.ok()) {
    print("KTShell.execute (cannot write the script: " + std::generic_category().message(file.error()));
    return -1;
  }
  if (script.starts_with("#!")) return launchScript(file.path(), std::move(outputCallback));
  return perform(
      {.launchPath = "/bin/sh", .arguments = {file.path()}, .outputCallback = std::move(outputCallback)});
}

std::future<std::int32_t> KTShell::asyncExecute(std::string script, OutputCallback outputCallback) {
  return detail::runDetached<std::int32_t>(
      [script = std::move(script), outputCallback = std::move(outputCallback)]() mutable {
        return execute(script, std::move(outputCallback));
      });
}

// Splits at every single space, with no quoting. "ls  -l" gives {"ls", "", "-l"}, and an empty
// input gives one empty word, so the result is never empty.
std::vector<std::string> KTShell::arguments(std::string_view from) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = from.find(' ', start);
    if (space == std::string_view::npos) {
      result.emplace_back(from.substr(start));
      return result;
    }
    result.emplace_back(from.substr(start, space - start));
    start = space + 1;
  }
}

// Replacement is applied only when both texts are set and classify is not empty. It works word by
// word, so a target that spans a space never matches.
std::vector<std::string> KTShell::arguments(std::string_view from, const std::optional<std::string>& classify,
                                            const std::optional<std::string>& replaceWith) {
  auto result = arguments(from);
  if (!classify || !replaceWith || classify->empty()) return result;
  for (auto& argument : result) argument = replaceIgnoringCase(argument, *classify, *replaceWith);
  return result;
}

// An unknown id is ignored. A run that has not started yet gets the request recorded instead of a
// signal.
void KTShell::terminate(const std::string& id) {
  if (auto process = ProcessTable::shared().find(id)) (void)process->terminate();
}

// false for an unknown id, for a process that is not running, or when kill fails. A process in its
// own group is signalled as a whole group.
bool KTShell::sendSignal(const std::string& id, int signal) {
  auto process = ProcessTable::shared().find(id);
  return process && process->sendSignal(signal);
}

// Starts the program in its own process group, with programName as its argv[0] when given. The
// output handlers pass raw bytes on with no UTF-8 checks or line splitting, and they drop the end
// notice. Unlike launch, there is no flush and no end callback.
KTShell::RawResult KTShell::performRaw(RawOptions options) {
  const auto process = std::make_shared<ChildProcess>();
  TableEntry entry(options.id, process);
  const auto rawHandler = [](std::function<void(std::string_view)> onBytes) -> detail::OutputPump::Handler {
    if (!onBytes) return {};
    return [onBytes = std::move(onBytes)](std::string_view chunk, bool end) {
      if (!end) onBytes(chunk);
    };
  };
  detail::PipedChild run(process);
  const int rc =
      run.start({.path = options.launchPath,
                 .programName = options.programName,
                 .arguments = options.arguments,
                 .group = detail::ProcessGroup::own},
                rawHandler(std::move(options.standardOutput)), rawHandler(std::move(options.standardError)));
  // code holds the error number of the failed start.
  if (rc != 0) return {.ending = RawResult::Ending::notStarted, .code = rc};

  auto gate = std::make_shared<detail::RunGate>();
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  std::optional<DispatchWorkItem> limitItem;
  // A time limit of zero or less means there is no limit. timedOut becomes true only when the
  // terminate request went through.
  if (options.timeLimit && *options.timeLimit > 0) {
    limitItem = armTimeLimit(process, *options.timeLimit, options.killAfter, gate,
                             [timedOut] { timedOut->store(true); });
  }
  // On exit, waitForStatus also kills what is left of the program's own group. Leftover members
  // therefore release the pipes, and finishOutput does not wait for them.
  const auto status = process->waitForStatus();
  gate->close();
  if (limitItem) limitItem->cancel();
  run.finishOutput(kOutputGraceSeconds);
  // When the status reports neither an exit nor a signal, ending keeps its default value and code
  // comes from that empty status.
  RawResult result{.timedOut = timedOut->load()};
  if (status.signaled) {
    result.ending = RawResult::Ending::signaled;
  } else if (status.exited) {
    result.ending = RawResult::Ending::exited;
  }
  result.code = status.code;
  return result;
}

}  // namespace ktv
