// ktv log: appends one line to a named day-by-day file log and prints the file's path.
//
//   ktv log [--name NAME] TEXT...
//
// The words of TEXT are joined with single spaces. NAME defaults to "KTCustomLog", the log the
// framework's protocol traces go to. The file is <documents>/KTLog/<NAME>/KTLog_<ddMMMyy>.log.
// Exit status 2 for a NAME that is not a single folder name, 1 when the file could not be written.
#include "Command.hpp"

#include "ktvantor/core/KTLog.hpp"

#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct LogOptions {
  std::string name = "KTCustomLog";
  std::vector<std::string> words;
};

void run(const LogOptions& o) {
  std::unique_ptr<ktv::KTLog> log;
  try {
    log = std::make_unique<ktv::KTLog>(o.name);
  } catch (const std::invalid_argument& e) {
    ktvtool::usageError(e.what());
  }
  std::string text;
  for (const auto& word : o.words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  log->log(text);
  const std::filesystem::path file = log->logFileUrl();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) ktvtool::fail("could not write " + file.string());
  std::cout << ktvtool::escapeName(file.native()) << "\n";
}

void setupLog(CLI::App& app) {
  auto options = std::make_shared<LogOptions>();
  auto* cmd = app.add_subcommand("log", "Append a line to a named file log and print the file's path");
  cmd->add_option("--name", options->name, "the log's name (default KTCustomLog)");
  cmd->add_option("TEXT", options->words, "the text of the line")->required();
  cmd->callback([options] { run(*options); });
}

}  // namespace

KTV_COMMAND("log", setupLog);
