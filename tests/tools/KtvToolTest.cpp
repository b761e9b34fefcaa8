// The conventions every `ktv` command follows, checked on the built tool as a process: exit
// statuses, which stream says what, messages in words, file arguments, names in output.
#include "support/RunTool.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

class KtvTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ktvtest::toolPath().empty()) GTEST_SKIP() << "ktv was not built";
  }
  // Always separates standard error from standard output, so each test can check which stream says
  // what.
  static ktvtest::ToolResult run(const std::vector<std::string>& arguments,
                                 ktvtest::ToolRunOptions options = {}) {
    options.separateError = true;
    return ktvtest::runTool(arguments, options);
  }
  ktvtest::TempDir dir_;
};

TEST_F(KtvTool, PrintsVersionAndHelp) {
  const auto version = run({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // rfind with position 0 only matches at the start, so the version line must begin with "ktv ".
  EXPECT_EQ(version.output.rfind("ktv ", 0), 0u) << version.output;

  const auto help = run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("Usage"), std::string::npos) << help.output;
}

TEST_F(KtvTool, UsageErrorsExitTwoWithAMessageInWords) {
  const struct {
    std::vector<std::string> arguments;
    // Compared with the first line only: a hint line starting "Try 'ktv" must follow it.
    std::string message;  // the first line on standard error
  } cases[] = {
      {{"no-such-command"}, "ktv: unexpected argument: no-such-command"},
      {{"hash", "--bogus", "x"}, "ktv hash: unexpected argument: --bogus"},
      {{"eta", "--start", "nan", "--fraction", "0.5"}, "ktv eta: --start: 'nan' is not a number"},
      {{"eta", "--start", "1", "--fraction", "-0.5"}, "ktv eta: --fraction: '-0.5' must be between 0 and 1"},
      {{"eta", "--start", "1"}, "ktv eta: --fraction is required"},
      {{"eta", "--start"}, "ktv eta: --start: a value is missing"},
      {{"eta", "--start", "1", "--start", "2", "--fraction", "1"},
       "ktv eta: --start: may be given only once"},
      {{"run"}, "ktv run: PROGRAM is required"},
      {{"hash", "--seed", "1e3", "x"}, "ktv hash: --seed: '1e3' is not a whole number"},
      {{"hash", "--seed", std::string(400, '9'), "x"},
       "ktv hash: --seed: '" + std::string(400, '9') + "' must be between 0 and 4294967295"},
      {{"hash", "--algo", "md5", "--small", "x"},
       "ktv hash: --small and --parallel apply to --algo murmur only"},
      {{"run", "--timeout", "nan", "--", "true"}, "ktv run: --timeout: 'nan' is not a number"},
      {{"run", "--timeout", "-1", "--", "true"}, "ktv run: --timeout: '-1' must be at least 0"},
  };
  // For every case: status 2, nothing on standard output, the exact first error line, then the
  // help hint.
  for (const auto& c : cases) {
    const auto result = run(c.arguments);
    EXPECT_EQ(result.exitCode, 2) << c.message;
    EXPECT_EQ(result.output, "") << c.message;
    // Everything up to the first newline. With no newline, find gives npos and the whole text is
    // compared.
    EXPECT_EQ(result.error.substr(0, result.error.find('\n')), c.message);
    EXPECT_NE(result.error.find("\nTry 'ktv"), std::string::npos) << result.error;
  }
}

TEST_F(KtvTool, AFailedWriteToStandardOutputIsReported) {
  // Every write to /dev/full fails with ENOSPC, so the error names that reason.
  const auto full = run({"size", "--bytes", "1"}, {.outputFile = "/dev/full"});
  EXPECT_EQ(full.exitCode, 1);
  EXPECT_EQ(full.error, "ktv size: write error: No space left on device\n");

  // A reader that goes away: far more output than a pipe holds, so the write fails for sure.
  const auto closed = ktvtest::runProgram(
      "/bin/sh",
      {"-c", "(\"$0\" size --bytes $(seq 1 20000); echo \"status $?\" >&2) | true", ktvtest::toolPath()});
  // The shell's captured output holds both the tool's message and the echoed status. Status 1 with
  // a message is expected, rather than death by SIGPIPE.
  EXPECT_EQ(closed.output, "ktv size: write error: Broken pipe\nstatus 1\n");
}

TEST_F(KtvTool, PerFileErrorsNameTheFileAndTheSystemsReason) {
  const auto good = (dir_ / "good").string();
  ktvtest::writeFile(good, "abc");
  // The link points to its own name, so resolving it fails with ELOOP.
  fs::create_symlink("loop", dir_ / "loop");
  const auto missing = (dir_ / "missing").string();
  const auto loop = (dir_ / "loop").string();
  // The temp folder passed as if it were a file gives "Is a directory".
  const auto folder = dir_.path().string();

  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"hash", missing, good}, "ktv hash: " + missing + ": No such file or directory\n"},
      {{"hash", "--algo", "sha1", folder, good}, "ktv hash: " + folder + ": Is a directory\n"},
      {{"hash", "--parallel", folder, good}, "ktv hash: " + folder + ": Is a directory\n"},
      {{"hash", "--small", missing, good}, "ktv hash: " + missing + ": No such file or directory\n"},
      {{"size", loop, good}, "ktv size: " + loop + ": Too many levels of symbolic links\n"},
  };
  // Each case fails on one argument: status 1, exactly one error line naming it, and the good file
  // still printed.
  for (const auto& c : cases) {
    const auto result = run(c.arguments);
    EXPECT_EQ(result.exitCode, 1) << c.error;
    EXPECT_EQ(result.error, c.error);
    // The other file is still processed.
    EXPECT_NE(result.output.find(good + "\n"), std::string::npos) << result.output;
  }
}

