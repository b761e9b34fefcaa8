/*
 * Provides the shared command-line plumbing for the ktv tool. Messages go to standard error with a
 * "ktv" or "ktv COMMAND" prefix, serialized by one mutex. Failures either set a sticky flag so the
 * command carries on and exits nonzero later (reportFailure, fileError), or end the command by
 * throwing ExitRequest (fail, usageError). CLI11 validators turn option text into range-checked
 * numbers with messages in words, and printParseError rewrites CLI11's own errors in the same
 * style. Standard-output write errors are caught by checkOutput during a run and by finishOutput
 * at the end. TerminationSignals hands SIGINT, SIGTERM and SIGHUP to a callback.
 */
#include "Cli.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>

namespace ktvtool {
namespace {

// Guards writes to standard error so lines from different threads do not interleave.
std::mutex g_messageMutex;
std::string g_commandName;  // set before any command thread starts
// Atomic because reportFailure can be called from any thread. Once set, it stays set.
std::atomic<bool> g_failed{false};
// Set by checkOutput and read by finishOutput, so a failed write is reported only once.
bool g_outputFailed = false;  // a write error was reported: said once

// A bound as a person writes it: "1", "0.5", "4294967295", "1e+300".
std::string boundText(long double value) {
  char text[64];
  // Whole values below 1e20 print with no decimals: 4294967295 becomes "4294967295". Anything else
  // uses %.15Lg: 0.5 becomes "0.5" and 1e300 becomes "1e+300".
  if (value == std::floor(value) && std::fabs(value) < 1e20L) {
    std::snprintf(text, sizeof text, "%.0Lf", value);
  } else {
    std::snprintf(text, sizeof text, "%.15Lg", value);
  }
  return text;
}

// The value of a finite decimal number filling all of the text; nullopt otherwise.
std::optional<double> parseFinite(const std::string& text) {
  double value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars rejects a leading '+', so it is skipped here. A lone "+" then leaves an empty range
  // and is refused below.
  if (begin != end && *begin == '+') ++begin;  // "+1" is a number too
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  // from_chars accepts "nan" and "inf", which isfinite then rejects. ptr != end rejects trailing
  // text such as "5x".
  if (begin == end || ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string rangeMessage(const std::string& text, long double value, long double min, long double max) {
  // A bound equal to the largest double in magnitude means no bound on that side. For finiteNumber
  // both are open, so every finite value passes before a rule is chosen.
  const bool hasMin = min > -std::numeric_limits<double>::max();
  const bool hasMax = max < std::numeric_limits<double>::max();
  // An empty string tells CLI11 the value is valid.
  if (value >= min && value <= max) return {};
  std::string rule;
  // Example: numberBetween(0, 1) given "-0.5" yields "'-0.5' must be between 0 and 1".
  if (hasMin && hasMax) {
    rule = "must be between " + boundText(min) + " and " + boundText(max);
  } else if (hasMin) {
    rule = "must be at least " + boundText(min);
  } else {
    rule = "must be at most " + boundText(max);
  }
  return "'" + text + "' " + rule;
}

void printUsageError(std::string_view message) {
  printError(message);
  std::lock_guard lock(g_messageMutex);
  // Example: with command "eta" the hint reads "Try 'ktv eta --help' for more information."
  std::cerr << "Try '" << messagePrefix() << " --help' for more information.\n" << std::flush;
}

CLI::Validator numberValidator(double min, double max, std::string description) {
  return CLI::Validator(
      [min, max](std::string& text) -> std::string {
        const auto value = parseFinite(text);
        if (!value) return "'" + text + "' is not a number";
        return rangeMessage(text, *value, min, max);
      },
      std::move(description));
}

}  // namespace

std::string messagePrefix() {
  // Before a command is chosen, the name is empty and messages start with plain "ktv".
  return g_commandName.empty() ? std::string("ktv") : "ktv " + g_commandName;
}

void printError(std::string_view message) {
  std::lock_guard lock(g_messageMutex);
  std::fflush(stdout);  // results printed before the error come first (stdio locks: any thread)
  std::cerr << messagePrefix() << ": " << message << '\n' << std::flush;
}

void reportFailure(std::string_view message) {
  // The flag is set before printing, so failureReported is already true when the message appears.
  g_failed.store(true);
  printError(message);
}

void fileError(const std::filesystem::path& file, const std::error_code& reason) {
  // Uses the system's wording, such as "No such file or directory".
  fileError(file, reason.message());
}

void fileError(const std::filesystem::path& file, std::string_view reason) {
  // The name is escaped so a path holding a newline still yields a single error line.
  reportFailure(escapeName(file.native()) + ": " + std::string(reason));
}

bool failureReported() {
  return g_failed.load();
}

void fail(std::string_view message) {
  printError(message);
  // Unwinds out of the command, carrying the failure status to whoever catches ExitRequest.
  throw ExitRequest{kExitFailure};
}

void usageError(std::string_view message) {
  printUsageError(message);
  throw ExitRequest{kExitUsage};
}

CLI::Validator finiteNumber() {
  // With no bounds, this only rejects text that is not a finite number.
  return numberValidator(-std::numeric_limits<double>::max(), std::numeric_limits<double>::max(), "NUMBER");
}

CLI::Validator numberAtLeast(double min) {
  // Example: numberAtLeast(0) is described as "NUMBER >= 0" and turns "-1" into "'-1' must be at
  // least 0".
  return numberValidator(min, std::numeric_limits<double>::max(), "NUMBER >= " + boundText(min));
}

CLI::Validator numberBetween(double min, double max) {
  return numberValidator(min, max, "NUMBER in [" + boundText(min) + ", " + boundText(max) + "]");
}

CLI::Validator wholeNumberBetween(long double min, long double max) {
  return CLI::Validator(
      [min, max](std::string& text) -> std::string {
        long double value = 0;
        const bool negative = !text.empty() && text.front() == '-';
        // One sign character is skipped. Text that is only a sign, or has anything but digits
        // after it (like "1e3"), is not a whole number.
        const std::size_t start = (!text.empty() && (text.front() == '-' || text.front() == '+')) ? 1 : 0;
        if (start == text.size() || text.find_first_not_of("0123456789", start) != std::string::npos) {
          return "'" + text + "' is not a whole number";
        }
        // Digits beyond what long double holds exactly only matter for the range check.
        for (std::size_t i = start; i < text.size() && value <= max + 1; ++i) {
          value = value * 10 + (text[i] - '0');
        }
        // Example: "-5" with min 0 becomes -5, which fails the range check.
        if (negative) value = -value;
        return rangeMessage(text, value, min, max);
      },
      "INTEGER");
}

std::optional<std::string> readStandardInput() {
  std::string data;
  // Reads in 64 KiB chunks until end of file.
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n > 0) {
      data.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      fileError("-", std::error_code(errno, std::generic_category()));
      return std::nullopt;
    }
  }
}

std::error_code fileReadProblem(const std::filesystem::path& file) {
  // Opening read-only is the real test of readability. O_CLOEXEC keeps the descriptor out of any
  // child started meanwhile.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  struct stat st {};
  std::error_code problem;
  if (::fstat(fd, &st) != 0) {
    problem = {errno, std::generic_category()};
  } else if (S_ISDIR(st.st_mode)) {
    problem = std::make_error_code(std::errc::is_a_directory);
  }
  ::close(fd);
  // An empty error_code means the file can be read.
  return problem;
}

std::string escapeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    switch (c) {
      case '\\':
        // Backslashes are doubled, so an escaped name is unambiguous. Example: a, newline, b,
        // backslash, c becomes a\nb\\c.
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool needsEscape(std::string_view name) {
  // True for exactly the characters escapeName rewrites.
  return name.find_first_of("\\\n\r") != std::string_view::npos;
}

void checkOutput() {
  if (!std::cout.good()) {
    // errno is saved before fail can change it. A zero value becomes EIO, so the message never
    // reads "Success".
    const int error = errno;
    // Set before fail throws, so finishOutput stays silent later.
    g_outputFailed = true;
    fail(std::string("write error: ") + std::strerror(error != 0 ? error : EIO));
  }
}

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGHUP);
  // Blocking before the watcher thread is created means the thread inherits the mask, so
  // sigtimedwait can take the signals. The old mask is kept for restoring.
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
  thread_ = std::jthread([this](std::stop_token stop) {
    // The stop token is checked at least every 50 ms, which bounds how long the destructor waits.
    const timespec tick{0, 50'000'000};
    while (!stop.stop_requested()) {
      const int signal = sigtimedwait(&signals_, nullptr, &tick);
      // sigtimedwait returns -1 on timeout. The callback runs on this thread, not inside a signal
      // handler.
      if (signal > 0) onSignal_(signal);
    }
  });
}

