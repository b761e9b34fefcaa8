// ktv run: runs a program with its output passed through unchanged and exits with its status.
//
//   ktv run [--timeout S] [--kill-after S] [--id ID] -- PROGRAM ARGS...
//
// PROGRAM without a slash is looked up in PATH; the program sees PROGRAM as typed as its argv[0].
// It writes to ktv's own standard output and standard error, byte for byte. It leads a process
// group of its own: with --timeout (0 means no limit) the group is sent SIGTERM after S seconds,
// and SIGKILL when still running --kill-after seconds later (default 1); SIGINT, SIGTERM and SIGHUP
// sent to ktv are passed on to the group (SIGTERM and SIGHUP followed by SIGKILL after the same
// grace). When the program exits, what is left of its group is killed; when ktv itself dies, even
// by SIGKILL, the program is killed with it. As under timeout(1), the program is not in the
// terminal's foreground group: it is meant for programs that do not read the terminal.
//
// Exit status, as timeout(1) and the shells give it: 124 when the time limit was reached, 125 when
// ktv run itself failed, 126 when the program cannot be executed, 127 when it is not found, 128+n
// when it died of signal n, otherwise its own exit code.
#include "Command.hpp"

#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/process/KTShell.hpp"
#include "ktvantor/process/Process.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kExitTimedOut = 124;
constexpr int kExitRunFailed = 125;
constexpr int kExitCannotExecute = 126;
constexpr int kExitNotFound = 127;

struct RunOptions {
  double timeout = 0;
  double killAfter = 1;
  std::string id = "ktv-run";
  std::vector<std::string> command;
};

// The status for a program that could not be started, after saying why.
int launchFailure(const std::string& program, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      ktvtool::printError(program + ": " + std::strerror(error));
      return kExitNotFound;
    case EACCES:
    case EPERM:
    case ENOEXEC:
    case EISDIR:
    case ELOOP:
    case ETXTBSY:
      ktvtool::printError(program + ": cannot execute: " + std::strerror(error));
      return kExitCannotExecute;
    default:
      ktvtool::printError(program + ": cannot start: " + std::strerror(error));
      return kExitRunFailed;
  }
}

std::string secondsText(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

int run(const RunOptions& o) {
  const std::string& program = o.command.front();
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    path = ktv::findOnSearchPath(program);
    if (path.empty()) {
      ktvtool::printError(program + ": command not found");
      return kExitNotFound;
    }
  }
  // The framework's own diagnostics go to standard error, apart from the program's output.
  ktv::setPrintSink([](std::string_view line) { ktvtool::printError(line); });

  const ktvtool::TerminationSignals forwarder([&o](int signal) {
    if (!ktv::KTShell::sendSignal(o.id, signal) || signal == SIGINT) return;
    ktv::DispatchQueue::global().asyncAfter(o.killAfter,
                                            [id = o.id] { (void)ktv::KTShell::sendSignal(id, SIGKILL); });
  });
  const auto result = ktv::KTShell::performRaw({
      .id = o.id,
      .launchPath = path,
      .programName = program,
      .arguments = std::vector<std::string>(o.command.begin() + 1, o.command.end()),
      .timeLimit = o.timeout,
      .killAfter = o.killAfter,
  });
  using Ending = ktv::KTShell::RawResult::Ending;
  if (result.ending == Ending::notStarted) return launchFailure(program, result.code);
  if (result.timedOut) {
    ktvtool::printError("time limit of " + secondsText(o.timeout) + " s reached, " + program + " was ended");
    return kExitTimedOut;
  }
  return result.ending == Ending::signaled ? ktvtool::exitStatusForSignal(result.code) : result.code;
}

void setUp(CLI::App& app) {
  auto options = std::make_shared<RunOptions>();
  auto* command =
      app.add_subcommand("run", "Run a program, pass its output through unchanged and exit with its status");
  command
      ->add_option("--timeout", options->timeout,
                   "End the program after S seconds: SIGTERM, then SIGKILL (0, the default, means no limit)")
      ->check(ktvtool::numberAtLeast(0));
  command
      ->add_option("--kill-after", options->killAfter,
                   "Seconds between SIGTERM and SIGKILL when ending the program (default 1)")
      ->check(ktvtool::numberAtLeast(0));
  command->add_option("--id", options->id, "Name of the run inside ktv (default ktv-run)");
  command->add_option("PROGRAM", options->command, "the program and its arguments, after --")->required();
  command->callback([options] {
    const int status = run(*options);
    if (status != ktvtool::kExitSuccess) throw ktvtool::ExitRequest{status};
  });
}

}  // namespace

KTV_COMMAND("run", setUp);
