// The one-shot functions: shell, bash, shell2, shellC, shellC2.
#include "ktvantor/process/Process.hpp"

#include "process/ProcessTestSupport.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

namespace fs = std::filesystem;
using ktvtest::PrintCapture;
using ktvtest::secondsSince;

// The table covers several cases. A trailing line feed is dropped ("a\nb\n" becomes "a\nb") and
// text without one comes back unchanged. ignoreOut discards output, and standard error is not
// collected. A missing path and an empty path both give an empty string instead of stopping the
// test.
TEST(ProcessShell, ReturnsStandardOutputWithoutTheTrailingLineFeed) {
  struct Case {
    std::string path;
    std::vector<std::string> arguments;
    bool ignoreOut;
    std::string output;
  };
  const Case cases[] = {
      {"/bin/echo", {"hello"}, false, "hello"},
      {"/bin/printf", {"a\\nb\\n"}, false, "a\nb"},
      {"/bin/printf", {"no line feed"}, false, "no line feed"},
      {"/bin/echo", {"hello"}, true, ""},
      {"/bin/sh", {"-c", "echo out; echo err >&2"}, false, "out"},  // standard error is not collected
      {"/no/such/program", {}, false, ""},
      {"", {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ktv::shell(c.path, c.arguments, c.ignoreOut), c.output);
  }
}

// The background sleep inherits the output pipe and holds it open for six seconds after the shell
// has exited. A return in under three seconds shows that shell does not wait for the pipe to
// close.
TEST(ProcessShell, GrandchildHoldingThePipeDoesNotHoldTheCaller) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ktv::shell("/bin/sh", {"-c", "sleep 6 & echo x"}), "x");
  EXPECT_LT(secondsSince(start), 3.0);
}

TEST(ProcessBash, PrintsTheCallAndRunsTheProgramFound) {
  PrintCapture capture;
  // The program is given by bare name and found on the search path. The captured line shows each
  // argument in quotes, in order.
  EXPECT_EQ(ktv::bash("printf", {"%s-%s", "a", "b"}), "a-b");
  EXPECT_TRUE(ktvtest::contains(capture.lines(), "bash (printf, arguments: [\"%s-%s\", \"a\", \"b\"]"));
  // An unknown program name gives an empty string.
  EXPECT_EQ(ktv::bash("no-such-program-ktv"), "");
}

// Each text holds shell syntax (";", "$()", backticks) that would create the marker if a shell
// read it. The text must instead be taken as a program name and arguments, so the lookup fails and
// the marker never appears.
TEST(ProcessBash, CommandTextIsNeverRunAsShellCode) {
  ktvtest::TempDir dir;
  const std::string marker = (dir / "injected").string();
  PrintCapture capture;
  for (const std::string& text :
       {"ls; touch " + marker, "$(touch " + marker + ")", "`touch " + marker + "`"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ktv::bash(text), "");
    // An empty running callback is passed. A launch that fails reports -1.
    EXPECT_EQ(ktv::shellC(text, ktv::ShellRunningCallback{}), -1);
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST(ProcessShell2, PrintsALineBeforeAndAfter) {
  PrintCapture capture;
  // echo joins its arguments with one space. The capture must hold exactly two lines: one naming
  // the path and arguments, then a timing line. Only the start and end of the timing line are
  // fixed.
  EXPECT_EQ(ktv::shell2("/bin/echo", {"hi", "there"}), "hi there");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "SHELL2: /bin/echo hi there");
  EXPECT_TRUE(lines[1].starts_with("done [")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" secs]")) << lines[1];
}

