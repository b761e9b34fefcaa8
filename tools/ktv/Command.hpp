// Registration of `ktv` subcommands. Each subcommand lives in its own file and registers a setup
// function with KTV_COMMAND; main() adds them all to the application in name order.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace ktvtool {

// Adds one subcommand (with its options and callback) to the application. A callback ends the
// program with a non-zero status by throwing CLI::RuntimeError(code).
using CommandSetup = std::function<void(CLI::App&)>;

struct CommandEntry {
  std::string name;
  CommandSetup setup;
};

std::vector<CommandEntry>& commandRegistry();

struct CommandRegistrar {
  CommandRegistrar(std::string name, CommandSetup setup) {
    commandRegistry().push_back({std::move(name), std::move(setup)});
  }
};

}  // namespace ktvtool

#define KTV_COMMAND_CONCAT2(a, b) a##b
#define KTV_COMMAND_CONCAT(a, b) KTV_COMMAND_CONCAT2(a, b)
#define KTV_COMMAND(name, setup)                                                       \
  static const ::ktvtool::CommandRegistrar KTV_COMMAND_CONCAT(ktvCommand_, __LINE__) { \
    name, setup                                                                        \
  }
