// `ktv-services` run as a child process on 127.0.0.1 at a free port, for tests and benchmarks.
// The shared secret reaches it through the environment (KTV_GPDB_SECRET), never the command line.
#pragma once

#include "testing/ChildProcess.hpp"

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

namespace ktvsvc::testing {

class ServiceProcess {
 public:
  // Starts the executable with the arguments and "--port 0" and waits until it listens; nothing
  // with `error` filled (and the output) when it does not. `environment` ("NAME=value") adds
  // settings such as the object store's account.
  static std::unique_ptr<ServiceProcess> start(const std::string& executable,
                                               const std::vector<std::string>& arguments,
                                               const std::string& secret, std::string& error,
                                               const std::vector<std::string>& environment = {});

  [[nodiscard]] int port() const { return port_; }
  // Stops the service by its PID; its exit code.
  int stop(int signal = SIGTERM) { return child_->stop(signal); }
  [[nodiscard]] std::string output() { return child_->output(); }

 private:
  ServiceProcess() = default;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace ktvsvc::testing
