// A throwaway PostgreSQL cluster for tests and benchmarks: initdb into a fresh folder below /tmp,
// the server started on 127.0.0.1 at a free port (trust authentication, no durability settings
// worth keeping), stopped by its PID and the folder removed when the object goes away. When this
// process runs as root, the cluster runs as the "postgres" user (or "nobody").
#pragma once

#include "testing/ChildProcess.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace ktvsvc::testing {

class TemporaryPostgres {
 public:
  // A running cluster, or nothing with `error` filled (PostgreSQL missing, start failed).
  static std::unique_ptr<TemporaryPostgres> start(std::string& error);
  ~TemporaryPostgres();
  TemporaryPostgres(const TemporaryPostgres&) = delete;
  TemporaryPostgres& operator=(const TemporaryPostgres&) = delete;

  // "postgresql://ktv@127.0.0.1:<port>/postgres"
  [[nodiscard]] std::string uri() const;
  // Stops the server (fast shutdown) and starts it again on the same port; false when it fails.
  bool restart(std::string& error);

 private:
  TemporaryPostgres() = default;
  bool launch(std::string& error);

  std::filesystem::path folder_;
  std::filesystem::path bin_;
  int port_ = 0;
  ChildOptions asUser_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace ktvsvc::testing
