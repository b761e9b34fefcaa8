/*
 * Runs programs and either collects their standard output as a string or streams it, decoded as
 * UTF-8, to a callback that is followed by the termination status. resolveCommand turns a command
 * name into an absolute executable path by asking a login bash, and both bash and the command-line
 * shellC use it. flushFileSystems and callSafely, which the KTShell runs share, are defined here.
 */
#include "ktvantor/process/Process.hpp"

#include "ktvantor/platform/Print.hpp"
#include "ktvantor/process/KTShell.hpp"
#include "process/Commands.hpp"
#include "process/Spawn.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace ktv {
namespace {

using detail::ChildProcess;
using detail::OutputPump;
using detail::PipedChild;
using detail::SpawnRequest;
using detail::StreamTarget;

constexpr double kOutputGraceSeconds = 0.05;

// Runs the request with standard output going to `onStdout` (when set); returns the termination
// status, -1 when it could not be launched.
std::int32_t runPiped(SpawnRequest request, OutputPump::Handler onStdout) {
  // Standard error is not piped here and goes wherever the request sends it. A launch failure
  // returns -1 without waiting.
  PipedChild run(std::make_shared<ChildProcess>());
  if (run.start(std::move(request), std::move(onStdout), {}) != 0) return -1;
  const std::int32_t code = run.waitForExit();
  run.finishOutput(kOutputGraceSeconds);
  return code;
}

std::int32_t stream(SpawnRequest request, const ShellRunningCallback& runningCallback,
                    const ShellTerminationCallback& terminationCallback) {
  // Chunks are passed on whole, not split into lines. Empty text is skipped; that happens when a
  // read ends inside a multi-byte character and nothing complete is ready yet.
  auto onStdout = detail::utf8Handler(true, [&runningCallback](const std::string& text) {
    if (!text.empty() && runningCallback) runningCallback(text);
  });
  const std::int32_t code = runPiped(std::move(request), std::move(onStdout));
  // Also called with -1 when the launch failed.
  if (terminationCallback) terminationCallback(code);
  return code;
}

// ["a", "b"]
std::string describe(const std::vector<std::string>& arguments) {
  std::string text = "[";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + arguments[i] + "\"";
  }
  return text + "]";
}

}  // namespace

std::string resolveCommand(const std::string& command) {
  if (command.empty()) return {};
  // `which` gets the command as "$1": whatever the text holds, the shell never parses it. A login
  // shell's start-up (and logout) files may print anything, so the answer is the line after a
  // marker, and it counts only as an absolute path to an executable file.
  static constexpr std::string_view kMarker = "--ktv-resolved-command--";
  // "bash" becomes $0, the command becomes $1 and the marker becomes $2. printf puts the marker on
  // a line of its own, and `which` prints the path on the next line.
  const std::string output = shell("/bin/bash", {"-l", "-c", "printf '\\n%s\\n' \"$2\"; which -- \"$1\"",
                                                 "bash", command, std::string(kMarker)});
  // rfind takes the last marker, so output from start-up files before it is ignored. Example:
  // "...\n--ktv-resolved-command--\n/usr/bin/ls" with the final line feed trimmed by shell gives
  // begin just past the marker's second line feed, and the path "/usr/bin/ls" runs to the end.
  const auto marker = output.rfind("\n" + std::string(kMarker) + "\n");
  if (marker != std::string::npos) {
    const auto begin = marker + kMarker.size() + 2;
    const std::string path = output.substr(begin, output.find('\n', begin) - begin);
    // findOnSearchPath checks a path with a slash as it is.
    if (!path.empty() && path.front() == '/' && !findOnSearchPath(path).empty()) return path;
  }
  return {};
}

namespace detail {

void flushFileSystems() {
  ChildProcess sync;
  // If /bin/sync cannot be started, sync(2) is called directly instead.
  if (sync.spawn({.path = "/bin/sync"}) != 0) {
    ::sync();
    return;
  }
  (void)sync.waitForExit();
}

void callSafely(const std::function<void()>& callback, const char* what) noexcept {
  try {
    // An empty std::function throws std::bad_function_call here, which is printed like any other
    // exception.
    callback();
  } catch (const std::exception& e) {
    print(std::string(what) + " failed: " + e.what());
  } catch (...) {
    print(std::string(what) + " failed");
  }
}

}  // namespace detail

std::string shell(const std::string& launchPath, const std::vector<std::string>& arguments, bool ignoreOut) {
  std::error_code ec;
  // A missing path gives an empty string, which cannot be told apart from a program that printed
  // nothing. The exit status is discarded.
  if (launchPath.empty() || !std::filesystem::exists(launchPath, ec)) return {};
  SpawnRequest request{.path = launchPath, .arguments = arguments};
  std::string output;
  OutputPump::Handler onStdout;
  if (ignoreOut) {
    request.standardOutput = {StreamTarget::Kind::discard};
  } else {
    // Written by the output thread only; read once it has been joined.
    onStdout = [&output](std::string_view chunk, bool end) {
      if (!end) output.append(chunk);
    };
  }
  (void)runPiped(std::move(request), std::move(onStdout));
  // Removes one trailing line feed only: "a\n\n" becomes "a\n".
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

std::string bash(const std::string& command, const std::vector<std::string>& arguments) {
  print("bash (" + command + ", arguments: " + describe(arguments));
  const std::string path = resolveCommand(command);
  if (path.empty()) return {};
  std::string output = shell(path, arguments);
  detail::flushFileSystems();
  return output;
}

std::string shell2(const std::string& launchPath, const std::vector<std::string>& arguments) {
  std::string line = "SHELL2: " + launchPath;
  for (const auto& argument : arguments) line += " " + argument;
  print(line);
  const auto start = std::chrono::steady_clock::now();
  std::string output = shell(launchPath, arguments);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.3f", seconds);
  print(std::string("done [") + elapsed + " secs]");
  return output;
}

std::int32_t shellC(const std::string& launchPath, const std::vector<std::string>& arguments,
                    const ShellRunningCallback& runningCallback,
                    const ShellTerminationCallback& terminationCallback) {
  return stream({.path = launchPath, .arguments = arguments}, runningCallback, terminationCallback);
}

std::int32_t shellC2(const std::string& launchPath, const std::vector<std::string>& arguments,
                     const ShellRunningCallback& runningCallback,
                     const ShellTerminationCallback& terminationCallback) {
  // Standard output is sent to the pipe before standard error is duplicated onto it, so both
  // streams reach runningCallback through the same pipe.
  return stream(
      {.path = launchPath, .arguments = arguments, .standardError = {StreamTarget::Kind::sameAsStdout}},
      runningCallback, terminationCallback);
}

std::int32_t shellC(const std::string& command, const ShellRunningCallback& runningCallback,
                    const ShellTerminationCallback& terminationCallback) {
  auto words = KTShell::arguments(command);
  // front() is valid because arguments always returns at least one word. An empty first word
  // counts as unresolved.
  std::string path = words.front().empty() ? std::string() : resolveCommand(words.front());
  if (path.empty()) {
    if (terminationCallback) terminationCallback(-1);
    return -1;
  }
  words.erase(words.begin());
  return shellC(path, words, runningCallback, terminationCallback);
}

std::string findOnSearchPath(std::string_view name) {
  // A name containing a slash is checked as it is. Otherwise each PATH folder is tried, and an
  // empty entry stands for the current folder.
  return detail::searchExecutable(name);
}

}  // namespace ktv
