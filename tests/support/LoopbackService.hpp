// `ktv-services` on 127.0.0.1 for the tests of its clients, and the gpdb.* settings that reach it
// (for this process through ktv::Config, for child processes as KTV_GPDB_* variables). Header only:
// included by the test programs that link the services' testing helpers.
#pragma once

#include "ktvantor/core/Config.hpp"
#include "support/TestEnvironment.hpp"
#include "testing/ServiceProcess.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ktvtest {

inline constexpr const char* kServiceSecret = "abcdefghijklmnopqr";

class LoopbackService {
 public:
  // Starts the service with its SQLite files in `folder` (a failure is a test failure).
  explicit LoopbackService(const std::filesystem::path& folder) {
    std::string error;
    process_ = ktvsvc::testing::ServiceProcess::start(KTV_SERVICES_PATH, {"--data", folder.string()},
                                                      kServiceSecret, error);
    EXPECT_TRUE(process_) << error;
  }
  [[nodiscard]] bool running() const { return process_ != nullptr; }
  [[nodiscard]] int port() const { return process_->port(); }
  // Points this process's GPDB clients at the service.
  void configure() const {
    ktv::Config::set("gpdb.host", "127.0.0.1");
    ktv::Config::set("gpdb.port", std::to_string(port()));
    ktv::Config::set("gpdb.secret", kServiceSecret);
    ktv::Config::set("gpdb.nonsecure", "true");
  }
  // The same settings for a child process.
  [[nodiscard]] std::vector<std::string> environment() const {
    return {"KTV_GPDB_HOST=127.0.0.1", "KTV_GPDB_PORT=" + std::to_string(port()),
            std::string("KTV_GPDB_SECRET=") + kServiceSecret, "KTV_GPDB_NONSECURE=true"};
  }

 private:
  std::unique_ptr<ktvsvc::testing::ServiceProcess> process_;
};

// A test suite sharing one service, started in the temporary home folder `Folder::name` and
// configured before every test.
template <class Folder>
class LoopbackServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = std::make_unique<LoopbackService>(temporaryHome() / Folder::name);
  }
  static void TearDownTestSuite() { service_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(service_->running());
    service_->configure();
  }
  static inline std::unique_ptr<LoopbackService> service_;
};

}  // namespace ktvtest
