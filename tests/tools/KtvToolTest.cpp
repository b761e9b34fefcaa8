#include "support/RunTool.hpp"

#include <gtest/gtest.h>

namespace {

class KtvTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ktvtest::toolPath().empty()) GTEST_SKIP() << "ktv was not built";
  }
};

TEST_F(KtvTool, PrintsVersionAndHelp) {
  const auto version = ktvtest::runTool({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_NE(version.output.find("ktv "), std::string::npos) << version.output;

  const auto help = ktvtest::runTool({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("Usage"), std::string::npos) << help.output;
}

TEST_F(KtvTool, RejectsAnUnknownSubcommand) {
  const auto result = ktvtest::runTool({"no-such-command"});
  EXPECT_NE(result.exitCode, 0);
}

}  // namespace
