/*
 * Keeps one Backend per storage kind in a process-wide map and starts it on first request. A
 * PostgreSQL cluster that started is kept even when the service fails, so a later call reuses it.
 */
#include "testing/Backends.hpp"

#include <map>

namespace ktvsvc::testing {

namespace {
std::map<std::string, Backend>& all() {
  static std::map<std::string, Backend> backends;
  return backends;
}
}  // namespace

Backend* backend(const std::string& kind, const std::filesystem::path& sqliteFolder,
                 const std::string& secret, std::string& error, bool& skip) {
  skip = false;
  // operator[] creates an empty entry for a new kind.
  auto& b = all()[kind];
  if (b.service) return &b;
  if (kind == "postgresql") {
    if (!b.postgres) b.postgres = TemporaryPostgres::start(error);
    if (!b.postgres) {
      skip = true;
      return nullptr;
    }
    b.arguments = {"--db", b.postgres->uri()};
  } else {
    b.arguments = {"--data", sqliteFolder.string()};
  }
  b.service = ServiceProcess::start(KTV_SERVICES_PATH, b.arguments, secret, error);
  return b.service ? &b : nullptr;
}

void stopBackends() {
  // Clearing destroys each Backend, whose service is declared after postgres and so is destroyed
  // first.
  all().clear();
}

}  // namespace ktvsvc::testing
