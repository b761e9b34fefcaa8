/*
 * Turns command-line options and configuration into a ServiceHost with the table and message
 * services, plus the object service when it is configured, and runs it in the foreground.
 * makeServices checks the shared secret and the storage choice before it opens any store.
 * runServices blocks the stop signals, builds and binds the host, and prints its address and each
 * module's client settings. It then serves while a separate thread turns a signal into stop().
 */
#include "Services.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/platform/Folders.hpp"
#include "messages/MessageService.hpp"
#include "objects/ObjectService.hpp"
#include "table/TableService.hpp"

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <thread>

namespace ktvsvc {

namespace {

// The shared secret: 18 lower-case ASCII letters.
bool isSecretWord(std::string_view secret) {
  // Any other length is refused, as is any character outside 'a' to 'z', such as a digit, a
  // capital or a space.
  if (secret.size() != 18) return false;
  for (char c : secret) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

bool isPostgresUri(std::string_view db) {
  // Only the scheme is checked; the rest of the address is not inspected here.
  return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

}  // namespace

void addServicesOptions(CLI::App& app, ServicesOptions& options) {
  app.add_option("--bind", options.host.bind, "address to listen on (default 127.0.0.1)");
  app.add_option("--port", options.host.port, "port to listen on, 0 for any free port (default 8470)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--tls-cert", options.host.tlsCert, "PEM certificate: serve HTTPS (with --tls-key)")
      ->check(CLI::ExistingFile);
  app.add_option("--tls-key", options.host.tlsKey, "PEM private key of the certificate")
      ->check(CLI::ExistingFile);
  app.add_option("--body-limit", options.host.bodyLimit, "largest request body in bytes (default 64 MiB)")
      ->check(CLI::PositiveNumber);
  app.add_option("--threads", options.host.threads, "worker threads (default 32)")
      ->check(CLI::Range(1, 1024));
  // This flag can only switch the access log off; nothing here switches it back on.
  app.add_flag(
      "--no-access-log", [&options](std::int64_t) { options.host.accessLog = false; },
      "do not print a line per request");
  app.add_option("--data", options.data, "folder of the embedded SQLite database");
  app.add_option("--db", options.db,
                 "postgresql://user@host:port/database to store rows in PostgreSQL (passwords: PGPASSWORD or "
                 "~/.pgpass, never the command line)");
}

std::filesystem::path defaultDataFolder() {
  return ktv::folders::applicationSupport() / "Tarvo.Works Services";
}

std::unique_ptr<ServiceHost> makeServices(const ServicesOptions& options, std::string& error) {
  const auto secret = ktv::Config::get("gpdb.secret");
  if (!secret) {
    error = "no shared secret: set gpdb.secret (" + ktv::Config::environmentName("gpdb.secret") + " or " +
            ktv::Config::file().string() + ")";
    return nullptr;
  }
  if (!isSecretWord(*secret)) {
    error = "the shared secret gpdb.secret must be 18 lower-case letters";
    return nullptr;
  }
  // --db on the command line overrides the services.db setting. The clash with --data is checked
  // after that merge, so a configured services.db also conflicts with --data.
  const std::string db = options.db.empty() ? ktv::Config::get("services.db", "") : options.db;
  if (!db.empty() && !options.data.empty()) {
    error = "--data and --db exclude each other";
    return nullptr;
  }
  if (!db.empty() && !isPostgresUri(db)) {
    error = "--db takes a postgresql:// address";
    return nullptr;
  }
  try {
    const auto folder = options.data.empty() ? defaultDataFolder() : std::filesystem::path(options.data);
    // With SQLite each module gets its own file in the folder; with PostgreSQL every module opens
    // the same database address.
    auto open = [&](const char* file) {
      return db.empty() ? table::openSqlite(folder / file) : table::openPostgres(db);
    };
    auto host = std::make_unique<ServiceHost>(options.host);
    host->add(std::make_unique<table::TableService>(std::make_unique<table::TableStore>(open("gpdb.sqlite3")),
                                                    *secret));
    host->add(std::make_unique<messages::MessageService>(open("xmessages.sqlite3")));
    // The object store serves when its account is configured.
    std::string missing;
    // Without complete object-store settings the module is left out silently. If either account
    // key is set, though, the partial account stops startup with the reason that
    // settingsFromConfig wrote into missing.
    if (auto settings = objects::settingsFromConfig(options.host.tlsCert.has_value(), missing)) {
      host->add(
          std::make_unique<objects::ObjectService>(std::make_unique<objects::ObjectStore>(ktv::Config::get(
                                                       "objects.folder", (folder / "objects").string())),
                                                   std::move(*settings)));
    } else if (ktv::Config::get("b2.account-id") || ktv::Config::get("b2.application-key")) {
      error = missing;
      return nullptr;
    }
    return host;
  } catch (const table::StoreError& e) {
    error = e.what();
    return nullptr;
  } catch (const std::runtime_error& e) {
    error = e.what();
    return nullptr;
  }
}

int runServices(const ServicesOptions& options, std::string_view name) {
  // Signals are taken by one waiter thread; every thread started from here on blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // The mask is set in this thread before any other thread starts, so the workers and the waiter
  // inherit it. The signals are then delivered only through sigwait below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string error;
  auto host = makeServices(options, error);
  // Dropping the host on a failed bind lets both failures share one error message and exit status
  // 1.
  if (host && !host->bind(error)) host.reset();
  if (!host) {
    std::cerr << name << ": " << error << "\n";
    return 1;
  }
  std::cout << name << ": listening on " << host->url() << "\n";
  for (const auto& module : host->modules()) {
    std::cout << "  " << module->name() << ": " << module->storage() << "\n";
    for (const auto& line : module->clientSettings(options.host.bind, host->port(), host->tls())) {
      std::cout << "    " << line << "\n";
    }
  }
  std::cout.flush();

  // The waiter uses host by reference; it is joined before this function returns, so host outlives
  // it.
  std::thread waiter([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    host->stop();
  });
  const bool served = host->run();
  // Wakes the waiter when serving ended without a signal.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  std::cout << name << ": stopped\n";
  std::cout.flush();
  return served ? 0 : 1;
}

}  // namespace ktvsvc
