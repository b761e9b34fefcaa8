// ktv run: runs a program through KTShell, streaming its output, and exits with its exit code.
//
//   ktv run [--timeout S] [--id ID] -- PROGRAM ARGS...
//
// PROGRAM without a slash is looked up in PATH. Every output piece is written to standard output on
// a line of its own (a line cut by a read arrives as two pieces; standard error text keeps its own
// line feeds); the framework's diagnostics go to standard error. With --timeout the program is sent the
// terminate request after S seconds. SIGINT, SIGTERM and SIGHUP sent to ktv are passed on to the program as
// the terminate request of the run named ID. The exit status is the program's exit code, the number of the
// signal that ended it, or 255 when it could not be launched.
#include "Command.hpp"

#include "ktvantor/platform/Print.hpp"
#include "ktvantor/process/KTShell.hpp"
#include "ktvantor/process/Process.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

struct RunOptions {
  std::optional<double> timeout;
  std::string id = "ktv-run";
  std::vector<std::string> command;
};

// Passes termination signals sent to ktv on to the run, while it lives. The signals are blocked in
// the calling thread first, so the threads started afterwards (the run's) inherit the block and only
// this one takes them.
class SignalForwarder {
 public:
  explicit SignalForwarder(std::string id) : id_(std::move(id)) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this] {
      const timespec tick{0, 50'000'000};
      while (!stop_.load()) {
        if (sigtimedwait(&signals_, nullptr, &tick) > 0) ktv::KTShell::terminate(id_);
      }
    });
  }
  ~SignalForwarder() {
    stop_.store(true);
    thread_.join();
  }
  SignalForwarder(const SignalForwarder&) = delete;
  SignalForwarder& operator=(const SignalForwarder&) = delete;

 private:
  std::string id_;
  sigset_t signals_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Writes the text, with a line feed when it has none, in one piece.
void writeLine(std::FILE* stream, std::string text) {
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int run(const RunOptions& o) {
  const std::string& program = o.command.front();
  std::string path = ktv::findOnSearchPath(program);
  if (path.empty()) path = program;
  std::optional<ktv::KTShell::Timeout> timeout;
  if (o.timeout) timeout = ktv::KTShell::Timeout{.interval = *o.timeout};

  std::mutex outputMutex;
  // The framework's own diagnostics go to standard error, apart from the program's output.
  ktv::setPrintSink([](std::string_view line) { writeLine(stderr, std::string(line)); });
  SignalForwarder forwarder(o.id);
  const std::int32_t code = ktv::KTShell::perform({
      .id = o.id,
      .launchPath = path,
      .arguments = std::vector<std::string>(o.command.begin() + 1, o.command.end()),
      .outputCallback =
          [&](const std::string& text) {
            std::lock_guard lock(outputMutex);
            writeLine(stdout, text);
          },
      .timeout = timeout,
  });
  if (code == -1) writeLine(stderr, "ktv run: cannot launch " + program);
  return code;
}

void setUp(CLI::App& app) {
  auto options = std::make_shared<RunOptions>();
  auto* command = app.add_subcommand("run", "Run a program, stream its output and exit with its exit code");
  command->add_option("--timeout", options->timeout, "Send the program the terminate request after S seconds")
      ->check(ktvtool::numberAtLeast(0));
  command->add_option("--id", options->id, "Name of the run (signals to ktv end the run of that name)");
  command->add_option("command", options->command, "PROGRAM ARGS... (after --)")->required();
  command->callback([options] {
    const int code = run(*options);
    if (code != 0) throw ktvtool::ExitRequest{code};
  });
}

KTV_COMMAND("run", setUp);

}  // namespace