// Runs the tool with permission checks in force: as root, without the capabilities that bypass
// them (util-linux's setpriv drops them for the run).
ktvtest::ToolResult runWithPermissionChecks(const std::vector<std::string>& arguments) {
  // When not root, permission checks already apply, so the tool runs directly.
  if (::geteuid() != 0) return ktvtest::runTool(arguments, {.separateError = true});
  // As root, removing dac_override and dac_read_search from the bounding and inheritable sets
  // makes the mode-none file and folder really unreadable.
  std::vector<std::string> command = {"--bounding-set", "-dac_override,-dac_read_search", "--inh-caps",
                                      "-dac_override,-dac_read_search", ktvtest::toolPath()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return ktvtest::runProgram("/usr/bin/setpriv", command, {.separateError = true});
}

TEST_F(KtvTool, UnreadablePartsAreReportedWithTheSystemsReason) {
  ktvtest::writeFile(dir_ / "top" / "a", std::string(100, 'a'));
  ktvtest::writeFile(dir_ / "top" / "closed" / "b", std::string(50, 'b'));
  ktvtest::writeFile(dir_ / "secret", "abc");
  fs::permissions(dir_ / "top" / "closed", fs::perms::none);
  fs::permissions(dir_ / "secret", fs::perms::none);
  const auto size = runWithPermissionChecks({"size", (dir_ / "top").string()});
  const auto hash = runWithPermissionChecks({"hash", (dir_ / "secret").string()});
  // Restores access to the closed folder so its contents can be removed again.
  fs::permissions(dir_ / "top" / "closed", fs::perms::owner_all);

  // As du does: the part is named, the rest is still measured, the status says it failed.
  EXPECT_EQ(size.exitCode, 1);
  EXPECT_EQ(size.error, "ktv size: " + (dir_ / "top" / "closed").string() + ": Permission denied\n");
  // Only the 100 bytes of "a" are counted; the 50 bytes behind the closed folder are left out.
  EXPECT_EQ(size.output.substr(0, 4), "100\t") << size.output;
  EXPECT_EQ(hash.exitCode, 1);
  EXPECT_EQ(hash.error, "ktv hash: " + (dir_ / "secret").string() + ": Permission denied\n");
  // An unreadable file yields no hash line at all.
  EXPECT_EQ(hash.output, "");
}

TEST_F(KtvTool, DashIsStandardInputAndDashNamesFollowDoubleDash) {
  // "-" reads standard input and is printed as the name. The expected value is the MD5 of "abc".
  const auto fromInput = run({"hash", "--algo", "md5", "-"}, {.input = "abc"});
  EXPECT_EQ(fromInput.exitCode, 0) << fromInput.error;
  EXPECT_EQ(fromInput.output, "900150983cd24fb0d6963f7d28e17f72  -\n");
  EXPECT_EQ(run({"size", "-"}, {.input = std::string(1500, 'x')}).output.substr(0, 5), "1500\t");

  ktvtest::writeFile(dir_ / "-x", "abc");
  // The shell changes into the folder so "-x" is a relative name. After "--" it is taken as a
  // file, not an option. "sh" fills $0, so the folder and tool are $1 and $2.
  const auto dashName = ktvtest::runProgram("/bin/sh", {"-c", "cd \"$1\" && \"$2\" hash --algo md5 -- -x",
                                                        "sh", dir_.path().string(), ktvtest::toolPath()});
  EXPECT_EQ(dashName.exitCode, 0) << dashName.output;
  EXPECT_EQ(dashName.output, "900150983cd24fb0d6963f7d28e17f72  -x\n");
}

TEST_F(KtvTool, NamesWithLineBreaksStayOnOneLine) {
  // A name holding a newline and a backslash. In the escaped form each backslash is doubled and
  // the newline becomes backslash-n.
  const auto name = (dir_ / "a\nb\\c").string();
  const auto escaped = (dir_ / "a\\nb\\\\c").string();
  ktvtest::writeFile(name, "abc");
  const auto hash = run({"hash", "--algo", "md5", name});
  // As in md5sum output, a leading backslash marks a line whose name was escaped.
  EXPECT_EQ(hash.output, "\\900150983cd24fb0d6963f7d28e17f72  " + escaped + "\n");
  const auto size = run({"size", name});
  // The size line carries the escaped name with no leading marker.
  EXPECT_EQ(size.output, "3\t3 bytes\t3 B\t3b\t" + escaped + "\n");
}

}  // namespace
