// Shared fixture of the settings tests: each test gets its own preferences folder, so the
// standard store and the secret key file start fresh.
#pragma once

#include <ktvantor/platform/UserDefaults.hpp>

#include "support/PrintCapture.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace settingstest {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) oldConfig_ = old;
    ::setenv("XDG_CONFIG_HOME", (config_.path() / "config").c_str(), 1);
  }
  void TearDown() override {
    if (oldConfig_) {
      ::setenv("XDG_CONFIG_HOME", oldConfig_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  [[nodiscard]] static std::shared_ptr<ktv::UserDefaults> store() { return ktv::UserDefaults::standard(); }

 private:
  ktvtest::TempDir config_;
  std::optional<std::string> oldConfig_;
};

using ktvtest::PrintCapture;

}  // namespace settingstest
