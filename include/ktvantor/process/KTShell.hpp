// KTShell: runs an external program, streams its output, can end it after a time limit, and
// reports its exit code. Every piece of the framework that starts another program goes through it
// or through the one-shot functions of ktvantor/process/Process.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ktv {

namespace detail {
class ChildProcess;
}

// One run of an external program (create, launch() once, drop).
//
// Output: standard output is decoded as UTF-8 and split at every line feed as the bytes arrive;
// each non-empty piece goes to `outputCallback` without its line feed (a line cut by a read reaches
// the caller as two pieces; a character cut by a read is completed first). Bytes that are not UTF-8
// print "BAD DATA" and are dropped. Standard error is handed over whole, one call per read, unless
// it is empty or a single line feed; invalid bytes there are dropped silently.
//
// Threading: `outputCallback` runs on the run's output thread, one call at a time, and never after
// launch() has returned. `endCallback` runs on the thread that called launch(), after all output.
// A timeout's callback runs on a dispatch worker thread, never after launch() has returned.
//
// Blocking: launch() (and perform and the other synchronous forms) blocks until the program has
// exited and its output has been delivered. After the exit, output is delivered until both pipes
// reach end-of-file, for at most 0.05 seconds (a grandchild may keep a pipe open); then the file
// systems are flushed with "/bin/sync".
//
// Failure: a program that cannot be launched gives no output, exit code -1, and the end callback
// is still called. A program ended by a signal has the signal's number as its exit code (15 after
// a timeout's terminate request, 9 when it ignored the request and was killed). Children are
// always reaped.
class KTShell {
 public:
  using OutputCallback = std::function<void(const std::string& text)>;
  using EndCallback = std::function<void()>;

  // A time limit. When `interval` seconds after the start the program still runs, it is sent the
  // terminate request (SIGTERM) and then `callback` is called. A program still running one second
  // after the request is killed (SIGKILL), so a limit always ends the run.
  struct Timeout {
    double interval = 0;
    std::function<void()> callback{};
  };

  // The labelled arguments of perform(); they are also the fields of a shell.
  struct PerformOptions {
    std::optional<std::string> id{};  // runs with an id can be ended with terminate(id)
    std::string launchPath{};         // absolute path of the executable
    std::vector<std::string> arguments{};
    bool ignoreEmptyStrings = false;  // kept; empty pieces are always dropped
    OutputCallback outputCallback{};
    std::optional<Timeout> timeout{};
    EndCallback endCallback{};
  };

  // The labelled arguments of performSync() and forcedSyncPerform().
  struct SyncOptions {
    std::optional<std::string> id{};
    std::string launchPath{};
    std::vector<std::string> arguments{};
    bool ignoreEmptyStrings = false;
    std::optional<Timeout> timeout{};
    OutputCallback outputCallback{};
  };

  // The labelled arguments of asyncPerformWithStatus() and asyncPerform().
  struct AsyncOptions {
    std::optional<std::string> id{};
    std::string launchPath{};
    std::vector<std::string> arguments{};
    bool ignoreEmptyStrings = false;
    // Called once, on a dispatch worker thread, one second after the start when the run has not
    // finished by then; never after the returned future is ready.
    std::function<void()> timedCallback{};
    std::optional<Timeout> timeout{};
    OutputCallback outputCallback{};
  };

  // The labelled arguments of the command-line forms asyncPerform(cli) and syncPerform(cli).
  struct CommandLineOptions {
    std::optional<std::string> id{};
    std::string cli{};  // program name and arguments separated by single spaces
    // When both are given, every occurrence of `classify` (letter case ignored) inside an argument
    // is replaced by `replaceWith`: a way to put spaces into arguments.
    std::optional<std::string> classify{};
    std::optional<std::string> replaceWith{};
    // When the login shell does not find the program, look it up in this process's PATH as well.
    bool search2 = false;
    bool ignoreEmptyStrings = false;
    std::optional<Timeout> timeout{};
    OutputCallback outputCallback{};
  };

  explicit KTShell(PerformOptions options);
  ~KTShell();
  KTShell(const KTShell&) = delete;
  KTShell& operator=(const KTShell&) = delete;

  // Builds a shell and runs it on the caller's thread. Returns the exit code (-1 when launching
  // failed).
  static std::int32_t perform(PerformOptions options);
  // The same without an end callback.
  static std::int32_t performSync(SyncOptions options);
  static std::int32_t forcedSyncPerform(SyncOptions options);

  // Runs the shell on a fresh user-initiated queue; the future gives the exit code.
  [[nodiscard]] static std::future<std::int32_t> asyncPerformWithStatus(AsyncOptions options);
  // As asyncPerformWithStatus; the future gives true exactly when the exit code is 0.
  [[nodiscard]] static std::future<bool> asyncPerform(AsyncOptions options);

  // Splits `cli` with arguments(from:classify:replaceWith:), resolves the first word as bash() does
  // and runs it with the rest as arguments. True when the exit code is 0; false as well when the
  // line is empty or the program is not found.
  [[nodiscard]] static std::future<bool> asyncPerform(CommandLineOptions options);
  static bool syncPerform(CommandLineOptions options);

