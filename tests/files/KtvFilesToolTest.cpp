// The `ktv size` and `ktv volumes` subcommands, run as the built tool.
#include "support/RunTool.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

namespace {

class KtvFilesTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a built tool binary, each test in this fixture is skipped rather than failed.
    if (ktvtest::toolPath().empty()) GTEST_SKIP() << "ktv was not built";
  }
};

TEST_F(KtvFilesTool, SizePrintsTheThreeForms) {
  // With --bytes the arguments are sizes, not paths. Each output line gives the bytes, the long,
  // short and super-short forms, then the argument itself.
  const auto counts = ktvtest::runTool({"size", "--bytes", "1000", "1001", "999999999"});
  EXPECT_EQ(counts.exitCode, 0) << counts.output;
  EXPECT_EQ(counts.output,
            "1000\t1000 bytes\t1000 B\t1000b\t1000\n"
            "1001\t1.0 kbytes\t1.0 kB\t1k\t1001\n"
            "999999999\t1000.0 Mbytes\t1000 MB\t999M\t999999999\n");

  ktvtest::TempDir dir;
  ktvtest::writeFile(dir / "folder" / "a", std::string(1500, 'a'));
  ktvtest::writeFile(dir / "folder" / "sub" / "b", std::string(500, 'b'));
  const auto folder = ktvtest::runTool({"size", (dir / "folder").string()});
  EXPECT_EQ(folder.exitCode, 0) << folder.output;
  // A folder's size sums the files in its subfolders too: 1500 + 500 = 2000 bytes.
  EXPECT_EQ(folder.output, "2000\t2.0 kbytes\t2.0 kB\t2k\t" + (dir / "folder").string() + "\n");

  const auto missing =
      ktvtest::runTool({"size", (dir / "missing").string(), (dir / "folder" / "a").string()});
  // One missing path makes the exit code 1, but the readable file after it is still measured and
  // printed.
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.output.find(": No such file or directory\n"), std::string::npos) << missing.output;
  EXPECT_NE(missing.output.find("1500\t1.5 kbytes\t1.5 kB\t1k\t"), std::string::npos) << missing.output;
}

TEST_F(KtvFilesTool, VolumesListsTheRootVolume) {
  const auto result = ktvtest::runTool({"volumes"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  // rfind with position 0 finds the header only at the very start, so this checks that the output
  // begins with the header line.
  EXPECT_EQ(result.output.rfind("MOUNT\tNAME\tTYPE\tCAPACITY\tFREE\tUUID\tSSD\n", 0), 0u) << result.output;
  // Some line must start with the mount point "/" followed by a tab.
  EXPECT_NE(result.output.find("\n/\t"), std::string::npos) << result.output;
}

}  // namespace
