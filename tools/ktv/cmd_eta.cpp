// ktv eta: the remaining time of work started SECONDS_AGO seconds ago with the fraction F done,
// as the short text ("1m 40s") and the conversational text ("About two minutes..."), one per line.
#include "Command.hpp"

#include "ktvantor/text/ETA.hpp"

#include <chrono>
#include <iostream>
#include <memory>

namespace {

struct EtaOptions {
  double start = 0;
  double fraction = 0;
};

void runEta(const EtaOptions& options) {
  // One "now" for the start and the estimate, so the elapsed time is exactly the one given.
  const ktv::Date now = std::chrono::system_clock::now();
  const ktv::Date startTime =
      now - std::chrono::duration_cast<ktv::Date::duration>(std::chrono::duration<double>(options.start));
  const std::int64_t seconds = ktv::ETA::secondsToGo(startTime, options.fraction, now);
  std::cout << ktv::ETA::shortText(seconds) << "\n" << ktv::DiscorsiveETA::getString(seconds) << "\n";
}

void setupEta(CLI::App& app) {
  auto options = std::make_shared<EtaOptions>();
  auto* cmd =
      app.add_subcommand("eta", "Print the remaining time of work from its start and completed fraction");
  cmd->add_option("--start", options->start, "Seconds since the work started")
      ->required()
      ->check(ktvtool::numberBetween(0, 1e9));
  cmd->add_option("--fraction", options->fraction, "Completed fraction, 0 to 1 (0 means unknown)")
      ->required()
      ->check(ktvtool::numberBetween(0, 1));
  cmd->callback([options] { runEta(*options); });
}

}  // namespace

KTV_COMMAND("eta", setupEta);
