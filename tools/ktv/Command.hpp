// Registration of `ktv` subcommands. Each subcommand lives in its own file and registers a setup
// function with KTV_COMMAND; main() adds them all to the application in name order. The shared
// conventions (errors, exit statuses, checked options, output) are in Cli.hpp.
#pragma once

#include "Cli.hpp"

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace ktvtool {

// Adds one subcommand, named as registered, with its options and callback to the application. The
// callback reports failures with the helpers of Cli.hpp; the exit status follows from them.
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
