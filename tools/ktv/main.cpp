// ktv: the framework's capabilities from the command line. The conventions every command follows
// (exit statuses, messages, output) are applied here and in Cli.cpp; see README.md.
#include "Command.hpp"

#include <algorithm>
#include <csignal>
#include <exception>
#include <iostream>

namespace ktvtool {
std::vector<CommandEntry>& commandRegistry() {
  static std::vector<CommandEntry> registry;
  return registry;
}
}  // namespace ktvtool

namespace {

int parseAndRun(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const ktvtool::ExitRequest& request) {
    return request.status;
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help, --version
  } catch (const CLI::RuntimeError& e) {
    return e.get_exit_code();
  } catch (const CLI::ParseError& e) {
    ktvtool::detail::printParseError(e);
    return ktvtool::kExitUsage;
  } catch (const std::exception& e) {
    ktvtool::printError(e.what());
    return ktvtool::kExitFailure;
  }
  if (app.get_subcommands().empty()) std::cout << app.help();
  return ktvtool::failureReported() ? ktvtool::kExitFailure : ktvtool::kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output pipe is reported as a write error rather than ending ktv silently.
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"ktv: command-line access to the KTVantor framework"};
  app.set_version_flag("--version", std::string("ktv ") + KTV_VERSION);
  app.require_subcommand(0, 1);

  auto& registry = ktvtool::commandRegistry();
  std::sort(registry.begin(), registry.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& entry : registry) {
    entry.setup(app);
    // Messages name the command from the moment its arguments are read.
    app.get_subcommand(entry.name)->preparse_callback([name = entry.name](std::size_t) {
      ktvtool::detail::setCommandName(name);
    });
  }

  int status = parseAndRun(app, argc, argv);
  if (!ktvtool::detail::finishOutput() && status == ktvtool::kExitSuccess) status = ktvtool::kExitFailure;
  return status;
}
