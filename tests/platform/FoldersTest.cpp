/*
 * Checks how ktv::folders resolves user folders from environment variables, from user-dirs.dirs
 * and from a fallback when HOME is unusable. It also checks how moveToTrash files items with their
 * records, and how the application identity is set and validated. Tests that change the
 * environment go through ScopedEnv, so variables return to their earlier values when a scope ends,
 * and each case works inside a fresh TempDir. The table test writes '@' where the scratch path
 * belongs, and expand() substitutes it in inputs and expected paths alike, so comparisons do not
 * depend on where the scratch folder lands.
 */
#include <ktvantor/platform/Folders.hpp>

#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace folders = ktv::folders;

namespace {

// Sets or unsets environment variables for one scope and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Restores each variable touched through set() to its value before the first set(): rewritten if
  // it existed, removed if it did not. Names are distinct map keys, so the restore order does not
  // matter.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first set() of a name records the original. A later set() of the same name must not
    // save the value the first one wrote, or the destructor would restore that instead.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  // Maps a variable name to its value before this scope touched it; nullopt means it was unset.
  std::map<std::string, std::optional<std::string>> saved_;
};

// One row of the table test: the variables to set (a nullopt value unsets the variable), an
// optional user-dirs.dirs body, the folder function under test and the path it must return.
struct FolderCase {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;  // "@" stands for the scratch folder
  std::optional<std::string> userDirs;                    // contents of user-dirs.dirs, if any
  // Folder function, such as folders::documents, called only after the environment and the file
  // are in place.
  fs::path (*resolve)();
  std::string expected;  // "@" stands for the scratch folder
};

