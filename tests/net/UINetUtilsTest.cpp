/*
 * Exercises the FTP and file helpers of UINetUtils against a local FTP test server. Before each
 * test the fixture copies the server's address and credentials into Config, and it clears them
 * afterwards. The asynchronous helpers report through a callback, and waitFor turns each of them
 * into a blocking call so its result can be checked in line.
 */
#include "net/NetTestSupport.hpp"
#include "support/FtpTestServer.hpp"
#include "support/PrintCapture.hpp"
#include "support/TestEnvironment.hpp"

#include <ktvantor/core/Config.hpp>
#include <ktvantor/net/UINetUtils.hpp>
#include <ktvantor/remote/VexUp.hpp>

#include <gtest/gtest.h>

#include <future>

using ktv::UINetUtils;
namespace fs = std::filesystem;

namespace {

class UINetUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ktv::Config::set("ftp.server", ftp.hostAndPort());
    ktv::Config::set("ftp.user", ftp.user());
    ktv::Config::set("ftp.password", ftp.password());
  }
  void TearDown() override {
    for (const char* key : {"ftp.server", "ftp.user", "ftp.password"}) ktv::Config::set(key, std::nullopt);
  }
  template <class T, class F>
  static T waitFor(F start) {
    // The callback captures the promise by reference. That holds only because get blocks until the
    // helper has called back, and a second call back would make set_value throw.
    std::promise<T> done;
    start([&](T value) { done.set_value(std::move(value)); });
    return done.get_future().get();
  }
  ktvtest::FtpTestServer ftp;
  ktvtest::TempDir dir;
};

TEST_F(UINetUtilsTest, FoldersUploadsAndDownloadsOnTheConfiguredAccount) {
  // The space in "b c" checks that such paths reach the server intact, and all three missing
  // levels must be created.
  ASSERT_TRUE(UINetUtils::ftpCreateAllFolders("/a/b c/d"));
  EXPECT_TRUE(fs::is_directory(ftp.root() / "a/b c/d"));

  ktvtest::writeFile(dir / "doc.json", R"({"k": [1, 2]})");
  EXPECT_TRUE(
      waitFor<bool>([&](auto cb) { UINetUtils::ftpUpload(dir / "doc.json", "/a/b c/d/doc.json", cb); }));
  // The helper gets a local file and a remote path whose folders do not exist yet; the check below
  // expects both folders made and the file's text stored there.
  EXPECT_TRUE(
      waitFor<bool>([&](auto cb) { UINetUtils::ftpCreateFolder(dir / "doc.json", "/new/deep/x.json", cb); }));
  EXPECT_EQ(ktvtest::readFile(ftp.root() / "new/deep/x.json"), R"({"k": [1, 2]})");

  const auto bytes = UINetUtils::ftpDownloadToData("/a/b c/d/doc.json");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), R"({"k": [1, 2]})");
  const auto json = waitFor<std::optional<nlohmann::json>>(
      [&](auto cb) { UINetUtils::ftpDownloadJSONData("/a/b c/d/doc.json", cb); });
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["k"][1], 2);
}

TEST_F(UINetUtilsTest, FailuresPrintTheirLinesAndNeverTheCredentials) {
  ktvtest::PrintCapture capture;
  EXPECT_FALSE(UINetUtils::ftpDownloadSync("/missing.txt"));
  EXPECT_TRUE(capture.anyStartsWith("Error took place while downloading a file. Error description: "));
  // A path holding CR LF must not act as a second command line; the call is expected to fail.
  EXPECT_FALSE(UINetUtils::ftpDownloadSync("/evil\r\nDELE x"));

  ktv::Config::set("ftp.password", "wrong");
  ktvtest::writeFile(dir / "f", "x");
  EXPECT_FALSE(waitFor<bool>([&](auto cb) { UINetUtils::ftpUpload(dir / "f", "/f", cb); }));
  EXPECT_TRUE(capture.anyStartsWith("Could not open stream"));
  // Neither the configured password nor the wrong one may appear in any printed line, error text
  // included.
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find(ftp.password()), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
  }
}

TEST_F(UINetUtilsTest, FileHelpersAndHttpDownload) {
  const auto file = UINetUtils::saveDataToTempFile({'h', 'i'});
  EXPECT_EQ(file.filename(), "temp.ext");
  EXPECT_EQ(UINetUtils::fileToData(file), (ktv::Data{'h', 'i'}));
  // A missing file gives an empty result rather than empty data.
  EXPECT_FALSE(UINetUtils::fileToData(dir / "none"));
  const auto url = ktvtest::NetServers::get().http.url("/bytes/64");
  EXPECT_TRUE(waitFor<bool>([&](auto cb) { UINetUtils::downloadFileAsync(url, dir / "got", cb); }));
  EXPECT_EQ(ktvtest::readFile(dir / "got"), ktvtest::patternBytes(64));
}

}  // namespace
