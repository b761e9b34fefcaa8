// The table service running on each storage for a test program: "sqlite" (a folder the caller
// names) or "postgresql" (a throwaway cluster). Started on first use, kept for the program's other
// tests, stopped by stopBackends() (or at exit).
#pragma once

#include "testing/ServiceProcess.hpp"
#include "testing/TemporaryPostgres.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ktvsvc::testing {

struct Backend {
  std::unique_ptr<TemporaryPostgres> postgres;
  std::unique_ptr<ServiceProcess> service;
  std::vector<std::string> arguments;  // the service's storage arguments, for a restart
};

// The running backend of that kind; nothing with `error` filled when it cannot start. `skip` is
// set when PostgreSQL is not available (the caller skips rather than fails).
Backend* backend(const std::string& kind, const std::filesystem::path& sqliteFolder,
                 const std::string& secret, std::string& error, bool& skip);
void stopBackends();

}  // namespace ktvsvc::testing
