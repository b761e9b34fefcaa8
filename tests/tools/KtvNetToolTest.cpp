/*
 * Runs the built ktv binary's get, download and ftp commands against local HTTP and FTP test
 * servers, then checks exit statuses, printed text and the files written. The fixture skips each
 * test when the tool was not built. One HTTP server is shared by all tests through a
 * function-local static, while each test gets its own temp dir. The FTP test configures the tool
 * only through KTV_VEXUP_* environment variables and unsets them all at the end.
 */
#include "support/FtpTestServer.hpp"
#include "support/HttpTestServer.hpp"
#include "support/RunTool.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class KtvNetTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ktvtest::toolPath().empty()) GTEST_SKIP() << "ktv was not built";
  }
  // The static local is created on first use and lives until the program exits, so every test
  // talks to the same server.
  static ktvtest::HttpTestServer& http() {
    static ktvtest::HttpTestServer server;
    return server;
  }
  ktvtest::TempDir dir;
};

TEST_F(KtvNetTool, GetPrintsTheBodyOrNamesTheUrlAndTheReason) {
  // Headers are given with and without a space after the colon. The checks expect both back as
  // lowercase "name: value".
  const auto ok = ktvtest::runTool({"get", http().url("/headers"), "-H", "X-One: 1", "-H", "X-Two:2"});
  EXPECT_EQ(ok.exitCode, 0) << ok.output;
  EXPECT_NE(ok.output.find("x-one: 1\n"), std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find("x-two: 2\n"), std::string::npos) << ok.output;

  const std::string missing = http().url("/status/404");
  const auto notFound = ktvtest::runTool({"get", missing});
  EXPECT_EQ(notFound.exitCode, 1);
  EXPECT_NE(notFound.output.find("ktv get: " + missing + ": HTTP status 404"), std::string::npos)
      << notFound.output;

  // Nothing listens on loopback port 1, so the connection fails. Only the URL prefix is checked,
  // because the reason text comes from the system.
  const auto refused = ktvtest::runTool({"get", "http://127.0.0.1:1/"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.output.find("ktv get: http://127.0.0.1:1/: "), std::string::npos) << refused.output;
}

TEST_F(KtvNetTool, DownloadPrintsStagesAndSucceedsOnlyWithTheWholeFile) {
  const auto ok = ktvtest::runTool({"download", http().url("/bytes/100000"), (dir / "f").string()});
  EXPECT_EQ(ok.exitCode, 0) << ok.output;
  EXPECT_EQ(ktvtest::readFile(dir / "f"), ktvtest::patternBytes(100000));
  EXPECT_NE(ok.output.find("Creating Local File...\n"), std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find("Done...\n"), std::string::npos) << ok.output;

  // The server drops this transfer part way. The file still holds the earlier complete download,
  // so a cut download leaves the existing file untouched.
  const auto cut = ktvtest::runTool({"download", http().url("/drop/100000"), (dir / "f").string()});
  EXPECT_EQ(cut.exitCode, 1);
  EXPECT_EQ(ktvtest::readFile(dir / "f"), ktvtest::patternBytes(100000));
}

TEST_F(KtvNetTool, FtpUsesTheConfiguredAccountAndCurlsExitCode) {
  ktvtest::FtpTestServer ftp;
  ::setenv("KTV_VEXUP_SERVER", ftp.hostAndPort().c_str(), 1);
  ::setenv("KTV_VEXUP_PATH", "/repo/", 1);
  ::setenv("KTV_VEXUP_USER", ftp.user().c_str(), 1);
  ::setenv("KTV_VEXUP_PASSWORD", ftp.password().c_str(), 1);
  ktvtest::writeFile(dir / "up.txt", "via ktv");

  // The remote name is relative to KTV_VEXUP_PATH: the file lands under repo/sub in the server
  // root.
  const auto put = ktvtest::runTool({"ftp", "put", (dir / "up.txt").string(), "sub/up.txt"});
  EXPECT_EQ(put.exitCode, 0) << put.output;
  EXPECT_EQ(put.output, "Uploaded.\n");
  EXPECT_EQ(ktvtest::readFile(ftp.root() / "repo/sub/up.txt"), "via ktv");

  const auto get = ktvtest::runTool({"ftp", "get", "sub/up.txt", (dir / "back.txt").string()});
  EXPECT_EQ(get.exitCode, 0) << get.output;
  EXPECT_EQ(ktvtest::readFile(dir / "back.txt"), "via ktv");

  EXPECT_EQ(ktvtest::runTool({"ftp", "rm", "sub/up.txt"}).exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(ftp.root() / "repo/sub/up.txt"));

  ::setenv("KTV_VEXUP_PASSWORD", "wrong", 1);
  ::setenv("KTV_VEXUP_RETRIES", "0", 1);
  const auto denied = ktvtest::runTool({"ftp", "put", (dir / "up.txt").string(), "x.txt"});
  // 67 is curl's exit code for a refused login. With retries set to 0, the first refusal ends the
  // run, and the tool passes that code on as its own status.
  EXPECT_EQ(denied.exitCode, 67) << denied.output;
  EXPECT_NE(denied.output.find("credenziali rifiutate (exit 67)"), std::string::npos) << denied.output;
  for (const char* name :
       {"KTV_VEXUP_SERVER", "KTV_VEXUP_PATH", "KTV_VEXUP_USER", "KTV_VEXUP_PASSWORD", "KTV_VEXUP_RETRIES"}) {
    ::unsetenv(name);
  }
}

}  // namespace