// The running callback gets output in the pieces read, and the termination callback gets the exit
// code that is also returned. The 0.3 s sleeps keep the writes apart, so "a" and "b\n" arrive as
// separate pieces. shellC2 merges standard error into the stream; shellC drops it, so the third
// case yields no pieces and exit 0.
TEST(ProcessShellC, StreamsOutputAndReportsTheExit) {
  struct Case {
    const char* script;
    bool mergeErrors;
    std::vector<std::string> texts;
    std::int32_t code;
  };
  const Case cases[] = {
      {"printf a; sleep 0.3; printf 'b\\n'; exit 3", false, {"a", "b\n"}, 3},
      {"echo out; sleep 0.3; echo err >&2", true, {"out\n", "err\n"}, 0},
      {"echo err >&2", false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::vector<std::string> texts;  // the callbacks run one at a time
    std::vector<std::int32_t> ends;
    auto running = [&](const std::string& text) { texts.push_back(text); };
    auto termination = [&](std::int32_t code) { ends.push_back(code); };
    const auto code = c.mergeErrors ? ktv::shellC2("/bin/sh", {"-c", c.script}, running, termination)
                                    : ktv::shellC("/bin/sh", {"-c", c.script}, running, termination);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(texts, c.texts);
    // Exactly one entry: termination fires once per run.
    EXPECT_EQ(ends, std::vector<std::int32_t>{c.code});
  }
}

TEST(ProcessShellC, CommandLineFormAndLaunchFailure) {
  std::string text;
  // The single-string form splits the text into program and arguments. printf applies "x%s" to
  // "y", giving "xy" and exit 0.
  EXPECT_EQ(ktv::shellC("printf x%s y", [&](const std::string& t) { text += t; }), 0);
  EXPECT_EQ(text, "xy");

  std::vector<std::int32_t> ends;
  // A missing program and an empty command line each return -1 and also pass -1 to termination, so
  // ends collects two entries.
  EXPECT_EQ(ktv::shellC("/no/such/program", {}, {}, [&](std::int32_t code) { ends.push_back(code); }), -1);
  EXPECT_EQ(ktv::shellC("", ktv::ShellRunningCallback{}, [&](std::int32_t code) { ends.push_back(code); }),
            -1);
  EXPECT_EQ(ends, (std::vector<std::int32_t>{-1, -1}));
}

// A bare name found on the path gives a non-empty result, and an absolute executable path comes
// back unchanged. An unknown name, an empty name or a freshly written data file gives "".
TEST(ProcessSearchPath, FindsExecutablesOnly) {
  EXPECT_EQ(ktv::findOnSearchPath("sh").empty(), false);
  EXPECT_EQ(ktv::findOnSearchPath("/bin/sh"), "/bin/sh");
  EXPECT_EQ(ktv::findOnSearchPath("no-such-program-ktv"), "");
  EXPECT_EQ(ktv::findOnSearchPath(""), "");
  ktvtest::TempDir dir;
  ktvtest::writeFile(dir / "plain", "data");
  EXPECT_EQ(ktv::findOnSearchPath((dir / "plain").string()), "");
}

TEST(ProcessResolveCommand, TakesOnlyAnExecutablePathFromTheLoginShell) {
  // resolveCommand asks a login shell, which reads this profile from the test home. Each case
  // rewrites the profile.
  const fs::path profile = ktvtest::temporaryHome() / ".bash_profile";
  struct Case {
    const char* profile;
    const char* command;
    bool found;
  };
  // A greeting from the profile must not spoil the answer. A printed executable path must not
  // answer for an unknown command. A redefined which that prints a non-executable or a relative
  // path yields "". So only an absolute executable path is accepted.
  const Case cases[] = {
      {"echo 'Welcome back'\n", "sh", true},
      {"echo 'Welcome back'\n", "no-such-program-ktv", false},
      {"echo /bin/sh\n", "no-such-program-ktv", false},
      {"which() { echo /etc/passwd; }\n", "sh", false},  // not an executable: no answer
      {"which() { echo sh; }\n", "sh", false},           // not absolute: no answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    ktvtest::writeFile(profile, c.profile);
    const std::string path = ktv::resolveCommand(c.command);
    if (c.found) {
      EXPECT_EQ(fs::path(path).filename(), c.command);
      EXPECT_EQ(ktv::findOnSearchPath(path), path);  // an absolute path to an executable
    } else {
      EXPECT_EQ(path, "");
    }
  }
  // Removed so later tests that start a login shell do not pick up the last case's which function.
  fs::remove(profile);
}
