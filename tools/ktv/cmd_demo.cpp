// ktv demo: the framework's main job end to end on this machine (see demo/DemoRun.hpp).
//
//   ktv demo [--dir D] [--postgres URL] [--files N] [--nodes K] [--chaos]
//
// Prints each step as it runs, one progress line per file, the summary table and where the time
// went. Exit status 0 only when every file was processed and every digest matched. SIGINT, SIGTERM
// and SIGHUP stop the run and every process it started.
#include "Command.hpp"

#include "demo/DemoRun.hpp"

#include <iostream>
#include <memory>

namespace {

void setupDemo(CLI::App& app) {
  auto options = std::make_shared<ktvtool::demo::DemoOptions>();
  auto* cmd = app.add_subcommand("demo", "Run the framework's main job end to end on this machine");
  cmd->add_option("--dir", options->dir, "working folder (default: a temporary folder removed at the end)");
  cmd->add_option("--postgres", options->postgres,
                  "postgresql://user@host:port/database: the table service on PostgreSQL");
  cmd->add_option("--files", options->files, "number of files written into the inbox (default 20)")
      ->check(ktvtool::wholeNumber<int>(1, 1000));
  cmd->add_option("--nodes", options->nodes, "number of job nodes (default 2)")
      ->check(ktvtool::wholeNumber<int>(1, 16));
  cmd->add_flag("--chaos", options->chaos, "kill the job node that holds a job picked at random, once");
  cmd->callback([options] {
    if (!options->postgres.empty() && !options->postgres.starts_with("postgresql://")) {
      ktvtool::usageError("--postgres takes a postgresql:// URL");
    }
    ktvtool::demo::DemoRun run(*options, std::cout);
    const ktvtool::TerminationSignals signals([&run](int signal) { run.interrupt(signal); });
    const int status = run.run();
    if (status != ktvtool::kExitSuccess) throw ktvtool::ExitRequest{status};
  });
}

}  // namespace

KTV_COMMAND("demo", setupDemo);