TerminationSignals::~TerminationSignals() {
  thread_.request_stop();
  thread_.join();
  // The mask is restored only after the watcher has joined, so no signal reaches the callback
  // after destruction begins.
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

namespace detail {

void setCommandName(std::string name) {
  g_commandName = std::move(name);
}

void printParseError(const CLI::ParseError& error) {
  std::string message = error.what();
  const std::string name = error.get_name();
  // Example: "Could not convert: --x = abc" becomes "--x: 'abc' is not a valid value".
  if (name == "ConversionError") {
    // "Could not convert: NAME = VALUE"
    const auto colon = message.find(": ");
    const auto equals = message.find(" = ");
    if (colon != std::string::npos && equals != std::string::npos && equals > colon) {
      message = message.substr(colon + 2, equals - colon - 2) + ": '" + message.substr(equals + 3) +
                "' is not a valid value";
    }
  } else if (message.rfind("The following argument", 0) == 0) {
    // "The following argument(s) was/were not expected: A B"
    const auto colon = message.find(": ");
    // Example: "The following argument was not expected: no-such-command" becomes "unexpected
    // argument: no-such-command".
    if (colon != std::string::npos) message = "unexpected argument: " + message.substr(colon + 2);
  } else if (name == "ArgumentMismatch" && message.find(" missing") != std::string::npos) {
    // "NAME: 1 required TYPE missing"
    message = message.substr(0, message.find(": ")) + ": a value is missing";
  } else if (name == "ArgumentMismatch" && message.find("At Most 1 ") != std::string::npos) {
    // "NAME: At Most 1 required but received N"
    message = message.substr(0, message.find(": ")) + ": may be given only once";
  }
  // Messages matching no pattern are printed unchanged, still with the help hint.
  printUsageError(message);
}

bool finishOutput() {
  // checkOutput has already printed the write error, so it is not printed twice.
  if (g_outputFailed) return false;
  // Cleared so a stale errno from earlier work is not blamed for a flush failure.
  errno = 0;
  std::cout.flush();
  // Checks both the iostream and the stdio layers. fflush and ferror also catch errors from
  // earlier buffered writes, for example ENOSPC on /dev/full.
  const bool ok = std::cout.good() && std::fflush(stdout) == 0 && !std::ferror(stdout);
  if (!ok) {
    const int error = errno != 0 ? errno : EIO;
    printError(std::string("write error: ") + std::strerror(error));
  }
  return ok;
}

}  // namespace detail
}  // namespace ktvtool
