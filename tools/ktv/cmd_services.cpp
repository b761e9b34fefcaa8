// ktv services: runs the reference services (the GPDB table service) in the foreground.
//
//   ktv services [--bind ADDR] [--port N] [--tls-cert PEM --tls-key PEM] [--data DIR | --db URI]
//                [--body-limit BYTES] [--threads N] [--no-access-log]
//
// Prints the address and the settings a client needs, then one line per request, until SIGINT,
// SIGTERM or SIGHUP. The shared secret comes from the configuration (gpdb.secret) and is never printed.
#include "Command.hpp"

#include "Services.hpp"

#include <memory>

namespace {

void setupServices(CLI::App& app) {
  auto options = std::make_shared<ktvsvc::ServicesOptions>();
  auto* cmd =
      app.add_subcommand("services", "Run the reference services (GPDB table service) in the foreground");
  ktvsvc::addServicesOptions(*cmd, *options);
  cmd->callback([options] {
    const int status = ktvsvc::runServices(*options, ktvtool::messagePrefix());
    if (status != ktvtool::kExitSuccess) throw ktvtool::ExitRequest{status};
  });
}

}  // namespace

KTV_COMMAND("services", setupServices);
