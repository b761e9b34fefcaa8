// `ktv run`: the built tool, run as a real process.
#include "ktvantor/process/KTShell.hpp"

#include "process/ProcessTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>

using ktv::KTShell;
using ktvtest::Pieces;

namespace {

const std::string kTool = KTV_TOOL_PATH;

std::int32_t runTool(std::vector<std::string> arguments, Pieces& pieces, std::optional<std::string> id = {}) {
  return KTShell::perform({.id = std::move(id),
                           .launchPath = kTool,
                           .arguments = std::move(arguments),
                           .outputCallback = pieces.callback()});
}

class KtvRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kTool.empty()) GTEST_SKIP() << "the ktv tool is not built (KTV_BUILD_TOOLS=OFF)";
  }
};

}  // namespace

TEST_F(KtvRun, StreamsTheOutputAndExitsWithTheExitCode) {
  Pieces pieces;
  EXPECT_EQ(runTool({"run", "--", "/bin/sh", "-c", "printf 'a\\n\\nb\\n'; echo err >&2; exit 3"}, pieces), 3);
  auto got = pieces.get();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "err"}));

  Pieces found;
  EXPECT_EQ(runTool({"run", "--", "printf", "found on PATH"}, found), 0);
  EXPECT_EQ(found.get(), std::vector<std::string>{"found on PATH"});
}

TEST_F(KtvRun, TimeoutAndLaunchFailure) {
  Pieces pieces;
  EXPECT_EQ(runTool({"run", "--timeout", "0.2", "--", "/bin/sleep", "5"}, pieces), 15);
  EXPECT_EQ(runTool({"run", "--", "/no/such/program"}, pieces), 255);
  EXPECT_NE(pieces.joined().find("ktv run: cannot launch /no/such/program"), std::string::npos);
}

TEST_F(KtvRun, TerminateRequestIsPassedOnToTheProgram) {
  Pieces pieces;
  auto run = std::async(std::launch::async, [&] {
    return runTool({"run", "--id", "inner", "--", "/bin/sh", "-c", "echo ready; exec sleep 5"}, pieces,
                   "ktv-tool");
  });
  ASSERT_TRUE(pieces.waitFor("ready"));
  KTShell::terminate("ktv-tool");
  EXPECT_EQ(run.get(), 15);  // the program ended by the request, ktv exiting with its status
}
