// One-shot process functions: run a program and get its output, without a KTShell object.
//
// All of them block the calling thread until the program has exited. Standard output is read until
// end-of-file, or for at most 0.05 seconds after the exit when a grandchild keeps the pipe open.
// A program that cannot be launched gives an empty text (exit code -1 for the streaming forms).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ktv {

// Runs `launchPath` (which must exist) with standard output on a pipe and returns that output
// without its trailing line feed. Standard error stays the caller's. With `ignoreOut`, the output
// is discarded and the result is empty.
std::string shell(const std::string& launchPath, const std::vector<std::string>& arguments = {},
                  bool ignoreOut = false);

// Prints "bash (<command>, arguments: [...]", looks `command` up on the login shell's search path
// (the text is only ever a name to look up, never shell code), runs it with shell(), flushes the file
// systems with "/bin/sync" and returns the output. Empty when the program is not found.
std::string bash(const std::string& command, const std::vector<std::string>& arguments = {});

// shell() between a line "SHELL2: <launchPath> <arguments>" and a line "done [<seconds> secs]".
std::string shell2(const std::string& launchPath, const std::vector<std::string>& arguments = {});

using ShellRunningCallback = std::function<void(const std::string& text)>;
using ShellTerminationCallback = std::function<void(std::int32_t exitCode)>;

// Streams standard output to `runningCallback` as it arrives: one call per read (a character cut by
// a read is completed first; bytes that are not UTF-8 print "BAD DATA" and are dropped). Standard
// error stays the caller's. `terminationCallback` gets the exit code once the program has ended and
// its output has been delivered, on the caller's thread. Returns that exit code (-1 when the program
// could not be launched). Callbacks run on the run's output thread, one at a time.
std::int32_t shellC(const std::string& launchPath, const std::vector<std::string>& arguments,
                    const ShellRunningCallback& runningCallback,
                    const ShellTerminationCallback& terminationCallback = {});
// As shellC, with standard error merged into the same stream.
std::int32_t shellC2(const std::string& launchPath, const std::vector<std::string>& arguments,
                     const ShellRunningCallback& runningCallback,
                     const ShellTerminationCallback& terminationCallback = {});
// Splits the command line at spaces (KTShell::arguments(from:)), looks the first word up as bash()
// does and streams the run as shellC does. The line is never run as shell code.
std::int32_t shellC(const std::string& command, const ShellRunningCallback& runningCallback,
                    const ShellTerminationCallback& terminationCallback = {});

// The executable `command` names on the login shell's search path ("/bin/bash -l", `which`), or
// empty. The command reaches the shell as a positional parameter, never as part of its script.
// Only an absolute path to an executable file counts as the shell's answer: whatever the user's
// start-up files print is ignored. Callers that may also use this process's PATH add
// findOnSearchPath themselves.
[[nodiscard]] std::string resolveCommand(const std::string& command);

// The first executable file called `name` in the folders of this process's PATH (a `name` with a
// slash is checked as it is). Empty when there is none.
[[nodiscard]] std::string findOnSearchPath(std::string_view name);

}  // namespace ktv
