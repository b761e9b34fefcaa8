// `ktv gpdb`: rows of the real table service from the command line.
#include "support/RunTool.hpp"
#include "support/TestEnvironment.hpp"
#include "testing/ServiceProcess.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace {

// Shared secret given both to the service process and to the tool through KTV_GPDB_SECRET. The
// call near the end shows that the tool fails when the two differ.
constexpr const char* kSecret = "poiuytrewqlkjhgfds";

TEST(KtvGpdb, InsertsSelectsUpdatesAndDeletesRows) {
  // Every test here runs the built binary, so the test is skipped rather than failed when no tool
  // exists.
  if (ktvtest::toolPath().empty()) GTEST_SKIP() << "ktv was not built";
  ktvtest::TempDir dir;
  std::string error;
  // start returns an empty pointer and fills error on failure. The data folder lives in a fresh
  // temp dir, so the table starts empty on every run.
  auto service = ktvsvc::testing::ServiceProcess::start(KTV_SERVICES_PATH, {"--data", dir.path().string()},
                                                        kSecret, error);
  ASSERT_TRUE(service) << error;
  ::setenv("KTV_GPDB_HOST", "127.0.0.1", 1);
  ::setenv("KTV_GPDB_PORT", std::to_string(service->port()).c_str(), 1);
  ::setenv("KTV_GPDB_SECRET", kSecret, 1);
  // Appended after each subcommand's own arguments, so every call addresses the same app, user,
  // master and table.
  const std::vector<std::string> scope{"--app", "A",       "--user", "U",     "--master",
                                       "M",     "--table", "T",      "--http"};
  // Takes the arguments by value so it can prepend "gpdb" and append the scope to its own copy.
  auto gpdb = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "gpdb");
    arguments.insert(arguments.end(), scope.begin(), scope.end());
    return ktvtest::runTool(arguments);
  };

  EXPECT_EQ(gpdb({"insert", "--id", "r1", "--set", "STR0=it's", "--set", "NUM0=5"}).exitCode, 0);
  EXPECT_EQ(gpdb({"update", "--id", "r1", "--set", "STR1=b"}).exitCode, 0);
  // NUM0 was set to 5, so the inclusive bound matches exactly one row.
  const auto selected = gpdb({"select", "--where", "NUM0>=5"});
  ASSERT_EQ(selected.exitCode, 0) << selected.output;
  const auto rows = nlohmann::json::parse(selected.output);
  ASSERT_EQ(rows.size(), 1u);
  // The apostrophe in the value checks that quoting survives the round trip through insert, update
  // and select.
  EXPECT_EQ(rows[0]["STR0"], "it's");
  EXPECT_EQ(rows[0]["STR1"], "b");
  EXPECT_EQ(nlohmann::json::parse(gpdb({"distinct", "--field", "STR0"}).output), nlohmann::json({"it's"}));

  // A condition carrying a quote and trailing "or 1=1 --" text is refused with status 1 and the
  // command's error prefix, rather than run.
  const auto refused = gpdb({"select", "--where", "ID='x' or 1=1 --"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.output.find("ktv gpdb: error: "), std::string::npos) << refused.output;
  // Status 2 marks a usage error, not a failed request.
  EXPECT_EQ(gpdb({"update", "--id", "r1"}).exitCode, 2) << "update needs --set";

  EXPECT_EQ(gpdb({"delete", "--id", "r1"}).exitCode, 0);
  // After the delete, an unconditioned select returns an empty JSON array, not an error.
  EXPECT_EQ(nlohmann::json::parse(gpdb({"select"}).output), nlohmann::json::array());

  ::setenv("KTV_GPDB_SECRET", "wrongwrongwrongwro", 1);
  // The bad secret keeps kSecret's length, so only its value differs.
  EXPECT_EQ(gpdb({"insert", "--set", "STR0=x"}).exitCode, 1);
  ::unsetenv("KTV_GPDB_SECRET");
  ::unsetenv("KTV_GPDB_PORT");
  ::unsetenv("KTV_GPDB_HOST");
}

}  // namespace
