/*
 * Starts the service as a child with the secret in its environment and port 0, then learns the
 * real port by reading the child's collected output. It waits for the port line, extracts the
 * number from the "listening on" URL and waits for the secret line; any failure kills the child
 * and puts its output into `error`.
 */
#include "testing/ServiceProcess.hpp"

#include <regex>

namespace ktvsvc::testing {

std::unique_ptr<ServiceProcess> ServiceProcess::start(const std::string& executable,
                                                      const std::vector<std::string>& arguments,
                                                      const std::string& secret, std::string& error,
                                                      const std::vector<std::string>& environment) {
  std::vector<std::string> all = arguments;
  // Port 0 lets the service bind any free port, so the real port can only be read from its output.
  all.insert(all.end(), {"--port", "0"});
  std::unique_ptr<ServiceProcess> service(new ServiceProcess());
  std::vector<std::string> variables{"KTV_GPDB_SECRET=" + secret};
  variables.insert(variables.end(), environment.begin(), environment.end());
  service->child_ = ChildProcess::start(executable, all, {.environment = variables});
  if (!service->child_) {
    error = "cannot start " + executable;
    return nullptr;
  }
  const auto output = service->child_->waitForOutput("gpdb.port = ", std::chrono::seconds(30));
  std::smatch match;
  static const std::regex kPort("listening on https?://[^ ]*:([0-9]+)");
  // The regex is searched only in the output captured up to the "gpdb.port = " line, so the
  // "listening on" line must have appeared by then.
  if (!output || !std::regex_search(*output, match, kPort) ||
      !service->child_->waitForOutput("gpdb.secret", std::chrono::seconds(5))) {
    service->child_->stop(SIGKILL);
    error = "ktv-services did not start: " + service->child_->output();
    return nullptr;
  }
  // Cannot throw, since the group matched at least one digit.
  service->port_ = std::stoi(match[1]);
  return service;
}

}  // namespace ktvsvc::testing
