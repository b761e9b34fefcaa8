// The conventions every `ktv` command follows: exit statuses, error messages, checked numeric
// options, file arguments, output and termination signals. tools/ktv/README.md describes them for
// users; a command uses these helpers instead of writing its own.
//
// Threading: the error helpers may be called from any thread (one message is written at a time);
// everything else is for the command's main thread.
#pragma once

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace ktvtool {

// ---- Exit statuses -----------------------------------------------------------------------------
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // an operation failed (a file, the output, the work itself)
inline constexpr int kExitUsage = 2;    // the command line is wrong

// ---- Errors ------------------------------------------------------------------------------------
// Every message goes to standard error as "ktv <command>: <message>" ("ktv: ..." before a command
// is known).

// The prefix of the running command's messages, without the colon: "ktv hash".
[[nodiscard]] std::string messagePrefix();

// Thrown to end the command with an exit status once its messages are printed. main() catches
// it; commands call the helpers below instead of throwing it themselves.
struct ExitRequest {
  int status = kExitFailure;
};

// Prints the message; the command goes on.
void printError(std::string_view message);

// Prints the message and remembers the failure: the command goes on with its other items and
// exits with status 1 at the end. For per-file errors use fileError.
void reportFailure(std::string_view message);

// Reports a failure for one file: "ktv <command>: <file>: <reason from the system>", the file
// name escaped as in the output (see escapeName).
void fileError(const std::filesystem::path& file, const std::error_code& reason);
void fileError(const std::filesystem::path& file, std::string_view reason);

// True once reportFailure/fileError was called.
[[nodiscard]] bool failureReported();

// Prints the message and ends the command with status 1.
[[noreturn]] void fail(std::string_view message);

// Prints the message, points at --help and ends the command with status 2. For usage errors found
// after parsing (option combinations, argument formats).
[[noreturn]] void usageError(std::string_view message);

// ---- Checked options ---------------------------------------------------------------------------
// Validators with messages in words. Every one refuses text that is not a number, NaN and
// infinities ("not a number"); bounds are inclusive. Use them on every numeric option.
[[nodiscard]] CLI::Validator finiteNumber();
[[nodiscard]] CLI::Validator numberAtLeast(double min);
[[nodiscard]] CLI::Validator numberBetween(double min, double max);

// Whole numbers of type T (no fraction, no exponent), between the bounds.
[[nodiscard]] CLI::Validator wholeNumberBetween(long double min, long double max);
template <class T>
[[nodiscard]] CLI::Validator wholeNumber(T min = std::numeric_limits<T>::min(),
                                         T max = std::numeric_limits<T>::max()) {
  return wholeNumberBetween(static_cast<long double>(min), static_cast<long double>(max));
}

// ---- Files -------------------------------------------------------------------------------------
// A lone "-" where a file is expected means standard input. A file whose name starts with "-" is
// given after "--" (CLI11 takes everything after "--" as positional).
[[nodiscard]] inline bool isStandardInput(std::string_view argument) {
  return argument == "-";
}

// All of standard input; nullopt (after reporting the failure) when reading failed.
[[nodiscard]] std::optional<std::string> readStandardInput();

// Why the file cannot be read as a file: the system's reason for not opening it, "Is a directory"
// for a folder; no error when it can be read.
[[nodiscard]] std::error_code fileReadProblem(const std::filesystem::path& file);

// A file name as printed on a line: backslash, line feed and carriage return become "\\", "\n"
// and "\r", so that one name stays on one line.
[[nodiscard]] std::string escapeName(std::string_view name);
// True when escapeName changes the name.
[[nodiscard]] bool needsEscape(std::string_view name);

// ---- Output ------------------------------------------------------------------------------------
// Commands print to std::cout. main() flushes it at the end and reports a failed write ("write
// error: <reason>", status 1); SIGPIPE is ignored, so a closed pipe is such a failure too.
// Long-running commands call this after writing to stop early when the output is gone.
void checkOutput();

// ---- Signals -----------------------------------------------------------------------------------
// SIGINT, SIGTERM and SIGHUP, handed to `onSignal` on a thread of this object's own instead of
// ending the process. Create it on the main thread before starting other threads: they inherit the
// blocked signals, so only this object receives them. On destruction the signals are unblocked
// again (in the creating thread) and a signal that arrived but was not handled keeps its default
// effect.
class TerminationSignals {
 public:
  explicit TerminationSignals(std::function<void(int signal)> onSignal);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  std::function<void(int)> onSignal_;
  sigset_t signals_{};
  sigset_t previous_{};
  std::jthread thread_;
};

// The status a shell gives a program ended by signal n.
[[nodiscard]] constexpr int exitStatusForSignal(int signal) {
  return 128 + signal;
}

namespace detail {
// Called by main(): the command whose messages follow ("" for the tool itself).
void setCommandName(std::string name);
// Called by main(): turns a parse error into a message in words and prints it.
void printParseError(const CLI::ParseError& error);
// Called by main() at the end: flushes standard output; false (after the message) when it failed.
bool finishOutput();
}  // namespace detail

}  // namespace ktvtool
