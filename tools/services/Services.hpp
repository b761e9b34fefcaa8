// Running `ktv-services` (the executable and `ktv services`): the command-line options, the
// modules they configure, and a foreground run that stops cleanly on SIGINT or SIGTERM.
#pragma once

#include "ServiceHost.hpp"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

namespace ktvsvc {

struct ServicesOptions {
  HostOptions host;
  std::string data;  // folder of the embedded database; empty: the default below Application Support
  std::string db;    // "postgresql://..." selects PostgreSQL; empty: the "services.db" setting or SQLite
};

// Adds --bind, --port, --tls-cert, --tls-key, --body-limit, --threads, --no-access-log, --data and --db.
void addServicesOptions(CLI::App& app, ServicesOptions& options);

// The default folder of the embedded database: <Application Support>/Tarvo.Works Services.
[[nodiscard]] std::filesystem::path defaultDataFolder();

// A host with every module configured from the options and the configuration ("gpdb.secret").
// Nothing, with `error` filled, when a setting is missing or wrong or the storage cannot open.
[[nodiscard]] std::unique_ptr<ServiceHost> makeServices(const ServicesOptions& options, std::string& error);

// Binds, prints the address and the client settings, serves until SIGINT, SIGTERM or SIGHUP and
// returns the exit status (0 after a clean stop). Lines start with `name` and a colon; problems go
// to standard error.
int runServices(const ServicesOptions& options, std::string_view name = "ktv-services");

}  // namespace ktvsvc
