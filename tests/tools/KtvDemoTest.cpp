// `ktv demo`: the main job end to end on a small batch, with the real services it starts.
#include "support/RunTool.hpp"
#include "support/TestEnvironment.hpp"
#include "testing/ChildProcess.hpp"
#include "testing/TemporaryPostgres.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace {

// Counts only regular files directly inside the folder; subfolders are not counted or entered.
int countFiles(const std::filesystem::path& folder) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    count += entry.is_regular_file() ? 1 : 0;
  return count;
}

// Each expected string is searched anywhere in the output, so the order of the list does not
// matter. The second run reuses the same folder with 2 files and --chaos. The inbox then must hold
// exactly 2 files, so files from the first run of 3 do not remain.
TEST(KtvDemo, ProcessesEveryFileAndASecondRunStartsClean) {
  // Skips rather than fails when the tool's path is empty.
  if (ktvtest::toolPath().empty()) GTEST_SKIP() << "ktv was not built";
  ktvtest::TempDir dir;
  const auto first = ktvtest::runTool({"demo", "--files", "3", "--dir", dir.path().string()});
  ASSERT_EQ(first.exitCode, 0) << first.output;
  for (const char* expected :
       {"== 1. services: ", "object store: bucket ktv-demo-", "== 3. watch: 3 files", "clip-001.mov",
        "clip-003.mov   100%",
        "== 5. jobs: ", "== 6. table: ", "3 rows, 3 remote files and 3 objects listed back, 0 mismatches",
        "== 2. nodes: ", "job 3/3 (clip-003.mov, node ", "Remote Waiting", "== 7. share: ",
        "downloaded again and matched", "files:      3 of 3", "mismatches: 0", "result:     OK",
        "remote file manager zipping", "polling waits (written to stable)", "job round trips"}) {
    EXPECT_NE(first.output.find(expected), std::string::npos) << expected << "\n" << first.output;
  }
  EXPECT_EQ(first.output.find("skipped"), std::string::npos) << "every step runs\n" << first.output;
  // Every job was done once, by one of the two nodes.
  std::smatch jobs;
  // The two node counts must add up to 3, one job per file, so no job ran twice or went missing.
  ASSERT_TRUE(std::regex_search(first.output, jobs, std::regex("jobs: +node 1: (\\d+), node 2: (\\d+)")))
      << first.output;
  EXPECT_EQ(std::stoi(jobs[1]) + std::stoi(jobs[2]), 3) << first.output;
  // No service may report binding to all interfaces.
  EXPECT_EQ(first.output.find("listening on 0.0.0.0"), std::string::npos) << "loopback only";
  // python3-pyftpdlib is in scripts/setup.
  EXPECT_NE(first.output.find("FTP for the job files on 127.0.0.1:"), std::string::npos) << first.output;

  // A node killed mid-job: its job goes to the other node and every digest still matches.
  const auto second = ktvtest::runTool({"demo", "--files", "2", "--chaos", "--dir", dir.path().string()});
  ASSERT_EQ(second.exitCode, 0) << second.output;
  EXPECT_NE(second.output.find(" killed while it holds job "), std::string::npos) << second.output;
  EXPECT_NE(second.output.find("2 rows, 2 remote files and 2 objects listed back, 0 mismatches"),
            std::string::npos)
      << second.output;
  EXPECT_EQ(countFiles(dir / "inbox"), 2);
}

// Skips with the reason when a temporary PostgreSQL server cannot start; otherwise the demo gets
// its URI through --postgres.
TEST(KtvDemo, RunsWithTheTableServiceOnPostgres) {
  if (ktvtest::toolPath().empty()) GTEST_SKIP() << "ktv was not built";
  std::string error;
  const auto postgres = ktvsvc::testing::TemporaryPostgres::start(error);
  if (!postgres) GTEST_SKIP() << "PostgreSQL is not available: " << error;
  ktvtest::TempDir dir;
  const auto result =
      ktvtest::runTool({"demo", "--files", "2", "--dir", dir.path().string(), "--postgres", postgres->uri()});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("table service on PostgreSQL"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("2 rows, 2 remote files and 2 objects listed back, 0 mismatches"),
            std::string::npos)
      << result.output;
}

// True when something accepts connections on 127.0.0.1:port.
bool listening(int port) {
  // Each probe opens a fresh socket and closes it whether or not the connect succeeded; only a
  // successful connect counts as listening.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Asks for 200 files so that the demo is still running when interrupted. It waits up to 60 seconds
// for the watch heading and reads the port from the output. The port must accept connections
// before SIGINT and refuse them afterwards.
TEST(KtvDemo, InterruptStopsTheServicesItStarted) {
  if (ktvtest::toolPath().empty()) GTEST_SKIP() << "ktv was not built";
  ktvtest::TempDir dir;
  auto demo = ktvsvc::testing::ChildProcess::start(ktvtest::toolPath(),
                                                   {"demo", "--files", "200", "--dir", dir.path().string()});
  ASSERT_TRUE(demo);
  const auto output = demo->waitForOutput("== 3. watch", std::chrono::seconds(60));
  ASSERT_TRUE(output) << demo->output();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(*output, match, std::regex("listening on 127.0.0.1:([0-9]+)"))) << *output;
  const int port = std::stoi(match[1]);
  EXPECT_TRUE(listening(port));
  EXPECT_EQ(demo->stop(SIGINT), 128 + SIGINT) << demo->output();
  EXPECT_FALSE(listening(port)) << "the services outlived the demo";
}

TEST(KtvDemo, RefusesBadOptions) {
  if (ktvtest::toolPath().empty()) GTEST_SKIP() << "ktv was not built";
  // The cases are zero files, a node count that is not a number and a URI that is not PostgreSQL;
  // each must end with exit code 2.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"demo", "--files", "0"},
                                                    {"demo", "--nodes", "x"},
                                                    {"demo", "--postgres", "mysql://h/db"}}) {
    const auto result = ktvtest::runTool(arguments);
    EXPECT_EQ(result.exitCode, 2) << arguments.back() << "\n" << result.output;
  }
}

}  // namespace
