// `ktv b2` against the reference object store: a bucket, an upload in parts, the listing, a
// download and a deletion, and the failures reported with status 1.
#include "ObjectStoreProcess.hpp"
#include "support/RunTool.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace {

using ktvtest::ObjectStoreProcess;
using ktvtest::runTool;

// Runs the ktv tool as a child process, with the store's address and account passed through
// environment variables. The test is skipped when the tool binary is not built.
TEST(KtvB2, UploadsListsGetsAndRemoves) {
  if (ktvtest::toolPath().empty()) GTEST_SKIP() << "ktv not built";
  auto& store = ObjectStoreProcess::shared();
  // The last argument 1 overwrites values left by an earlier test in this process, and the child
  // inherits them.
  setenv("KTV_B2_API_URL", store.url().c_str(), 1);
  setenv("KTV_B2_ACCOUNT_ID", ObjectStoreProcess::kAccountId, 1);
  setenv("KTV_B2_APPLICATION_KEY", ObjectStoreProcess::kKey, 1);
  ktvtest::TempDir dir;

  auto authorized = runTool({"b2", "authorize"}, {.separateError = true});
  EXPECT_EQ(authorized.exitCode, 0) << authorized.error;
  EXPECT_NE(authorized.output.find("api\t" + store.url()), std::string::npos) << authorized.output;
  // The authorize output shows the API address but must not echo the application key.
  EXPECT_EQ(authorized.output.find(ObjectStoreProcess::kKey), std::string::npos);

  ASSERT_EQ(runTool({"b2", "mkbucket", "tool-bucket"}).exitCode, 0);
  EXPECT_NE(runTool({"b2", "buckets"}).output.find("\ttool-bucket\n"), std::string::npos);

  // Larger than one part: sent in parts, with the progress line on standard error.
  std::string data(10485760 + 4096, '\0');
  // The fixed seed 7 makes the bytes repeatable. The size is 10485760 + 4096, which is 4096 bytes
  // past 10 MiB.
  std::mt19937 random(7);
  for (auto& c : data) c = static_cast<char>(random());
  ktvtest::writeFile(dir / "big file.bin", data);
  auto uploaded = runTool({"b2", "upload", (dir / "big file.bin").string(), "--bucket", "tool-bucket"},
                          {.separateError = true});
  ASSERT_EQ(uploaded.exitCode, 0) << uploaded.error;
  // The progress line goes to standard error, which separateError keeps apart from the output
  // compared below.
  EXPECT_NE(uploaded.error.find("100.0%"), std::string::npos) << uploaded.error;

  auto listed = runTool({"b2", "ls", "tool-bucket"}, {.separateError = true});
  // The listing is the file name, a tab, then the upload's standard output word for word.
  EXPECT_EQ(listed.output, "big file.bin\t" + uploaded.output);

  ASSERT_EQ(
      runTool({"b2", "get", "big file.bin", (dir / "back.bin").string(), "--bucket", "tool-bucket"}).exitCode,
      0);
  EXPECT_EQ(ktvtest::readFile(dir / "back.bin"), data);

  EXPECT_EQ(runTool({"b2", "rm", "big file.bin", "--bucket", "tool-bucket"}).exitCode, 0);
  auto missing =
      runTool({"b2", "get", "big file.bin", (dir / "none.bin").string(), "--bucket", "tool-bucket"},
              {.separateError = true});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.error.find("ktv b2: cannot get big file.bin (status 404)"), std::string::npos)
      << missing.error;
  // The failed get leaves no file at the target path plus ".part".
  EXPECT_FALSE(std::filesystem::exists(dir / "none.bin.part"));
  // A missing --bucket argument exits with 2, while a remote operation that fails exits with 1.
  EXPECT_EQ(runTool({"b2", "upload", (dir / "back.bin").string()}).exitCode, 2) << "no bucket";
  EXPECT_EQ(runTool({"b2", "rm", "nothing", "--bucket", "no-such-bucket"}).exitCode, 1);
}

// remote add reports each stage on standard error in order and prints the new id before a tab.
// list shows the id, Synced, the name, the size 5000 and an http address. rm empties the list, a
// second rm exits with 1, and an unknown bucket makes add exit with 1.
TEST(KtvRemote, AddsListsAndRemovesWithTheStatusesAsTheyChange) {
  if (ktvtest::toolPath().empty()) GTEST_SKIP() << "ktv not built";
  auto& store = ObjectStoreProcess::shared();
  const std::pair<const char*, std::string> settings[] = {
      {"KTV_B2_API_URL", store.url()},
      {"KTV_B2_ACCOUNT_ID", ObjectStoreProcess::kAccountId},
      {"KTV_B2_APPLICATION_KEY", ObjectStoreProcess::kKey},
      {"KTV_GPDB_HOST", "127.0.0.1"},
      {"KTV_GPDB_PORT", std::to_string(store.port())},
      {"KTV_GPDB_SECRET", ObjectStoreProcess::kTableSecret},
      {"KTV_GPDB_NONSECURE", "true"},
      {"KTV_REMOTE_OWNER", "tool-owner"}};
  for (const auto& [name, value] : settings) setenv(name, value.c_str(), 1);
  ktvtest::TempDir dir;
  ASSERT_EQ(runTool({"b2", "mkbucket", "remote-tool"}).exitCode, 0);
  ktvtest::writeFile(dir / "song.wav", std::string(5000, 'a'));

  auto added = runTool({"remote", "add", (dir / "song.wav").string(), "--bucket", "remote-tool"},
                       {.separateError = true});
  ASSERT_EQ(added.exitCode, 0) << added.error;
  EXPECT_NE(added.error.find(
                "ktv remote: Hashing\nktv remote: Zipping\nktv remote: Uploading\nktv remote: Synced\n"),
            std::string::npos)
      << added.error;
  const auto id = added.output.substr(0, added.output.find('\t'));
  auto listed = runTool({"remote", "list"}, {.separateError = true});
  // The 26 characters after the id are the tab-separated "Synced", "song.wav", "5000" and "http":
  // 7 + 9 + 5 + 5.
  EXPECT_EQ(listed.output.substr(0, id.size() + 26), id + "\tSynced\tsong.wav\t5000\thttp") << listed.output;
  EXPECT_EQ(runTool({"remote", "rm", id}).exitCode, 0);
  EXPECT_EQ(runTool({"remote", "list"}, {.separateError = true}).output, "");
  EXPECT_EQ(runTool({"remote", "rm", id}).exitCode, 1);
  EXPECT_EQ(runTool({"remote", "add", (dir / "song.wav").string(), "--bucket", "no-such-bucket"}).exitCode,
            1);
}

}  // namespace
