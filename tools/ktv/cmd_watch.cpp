// ktv watch: prints the new and changed files of a folder once they are stable, until interrupted.
//
//   ktv watch DIR [--interval S] [--recursive] [--hidden] [--if 'SUBJECT OPERATION TEXT']... [--any]
//                 [--ignore-existing]
//
// One line per stable new or changed file: its path. Once the first poll has run, the line
// "ktv watch: watching DIR" goes to standard error. The folder is polled every S seconds (2 by
// default) and a file is reported once its size and modification date have not changed for S
// seconds. SUBJECT is `name` (the name without its extension) or `ext`; OPERATION is one of
// contains, startsWith, endsWith, is, doesntContain, doesntStartWith, doesntEndWith, isNot; TEXT is
// the rest, compared ignoring letter case (`--if 'name startsWith img'`). Several --if must all hold,
// or one of them with --any. --ignore-existing reports only files that appear or change after the
// start. SIGINT, SIGTERM and SIGHUP end the watch with status 0; a DIR that is not a readable folder
// at the start ends it with status 1, a malformed --if with status 2.
#include "Command.hpp"

#include "ktvantor/files/FUList.hpp"
#include "ktvantor/files/KTWatchFolder.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/platform/RunLoop.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

namespace {

struct WatchOptions {
  std::string folder;
  double interval = 2.0;
  bool recursive = false;
  bool hidden = false;
  std::vector<std::string> conditions;
  bool any = false;
  bool ignoreExisting = false;
};

std::optional<ktv::Condition::Operation> operationNamed(const std::string& word) {
  using O = ktv::Condition::Operation;
  static const std::vector<std::pair<std::string, O>> names = {
      {"contains", O::contains},
      {"startsWith", O::startsWith},
      {"endsWith", O::endsWith},
      {"is", O::is_},
      {"is_", O::is_},
      {"doesntContain", O::doesntContain},
      {"doesntStartWith", O::doesntStartWith},
      {"doesntEndWith", O::doesntEndWith},
      {"isNot", O::isNot},
  };
  for (const auto& [name, operation] : names) {
    if (name == word) return operation;
  }
  return std::nullopt;
}

// "SUBJECT OPERATION TEXT" -> a condition; nullopt when malformed.
std::optional<ktv::Condition> parseCondition(const std::string& text) {
  std::istringstream in(text);
  std::string subjectWord;
  std::string operationWord;
  if (!(in >> subjectWord >> operationWord)) return std::nullopt;
  std::string rest;
  std::getline(in >> std::ws, rest);
  std::optional<ktv::Condition::Subject> subject;
  if (subjectWord == "name") subject = ktv::Condition::Subject::name;
  if (subjectWord == "ext") subject = ktv::Condition::Subject::ext;
  const auto operation = operationNamed(operationWord);
  if (!subject || !operation) return std::nullopt;
  return ktv::Condition(*subject, *operation, rest);
}

// Stops the main run loop when a termination signal arrives. The signals are blocked in the calling
// thread first, so the threads started afterwards inherit the block and only the waiter takes them.
class StopOnSignal {
 public:
  StopOnSignal() {
    sigemptyset(&signals_);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, kWake}) sigaddset(&signals_, signal);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    waiter_ = std::thread([this] {
      int signal = 0;
      sigwait(&signals_, &signal);
      if (signal != kWake) ktv::RunLoop::main().stop();
    });
  }
  // Wakes the waiter when no signal came.
  ~StopOnSignal() {
    pthread_kill(waiter_.native_handle(), kWake);
    waiter_.join();
  }
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

 private:
  static constexpr int kWake = SIGUSR1;  // sent by the destructor only
  sigset_t signals_{};
  std::thread waiter_;
};

void run(const WatchOptions& o) {
  StopOnSignal stopper;  // first, before the library starts threads of its own
  ktv::Conditions conditions;
  if (o.any) conditions.booleanOperator = ktv::Conditions::BooleanOperator::or_;
  for (const auto& text : o.conditions) {
    auto condition = parseCondition(text);
    if (!condition) {
      std::cerr << "ktv watch: --if '" << text << "': expected 'name|ext OPERATION TEXT'\n";
      throw CLI::RuntimeError(2);
    }
    conditions.conditionsList.push_back(std::move(*condition));
  }
  if (!ktv::FUList::list(o.folder, {})) {
    std::cerr << "ktv watch: " << o.folder << ": not a readable folder\n";
    throw CLI::RuntimeError(1);
  }
  ktv::setPrintSink([](std::string_view line) { std::cerr << line << '\n'; });

  ktv::KTWatchFolder watch({
      .url = ktv::URL(o.folder),
      .pollingInterval = o.interval,
      .searchInSubfolders = o.recursive,
      .searchInHiddenFolders = o.hidden,
      .conditions = std::move(conditions),
      .modificationDateInterval = o.interval,
      .ignoreFilesAtLaunch = o.ignoreExisting,
      .newFileCallback =
          [](const ktv::URL& url) {
            std::cout << url.string() << '\n';
            std::cout.flush();
          },
  });
  // The first poll has run: from here on new files are seen.
  std::cerr << "ktv watch: watching " << o.folder << std::endl;
  ktv::RunLoop::main().run();
}

void setUp(CLI::App& app) {
  auto options = std::make_shared<WatchOptions>();
  auto* command = app.add_subcommand(
      "watch", "Print new and changed files of a folder once they are stable, until interrupted");
  command->add_option("DIR", options->folder, "the folder to watch")->required();
  command
      ->add_option("--interval", options->interval,
                   "seconds between polls, and a file's quiet time (default 2)")
      ->check(CLI::PositiveNumber);
  command->add_flag("--recursive", options->recursive, "also watch the sub-folders");
  command->add_flag("--hidden", options->hidden, "include hidden files and folders");
  command->add_option("--if", options->conditions, "a name rule: 'name|ext OPERATION TEXT' (repeatable)")
      ->allow_extra_args(false);
  command->add_flag("--any", options->any, "one --if rule is enough (default: all must hold)");
  command->add_flag("--ignore-existing", options->ignoreExisting,
                    "do not report the files present at the start");
  command->callback([options] { run(*options); });
}

KTV_COMMAND("watch", setUp);

}  // namespace
