// Runs the built `ktv` tool in a child process and captures what it prints.
#pragma once

#include <string>
#include <vector>

namespace ktvtest {

struct ToolResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error, interleaved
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
[[nodiscard]] ToolResult runProgram(const std::string& path, const std::vector<std::string>& arguments);

// Runs the built tool.
[[nodiscard]] inline ToolResult runTool(const std::vector<std::string>& arguments) {
  return runProgram(toolPath(), arguments);
}

}  // namespace ktvtest
