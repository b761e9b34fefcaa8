// `ktv run`: the built tool, run as a real process; its streams and exit statuses as a shell sees them.
#include "process/ProcessTestSupport.hpp"
#include "support/RunTool.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

namespace {

class KtvRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ktvtest::toolPath().empty()) GTEST_SKIP() << "the ktv tool is not built";
  }
  static ktvtest::ToolResult run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "run");
    return ktvtest::runTool(arguments, {.separateError = true});
  }
};

// Starts `ktv run` in the background on a program that ignores SIGTERM and records its pid;
// returns the tool's pid and the program's.
std::pair<pid_t, pid_t> startIgnoringProgram(const std::filesystem::path& pidFile) {
  const pid_t tool = ::fork();
  if (tool == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string script = "trap '' TERM; echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; sleep 30 & wait";
    ::execl(ktvtest::toolPath().c_str(), "ktv", "run", "--kill-after", "0.2", "--", "/bin/sh", "-c",
            script.c_str(), pidFile.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 250 && ktvtest::readFile(pidFile).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {tool, std::stoi("0" + ktvtest::readFile(pidFile))};
}

}  // namespace

TEST_F(KtvRun, OutputPassesThroughByteForByte) {
  // Latin-1 text, blank lines, a 200,000-byte line, no final line feed, standard error apart.
  const auto result = run({"--", "/bin/sh", "-c",
                           "printf 'caf\\351\\n\\n\\n'; head -c 200000 /dev/zero | tr '\\0' y; printf z; "
                           "printf 'warn\\n\\n' >&2; exit 3"});
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.output, "caf\351\n\n\n" + std::string(200000, 'y') + "z");
  EXPECT_EQ(result.error, "warn\n\n");
}

TEST_F(KtvRun, ExitStatusesAsTheShellsGiveThem) {
  ktvtest::TempDir dir;
  ktvtest::writeFile(dir / "plain", "not a program");
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string error;  // the start of standard error
  } cases[] = {
      {{"--", "sh", "-c", "printf '%s' \"$0\""}, 0, ""},  // found on PATH, argv[0] as typed
      {{"--", "/bin/sh", "-c", "kill -9 $$"}, 137, ""},
      {{"--", "no-such-program-here"}, 127, "ktv run: no-such-program-here: command not found\n"},
      {{"--", "/no/such/program"}, 127, "ktv run: /no/such/program: No such file or directory\n"},
      {{"--", (dir / "plain").string()}, 126, "ktv run: " + (dir / "plain").string() + ": cannot execute"},
      {{"--timeout", "0", "--", "/bin/sh", "-c", "sleep 0.2"}, 0, ""},  // 0: no limit
      {{"--timeout", "0.2", "--", "/bin/sleep", "5"},
       124,
       "ktv run: time limit of 0.2 s reached, /bin/sleep was ended\n"},
  };
  for (const auto& c : cases) {
    const auto result = run(c.arguments);
    EXPECT_EQ(result.exitCode, c.status) << c.arguments.back() << ": " << result.error;
    EXPECT_EQ(result.error.substr(0, c.error.size()), c.error);
    if (c.arguments[1] == "sh") {
      EXPECT_EQ(result.output, "sh");
    }
  }
}

TEST_F(KtvRun, TimeLimitEndsAProgramThatIgnoresTheRequest) {
  const auto start = std::chrono::steady_clock::now();
  const auto result =
      run({"--timeout", "0.2", "--kill-after", "0.2", "--", "/bin/sh", "-c", "trap '' TERM; sleep 5"});
  EXPECT_EQ(result.exitCode, 124);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 4.0);
}

TEST_F(KtvRun, SignalsArePassedOnAndNoChildOutlivesTheTool) {
  const struct {
    int signal;
    int toolStatus;  // 128 + n: the tool's exit status, or the signal that ended the tool
  } cases[] = {
      {SIGTERM, 128 + SIGKILL},  // passed on, ignored, then the kill after the grace
      {SIGKILL, 128 + SIGKILL},  // the tool cannot pass it on: the program dies with it anyway
  };
  for (const auto& c : cases) {
    ktvtest::TempDir dir;
    const auto [tool, program] = startIgnoringProgram(dir / "pid");
    ASSERT_GT(tool, 0);
    ASSERT_GT(program, 0);
    ::kill(tool, c.signal);
    int status = 0;
    ASSERT_EQ(::waitpid(tool, &status, 0), tool);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), c.toolStatus) << c.signal;
    EXPECT_TRUE(ktvtest::processEnds(program)) << c.signal;
  }
}
