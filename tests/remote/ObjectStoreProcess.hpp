// The reference object store (`ktv-services` with an account) running for the tests of this area,
// with a small minimum part size and a config file through which tests inject faults.
#pragma once

#include "testing/ServiceProcess.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace ktvtest {

class ObjectStoreProcess {
 public:
  static constexpr const char* kAccountId = "0123456789ab";
  static constexpr const char* kKey = "K00test-application-key";
  static constexpr const char* kTableSecret = "abcdefghijklmnopqr";  // of the table service beside it
  static constexpr std::int64_t kMinimumPartSize = 1000;
  static constexpr std::int64_t kRecommendedPartSize = 4000;

  // The shared store of this test program, started at first use; a failed start fails the test.
  static ObjectStoreProcess& shared();

  [[nodiscard]] int port() const { return service_->port(); }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // Sets "objects.faults" in the store's config file ("" clears it); takes effect at its next call.
  void setFaults(const std::string& faults);
  // Clears the faults and points this process's object-store and table clients at the store.
  void configureClients();
  [[nodiscard]] std::string output() { return service_->output(); }

 private:
  ObjectStoreProcess() = default;
  std::unique_ptr<ktvsvc::testing::ServiceProcess> service_;
  std::filesystem::path configFile_;
};

}  // namespace ktvtest
