/*
 * Tests that a key's value comes from four layers, in this order: values set in code, then an
 * environment variable derived from the key, then the config file named by KTV_CONFIG_FILE or
 * found under XDG_CONFIG_HOME, then the caller's fallback. File edits and variable changes must
 * show up on the next call. The fixture points KTV_CONFIG_FILE at a fresh temp folder and clears
 * code overrides on both sides of each test, so tests do not depend on their order. Further cases
 * cover integer and flag parsing, private file writes, environment name mapping and concurrent
 * use.
 */
#include "ktvantor/core/Config.hpp"

#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Points the config file at a fresh folder and clears code overrides around each test.
class ConfigTest : public ::testing::Test {
 protected:
  // The variable is set before any Config call in the test, so the first lookup already resolves
  // against this folder's config file, even before that file exists.
  void SetUp() override {
    ::setenv("KTV_CONFIG_FILE", (dir_ / "config").c_str(), 1);
    // Overrides are process-wide static state, so a value set by an earlier test would otherwise
    // win over the file and the environment here.
    ktv::Config::clearOverrides();
  }
  // KTV_TEST_CFG_HOST is the environment name the first test sets, and it must not leak into later
  // tests in the same process.
  void TearDown() override {
    ::unsetenv("KTV_CONFIG_FILE");
    ::unsetenv("KTV_TEST_CFG_HOST");
    ktv::Config::clearOverrides();
  }
  ktvtest::TempDir dir_;
};

TEST_F(ConfigTest, CodeOverridesEnvironmentOverridesFileOverridesFallback) {
  // The content exercises the parser: a comment line, spaces around key and value that must be
  // trimmed to "file-host", and a line without '=' that must be skipped without failing the whole
  // read.
  ktvtest::writeFile(dir_ / "config", "# comment\n test.cfg.host =  file-host \nother=1\nbroken line\n");
  EXPECT_EQ(ktv::Config::get("test.cfg.host", "fallback"), "file-host");
  EXPECT_EQ(ktv::Config::get("test.cfg.missing", "fallback"), "fallback");
  ::setenv("KTV_TEST_CFG_HOST", "env-host", 1);
  // "test.cfg.host" maps to KTV_TEST_CFG_HOST, and that now wins over the file's value.
  EXPECT_EQ(ktv::Config::get("test.cfg.host"), "env-host");
  ktv::Config::set("test.cfg.host", "code-host");
  EXPECT_EQ(ktv::Config::get("test.cfg.host"), "code-host");
  // Setting nullopt removes the override instead of storing an empty value, so the lookup falls
  // back to the environment layer.
  ktv::Config::set("test.cfg.host", std::nullopt);
  EXPECT_EQ(ktv::Config::get("test.cfg.host"), "env-host");
}

TEST_F(ConfigTest, FileChangesAreSeenAtTheNextCall) {
  ktvtest::writeFile(dir_ / "config", "a.b = 1\n");
  EXPECT_EQ(ktv::Config::getInt("a.b", 0), 1);
  ktvtest::writeFile(dir_ / "config", "a.b = 22\n");  // a different size, so a different identity
  EXPECT_EQ(ktv::Config::getInt("a.b", 0), 22);
  fs::remove(dir_ / "config");
  // Once the file is gone, the key has no value at all, so no earlier read is served from a cache.
  EXPECT_FALSE(ktv::Config::get("a.b"));
}

TEST_F(ConfigTest, TheFileFollowsTheVariablesThatLocateIt) {
  // The variable is saved because the process environment outlives this test.
  const char* before = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = before != nullptr ? before : "";
  for (const char* folder : {"one", "two"}) {
    // Writes <folder>/ktvantor/config with a.b set to the folder name, so each lookup shows which
    // file was read.
    ktvtest::writeFile(dir_ / folder / "ktvantor" / "config", std::string("a.b = ") + folder + "\n");
  }
  ktvtest::writeFile(dir_ / "explicit", "a.b = explicit\n");
  ::unsetenv("KTV_CONFIG_FILE");
  // Returning to "one" at the end checks that the location is resolved on each call and not fixed
  // by the first lookup.
  for (const char* folder : {"one", "two", "one"}) {
    ::setenv("XDG_CONFIG_HOME", (dir_ / folder).c_str(), 1);
    EXPECT_EQ(ktv::Config::get("a.b", ""), folder);
  }
  ::setenv("KTV_CONFIG_FILE", (dir_ / "explicit").c_str(), 1);
  // The explicit file variable takes precedence over the XDG location.
  EXPECT_EQ(ktv::Config::get("a.b", ""), "explicit");
  if (before != nullptr) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

TEST_F(ConfigTest, NumbersAndFlags) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> number;
    bool flag;  // with fallback false
  };
  // The twenty-digit text overflows int64_t, so getInt yields nullopt instead of a wrapped number.
  // "1" is both a number and a true flag, while "yes", "ON" and "off" are flags only, matched in
  // any letter case.
  const Case cases[] = {{"42", 42, false},
                        {" -7 ", -7, false},
                        {"4x", std::nullopt, false},
                        {"99999999999999999999", std::nullopt, false},
                        {"yes", std::nullopt, true},
                        {"ON", std::nullopt, true},
                        {"1", 1, true},
                        {"off", std::nullopt, false}};
  for (const auto& c : cases) {
    ktv::Config::set("n.v", c.text);
    EXPECT_EQ(ktv::Config::getInt("n.v"), c.number) << c.text;
    EXPECT_EQ(ktv::Config::getBool("n.v", false), c.flag) << c.text;
  }
  ktv::Config::set("n.v", "maybe");
  // An unrecognised word yields the caller's fallback, shown here with a fallback of true.
  EXPECT_TRUE(ktv::Config::getBool("n.v", true));
}

TEST_F(ConfigTest, WriteFileIsPrivateAndReadBack) {
  std::string error;
  ASSERT_TRUE(ktv::Config::writeFile({{"ftp.password", "s3cret"}, {"ftp.user", "me"}}, &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "config").c_str(), &st), 0);
  // Only the permission bits are compared: read/write for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(ktv::Config::get("ftp.password"), "s3cret");
  // A value holding a newline cannot be kept on one key=value line, so the whole write is refused.
  EXPECT_FALSE(ktv::Config::writeFile({{"bad", "line\nfeed"}}, &error));
  EXPECT_EQ(ktv::Config::get("ftp.user"), "me");  // the failed write left the file alone
}

TEST_F(ConfigTest, EnvironmentNames) {
  // The mapping upper-cases the key, turns dots and hyphens into underscores and adds the KTV_
  // prefix.
  EXPECT_EQ(ktv::Config::environmentName("gpdb.host"), "KTV_GPDB_HOST");
  EXPECT_EQ(ktv::Config::environmentName("b2.account-id"), "KTV_B2_ACCOUNT_ID");
}

TEST_F(ConfigTest, ConcurrentReadersAndWriters) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread writes only its own key, so reading it back right after its own set must give
    // that value whatever the others do. The absent key makes every thread fall through all layers
    // at the same time.
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        ktv::Config::set("c.k" + std::to_string(t), std::to_string(i));
        EXPECT_EQ(ktv::Config::getInt("c.k" + std::to_string(t), -1), i);
        (void)ktv::Config::get("c.absent");
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
