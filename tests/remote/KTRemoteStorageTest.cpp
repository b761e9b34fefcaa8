// The versioned FTP folder over VexUp, against the test FTP server.
#include "support/FtpTestServer.hpp"
#include "support/TestEnvironment.hpp"

#include <ktvantor/core/Config.hpp>
#include <ktvantor/remote/KTRemoteStorage.hpp>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(KTRemoteStorageTest, UploadsDownloadsAndDeletesBelowTheVersionFolder) {
  // static keeps the server running after the test returns.
  static ktvtest::FtpTestServer server;
  ktvtest::TempDir dir;
  ktv::Config::set("vexup.server", server.hostAndPort());
  ktv::Config::set("vexup.path", "/repo/");
  ktv::Config::set("vexup.user", server.user());
  ktv::Config::set("vexup.password", server.password());
  ktv::Config::set("vexup.http-url", "http://127.0.0.1/repo/");
  // With retries at 0, the refused names fail at once. The value is set back to 3 at the end.
  ktv::VexUp::retries = 0;
  // Files go below path, version and folder: "/repo/" + "2.1/" + "presets/user/" + name, both on
  // the server and in the HTTP URL.
  ktv::KTRemoteStorage storage("2.1", "presets/user");
  const auto local = (dir / "a.json").string();
  ktvtest::writeFile(local, "{\"a\":1}");

  double last = -1;
  ASSERT_TRUE(storage.uploadFileSync(local, "a.json", [&](double p) { last = p; }));
  EXPECT_EQ(ktvtest::readFile(server.root() / "repo/2.1/presets/user/a.json"), "{\"a\":1}");
  // curl reports progress about once a second: a small, fast upload may report none.
  EXPECT_TRUE(last == -1 || (last >= 0 && last <= 100)) << last;
  EXPECT_TRUE(storage.asyncUploadFileResult(local, "b.json").get().success);
  EXPECT_TRUE(storage.asyncUploadFile(local, "c.json").get());
  EXPECT_EQ(storage.getRemoteHTTPUrl("a.json"), "http://127.0.0.1/repo/2.1/presets/user/a.json");

  const auto back = (dir / "back.json").string();
  ASSERT_TRUE(storage.downloadFileSync("b.json", back));
  EXPECT_EQ(ktvtest::readFile(back), "{\"a\":1}");
  ASSERT_TRUE(storage.delete_("c.json"));
  EXPECT_FALSE(fs::exists(server.root() / "repo/2.1/presets/user/c.json"));

  // Each entry point refuses a name that climbs out with "..", is empty, or carries a line feed.
  // No file appears one folder up.
  for (const auto* name : {"../escape.json", "", "d/../../x", "a\nDELE x"}) {
    EXPECT_FALSE(storage.uploadFileSync(local, name)) << name;
    EXPECT_FALSE(storage.asyncUploadFileResult(local, name).get().success) << name;
    EXPECT_EQ(storage.getRemoteHTTPUrl(name), "") << name;
  }
  EXPECT_FALSE(fs::exists(server.root() / "repo/2.1/presets/escape.json"));
  ktv::VexUp::retries = 3;
  ktv::Config::clearOverrides();
}

}  // namespace
