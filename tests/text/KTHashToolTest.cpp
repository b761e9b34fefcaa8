// `ktv hash`, run as a real program.
#include "ktvantor/text/KTId.hpp"
#include "ktvantor/text/KTMurmurHash.hpp"
#include "support/RunTool.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

namespace {

using ktv::KTMurmurHash;

// Skips when the tool is not built; otherwise writes a 3-byte file and a 20006-byte file into a
// fresh temporary folder for each test.
class KtvHashTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ktvtest::toolPath().empty()) GTEST_SKIP() << "the ktv tool is not built";
    ktvtest::writeFile(abc_, "abc");
    ktvtest::writeFile(big_, std::string(10000, 'x') + "middle" + std::string(10000, 'y'));
  }
  // Declared before the two paths, so it is initialised first; the path members are built from it.
  ktvtest::TempDir dir_;
  const std::string abc_ = (dir_ / "abc.txt").string();
  const std::string big_ = (dir_ / "big.bin").string();
};

// Each output line is the digest, two spaces, the path and a newline; rows without --algo expect
// the library's Murmur hash with seed 0, so the tool has to match the library exactly.
TEST_F(KtvHashTool, PrintsOneLinePerFile) {
  const struct {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"--algo", "md5", abc_}, "900150983cd24fb0d6963f7d28e17f72  " + abc_ + "\n"},
      {{"--algo", "sha1", abc_}, "a9993e364706816aba3e25717850c26c9cd0d89d  " + abc_ + "\n"},
      {{"--algo", "sha256", abc_},
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  " + abc_ + "\n"},
      {{"--algo", "sha512", abc_}, *ktv::fileDigest(abc_, ktv::HashType::sha512) + "  " + abc_ + "\n"},
      {{abc_, big_},
       KTMurmurHash::hash(std::filesystem::path(abc_), 0) + "  " + abc_ + "\n" +
           KTMurmurHash::hash(std::filesystem::path(big_), 0) + "  " + big_ + "\n"},
      {{"--seed", "7", abc_}, KTMurmurHash::hash(std::filesystem::path(abc_), 7) + "  " + abc_ + "\n"},
      {{"--small", "--segment", "1000", big_}, *KTMurmurHash::smallHash(big_, 0, 1000) + "  " + big_ + "\n"},
      {{"--parallel", "--segment", "1000", big_},
       *KTMurmurHash::parallelHash(big_, 0, 1000).get() + "  " + big_ + "\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"hash"};
    // The tool is invoked as "ktv hash" followed by the row's arguments.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = ktvtest::runTool(args);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, c.expected);
  }
}

// A missing file makes the exit code 1 and prints an error line naming it, but the readable file
// given after it is still hashed.
TEST_F(KtvHashTool, ReportsUnreadableFilesAndBadOptions) {
  const std::string missing = (dir_ / "missing").string();
  for (const std::string algo : {"murmur", "md5"}) {
    const auto result = ktvtest::runTool({"hash", "--algo", algo, missing, abc_});
    EXPECT_EQ(result.exitCode, 1) << algo;
    EXPECT_NE(result.output.find("ktv hash: " + missing + ": "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("  " + abc_ + "\n"), std::string::npos)
        << "the readable file is still hashed";
  }
  // --small with md5 is a usage error with exit code 2, which differs from the 1 given for an
  // unreadable file.
  EXPECT_EQ(ktvtest::runTool({"hash", "--algo", "md5", "--small", abc_}).exitCode, 2);
  EXPECT_NE(ktvtest::runTool({"hash", "--small", "--parallel", abc_}).exitCode, 0);
  EXPECT_NE(ktvtest::runTool({"hash", "--algo", "crc32", abc_}).exitCode, 0);
  EXPECT_NE(ktvtest::runTool({"hash", "--segment", "0", "--small", abc_}).exitCode, 0);
  EXPECT_NE(ktvtest::runTool({"hash"}).exitCode, 0);
}

}  // namespace