  // Runs a program found on the login shell's search path ("/bin/bash -l", `which`) and returns
  // its standard output (the pieces joined with nothing between them). The command text is only
  // ever a name to look up, never shell code. Empty when the program is not found. `timeout` is
  // accepted for callers; nothing is waited for after the run, whose output is complete by then.
  static std::string bash(std::optional<std::string> id, const std::string& command,
                          std::vector<std::string> arguments = {},
                          std::optional<double> timeout = std::nullopt);
  // Resolve the command as bash() does, then run it as asyncPerform does (off the caller's thread).
  [[nodiscard]] static std::future<bool> asyncBash(std::optional<std::string> id, std::string command,
                                                   std::vector<std::string> arguments = {},
                                                   OutputCallback outputCallback = {});
  [[nodiscard]] static std::future<bool> asyncZSH(std::optional<std::string> id, std::string command,
                                                  std::vector<std::string> arguments = {},
                                                  OutputCallback outputCallback = {});

  // Launches the file itself as the executable, its output going to `outputCallback`, and waits for
  // it to exit. Returns the exit code (-1 when it could not be launched).
  static std::int32_t launchScript(const std::filesystem::path& url, OutputCallback outputCallback = {});
  [[nodiscard]] static std::future<std::int32_t> asyncLaunchScript(std::filesystem::path url,
                                                                   OutputCallback outputCallback = {});
  // Writes the script text to a new executable file in the temporary folder ($TMPDIR or /tmp,
  // created when missing), launches it as launchScript does and removes the file afterwards. A text
  // without a "#!" first line is run by "/bin/sh". Returns the exit code (-1 when the file cannot
  // be written or launched).
  static std::int32_t execute(const std::string& script, OutputCallback outputCallback = {});
  [[nodiscard]] static std::future<std::int32_t> asyncExecute(std::string script,
                                                              OutputCallback outputCallback = {});

  // Splits a command line at every space (no quoting): n spaces always give n + 1 arguments, empty
  // ones included.
  [[nodiscard]] static std::vector<std::string> arguments(std::string_view from);
  // Splits the same way; when both `classify` (not empty) and `replaceWith` are given, replaces in
  // each argument every occurrence of `classify` by `replaceWith`, ignoring ASCII letter case.
  [[nodiscard]] static std::vector<std::string> arguments(std::string_view from,
                                                          const std::optional<std::string>& classify,
                                                          const std::optional<std::string>& replaceWith);

  // Sends the terminate request to the running program of the run named `id`; does nothing when no
  // such run is going on.
  static void terminate(const std::string& id);

  // ---- Byte-faithful runs (an extension beside the forms above) ------------------------------
  // For tools that pass a program's output on unchanged: bytes as they arrive (nothing decoded,
  // split or dropped), standard output and standard error kept apart, no "/bin/sync" afterwards.
  // The program leads a process group of its own: signals and the time limit reach every process
  // of the group, and what is left of the group when the program exits is killed.

  // How a raw run ended.
  struct RawResult {
    enum class Ending : std::uint8_t { exited, signaled, notStarted };
    Ending ending = Ending::notStarted;
    // The exit code (exited), the signal's number (signaled) or the error number of the failed
    // start (notStarted: ENOENT, EACCES, ENOEXEC, ...).
    int code = 0;
    bool timedOut = false;  // the time limit was reached (the run was then ended by it)
  };

  struct RawOptions {
    std::optional<std::string> id{};  // terminate(id) and sendSignal(id, n) reach the run
    std::string launchPath{};         // the executable
    std::string programName{};        // argv[0] as the program sees it; launchPath when empty
    std::vector<std::string> arguments{};
    // Called with each chunk as it is read, on the run's output thread, one call at a time, never
    // after performRaw() returns. When empty, the program writes to this process's stream itself.
    std::function<void(std::string_view bytes)> standardOutput{};
    std::function<void(std::string_view bytes)> standardError{};
    // Seconds until the terminate request (none when empty or 0); a program still running
    // `killAfter` seconds after the request is killed.
    std::optional<double> timeLimit{};
    double killAfter = 1.0;
  };

  // Runs the program and blocks until it has exited and its output has been delivered.
  static RawResult performRaw(RawOptions options);

  // Sends the signal to the program of the run named `id` (to its whole group for a raw run);
  // false when no such run is going on.
  static bool sendSignal(const std::string& id, int signal);

  // The run itself (see the class comment). A shell runs once; later calls do nothing.
  void launch();

  // -1 until the program has exited, then its termination status.
  [[nodiscard]] std::int32_t exitCode() const;
  [[nodiscard]] const std::optional<std::string>& id() const { return options_.id; }
  [[nodiscard]] const std::string& launchPath() const { return options_.launchPath; }
  [[nodiscard]] const std::vector<std::string>& arguments() const { return options_.arguments; }
  [[nodiscard]] bool ignoreEmptyStrings() const { return options_.ignoreEmptyStrings; }
  [[nodiscard]] const std::optional<Timeout>& timeout() const { return options_.timeout; }

 private:
  PerformOptions options_;
  std::shared_ptr<detail::ChildProcess> process_;
  std::atomic<std::int32_t> exitCode_{-1};
  std::atomic<bool> launched_{false};
};

}  // namespace ktv