// Replaces every '@' in s with the scratch path and copies other characters unchanged; with
// scratch "/tmp/s1", "@/home/Papers" becomes "/tmp/s1/home/Papers".
std::string expand(const std::string& s, const fs::path& scratch) {
  std::string out;
  for (char c : s) {
    if (c == '@') {
      out += scratch.string();
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

TEST(Folders, ResolvesFromEnvironmentAndUserDirs) {
  // The rows spell out the priorities. A set absolute variable wins, while an unset, empty or
  // relative one falls back to a default under HOME. For documents the XDG_DOCUMENTS_DIR variable
  // beats user-dirs.dirs, whose "$HOME/" prefix is read against HOME and whose relative entries
  // are ignored. The 'tmpdir unset' row expects a fixed /tmp, not a scratch path.
  const std::vector<FolderCase> cases = {
      {"data home set", {{"XDG_DATA_HOME", "@/data"}}, {}, folders::applicationSupport, "@/data"},
      {"data home unset", {{"XDG_DATA_HOME", {}}}, {}, folders::applicationSupport, "@/home/.local/share"},
      {"data home relative is ignored",
       {{"XDG_DATA_HOME", "rel/data"}},
       {},
       folders::applicationSupport,
       "@/home/.local/share"},
      {"data home empty is ignored",
       {{"XDG_DATA_HOME", ""}},
       {},
       folders::applicationSupport,
       "@/home/.local/share"},
      {"cache home set", {{"XDG_CACHE_HOME", "@/cache"}}, {}, folders::caches, "@/cache"},
      {"cache home unset", {{"XDG_CACHE_HOME", {}}}, {}, folders::caches, "@/home/.cache"},
      {"config home set", {{"XDG_CONFIG_HOME", "@/config"}}, {}, folders::preferences, "@/config"},
      {"config home unset", {{"XDG_CONFIG_HOME", {}}}, {}, folders::preferences, "@/home/.config"},
      {"tmpdir set", {{"TMPDIR", "@/tmp"}}, {}, folders::temporary, "@/tmp"},
      {"tmpdir unset", {{"TMPDIR", {}}}, {}, folders::temporary, "/tmp"},
      {"trash follows data home", {{"XDG_DATA_HOME", "@/data"}}, {}, folders::trash, "@/data/Trash"},
      {"trash files", {{"XDG_DATA_HOME", {}}}, {}, folders::trashFiles, "@/home/.local/share/Trash/files"},
      {"trash info", {{"XDG_DATA_HOME", "@/d"}}, {}, folders::trashInfo, "@/d/Trash/info"},
      {"documents from variable",
       {{"XDG_DOCUMENTS_DIR", "@/MyDocs"}},
       "XDG_DOCUMENTS_DIR=\"$HOME/Other\"\n",
       folders::documents,
       "@/MyDocs"},
      {"documents from user-dirs under home",
       {{"XDG_DOCUMENTS_DIR", {}}},
       "# written by "
       "xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n",
       folders::documents,
       "@/home/Papers"},
      {"documents from user-dirs absolute",
       {{"XDG_DOCUMENTS_DIR", {}}},
       "XDG_DOCUMENTS_DIR=\"@/abs docs\"\n",
       folders::documents,
       "@/abs docs"},
      {"documents user-dirs relative is ignored",
       {{"XDG_DOCUMENTS_DIR", {}}},
       "XDG_DOCUMENTS_DIR=\"relative\"\n",
       folders::documents,
       "@/home/Documents"},
      {"documents default", {{"XDG_DOCUMENTS_DIR", {}}}, {}, folders::documents, "@/home/Documents"},
      {"desktop from user-dirs",
       {{"XDG_DESKTOP_DIR", {}}},
       "XDG_DESKTOP_DIR=\"$HOME/Desk\"\n",
       folders::desktop,
       "@/home/Desk"},
      {"downloads default", {{"XDG_DOWNLOAD_DIR", {}}}, {}, folders::downloads, "@/home/Downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scratch folder for each row, so a user-dirs.dirs written for one row cannot leak into
    // the next.
    ktvtest::TempDir scratch;
    ScopedEnv env;
    // HOME and XDG_CONFIG_HOME point into the scratch folder before the row's own variables are
    // applied, so defaults resolve there and a row can still override or unset either one.
    env.set("HOME", (scratch.path() / "home").string());
    env.set("XDG_CONFIG_HOME", (scratch.path() / "home/.config").string());
    for (const auto& [name, value] : c.env) {
      env.set(name, value ? std::optional<std::string>(expand(*value, scratch.path())) : std::nullopt);
    }
    if (c.userDirs) {
      // Written at folders::preferences(), which already sees the scratch XDG_CONFIG_HOME set
      // above, so the file lands where the folder functions look for it.
      ktvtest::writeFile(folders::preferences() / "user-dirs.dirs", expand(*c.userDirs, scratch.path()));
    }
    // The expected path goes through expand() too; for 'trash files' with XDG_DATA_HOME unset it
    // becomes <scratch>/home/.local/share/Trash/files.
    EXPECT_EQ(c.resolve(), fs::path(expand(c.expected, scratch.path())));
  }
}

TEST(Folders, HomeWithoutVariableComesFromPasswordDatabase) {
  ScopedEnv env;
  // Unsetting HOME forces the fallback; only absoluteness is checked, because the real account's
  // folder is not known to the test.
  env.set("HOME", std::nullopt);
  const fs::path home = folders::home();
  EXPECT_TRUE(home.is_absolute());
  // A relative HOME must not be used: the result has to match the fallback found above.
  env.set("HOME", "relative/home");
  EXPECT_EQ(folders::home(), home);
}

TEST(Folders, MoveToTrashWritesRecordAndKeepsBothSameNamedItems) {
  ktvtest::TempDir scratch;
  ScopedEnv env;
  env.set("XDG_DATA_HOME", (scratch.path() / "data").string());
  const fs::path first = scratch.path() / "work" / "clip one.txt";
  const fs::path second = scratch.path() / "other" / "clip one.txt";
  ktvtest::writeFile(first, "first");
  ktvtest::writeFile(second, "second");

  // Both items are named "clip one.txt" but sit in different folders, so the second move must pick
  // another name inside the trash.
  const auto a = folders::moveToTrash(first);
  const auto b = folders::moveToTrash(second);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(*a, folders::trashFiles() / "clip one.txt");
  // The second item gets ".2" inserted before its extension, and its record is named after that
  // new name.
  EXPECT_EQ(*b, folders::trashFiles() / "clip one.2.txt");
  EXPECT_EQ(ktvtest::readFile(*a), "first");
  EXPECT_EQ(ktvtest::readFile(*b), "second");

  // The first item's record is named after its trashed file plus ".trashinfo".
  const std::string info = ktvtest::readFile(folders::trashInfo() / "clip one.txt.trashinfo");
  // rfind(..., 0) matches only at position 0, so the record must begin with the header followed
  // directly by the Path line.
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u) << info;
  // Path holds the original absolute location, with the space percent-encoded as %20.
  EXPECT_NE(info.find("Path=" + (scratch.path() / "work").string() + "/clip%20one.txt\n"), std::string::npos)
      << info;
  // Only the leading digits of the deletion date are checked, since the exact value depends on the
  // clock.
  EXPECT_NE(info.find("\nDeletionDate=20"), std::string::npos) << info;
  EXPECT_TRUE(fs::exists(folders::trashInfo() / "clip one.2.txt.trashinfo"));
  // The trash folder gets owner-only read, write and search permissions. perms::all masks off
  // other bits before the comparison.
  EXPECT_EQ(fs::status(folders::trash()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Folders, MoveToTrashMovesFoldersAndRejectsMissingItems) {
  ktvtest::TempDir scratch;
  ScopedEnv env;
  env.set("XDG_DATA_HOME", (scratch.path() / "data").string());
  ktvtest::writeFile(scratch.path() / "album" / "a.jpg", "jpg");
  // A trailing slash on a folder path must still give the folder's own name, "album", in the
  // trash, with its contents moved along.
  const auto moved = folders::moveToTrash(scratch.path() / "album/");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, folders::trashFiles() / "album");
  EXPECT_EQ(ktvtest::readFile(*moved / "a.jpg"), "jpg");

  std::string error;
  // On failure moveToTrash returns an empty result and, when given an error string, fills it with
  // a message naming the item.
  EXPECT_FALSE(folders::moveToTrash(scratch.path() / "nothing-here", &error));
  EXPECT_NE(error.find("nothing-here"), std::string::npos);
  // No record is left behind for an item that was not moved.
  EXPECT_FALSE(fs::exists(folders::trashInfo() / "nothing-here.trashinfo"));
}

// The identity is process-wide state; the test ends by clearing it, so later tests see the
// executable-name default again.
TEST(Folders, ApplicationIdentityDefaultsToExecutableAndValidatesNames) {
  EXPECT_EQ(folders::applicationIdentity(), folders::executablePath().filename().string());
  EXPECT_FALSE(folders::applicationIdentity().empty());
  // Each of these names is refused with invalid_argument; SCOPED_TRACE names the one that failed.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(folders::setApplicationIdentity(std::string(bad)), std::invalid_argument);
  }
  folders::setApplicationIdentity("works.tarvo.demo");
  EXPECT_EQ(folders::applicationIdentity(), "works.tarvo.demo");
  // nullopt clears the explicit identity and goes back to the executable's file name.
  folders::setApplicationIdentity(std::nullopt);
  EXPECT_EQ(folders::applicationIdentity(), folders::executablePath().filename().string());
}
