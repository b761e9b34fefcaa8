// Runs the built `ktv` tool in a child process and captures what it prints.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ktvtest {

struct ToolResult {
  int exitCode = -1;   // the exit status, or 128 + the signal that ended the program
  std::string output;  // standard output, and standard error too unless kept apart
  std::string error;   // standard error when kept apart
};

struct ToolRunOptions {
  std::string input{};                      // standard input
  bool separateError = false;               // keep standard error apart from `output`
  std::optional<std::string> outputFile{};  // standard output goes to this file (e.g. /dev/full)
};

// The path of the built tool; empty when the tools were not built (tests then skip).
// Inline so that the path defined for the including test executable is used.
[[nodiscard]] inline std::string toolPath() {
#ifdef KTV_TOOL_PATH
  return KTV_TOOL_PATH;
#else
  return {};
#endif
}

// Runs a program with the arguments (no shell involved) and waits for it.
[[nodiscard]] ToolResult runProgram(const std::string& path, const std::vector<std::string>& arguments,
                                    const ToolRunOptions& options = {});

// Runs the built tool.
[[nodiscard]] inline ToolResult runTool(const std::vector<std::string>& arguments,
                                        const ToolRunOptions& options = {}) {
  return runProgram(toolPath(), arguments, options);
}

}  // namespace ktvtest
