// ktv ftp: transfers with the FTP repository through curl (VexUp).
//
//   ktv ftp put LOCAL REMOTE     upload, creating missing remote folders
//   ktv ftp get REMOTE LOCAL     download
//   ktv ftp rm REMOTE            delete
//
// REMOTE is relative to the repository folder. The account comes from ktv::Config only
// (KTV_VEXUP_SERVER, KTV_VEXUP_PATH, KTV_VEXUP_USER, KTV_VEXUP_PASSWORD or the config file), never
// from the command line; "vexup.retries" and "vexup.retryDelay" (seconds) replace curl's retry
// settings (3 and 5) when set. Prints the outcome's message; the exit status is curl's (255 when
// curl did not run).
#include "Command.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/remote/VexUp.hpp"

#include <iostream>
#include <memory>

namespace {

struct FtpOptions {
  std::string first;
  std::string second;
};

// The configured repository, with the configured retry settings applied.
std::shared_ptr<ktv::VexUp> repository() {
  if (const auto retries = ktv::Config::getInt("vexup.retries"))
    ktv::VexUp::retries = static_cast<int>(*retries);
  if (const auto delay = ktv::Config::getInt("vexup.retryDelay")) {
    ktv::VexUp::retryDelaySeconds = static_cast<int>(*delay);
  }
  return ktv::VexUp::setup();
}

void finish(const ktv::VexUpOutcome& outcome) {
  std::cout << outcome.message() << '\n' << std::flush;
  if (outcome.exitCode != 0) throw CLI::RuntimeError(outcome.exitCode < 0 ? 255 : outcome.exitCode);
}

void setupFtp(CLI::App& app) {
  auto* ftp = app.add_subcommand("ftp", "Upload, download or delete files on the FTP repository (VexUp)");
  ftp->require_subcommand(1);
  auto options = std::make_shared<FtpOptions>();

  auto* put = ftp->add_subcommand("put", "Upload LOCAL as REMOTE");
  put->add_option("LOCAL", options->first, "local file")->required();
  put->add_option("REMOTE", options->second, "remote name below the repository folder")->required();
  put->callback([options] { finish(repository()->uploadFileResult(options->first, options->second)); });

  auto* get = ftp->add_subcommand("get", "Download REMOTE to LOCAL");
  get->add_option("REMOTE", options->first, "remote name below the repository folder")->required();
  get->add_option("LOCAL", options->second, "local file")->required();
  get->callback([options] { finish(repository()->downloadFile(options->first, options->second)); });

  auto* rm = ftp->add_subcommand("rm", "Delete REMOTE");
  rm->add_option("REMOTE", options->first, "remote name below the repository folder")->required();
  rm->callback([options] { finish(repository()->deleteRemoteFile(options->first)); });
}

}  // namespace

KTV_COMMAND("ftp", setupFtp);
