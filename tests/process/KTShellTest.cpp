/*
 * These tests run KTShell against /bin/sh scripts, /bin/sleep and small files in temporary
 * folders. They check how output is split and filtered, exit and signal codes, timeouts and
 * termination by id, and output from grandchildren. They also cover leaks of descriptors and
 * children, the asynchronous forms, command-line splitting and marker replacement, lookup through
 * bash and zsh, temporary scripts, and byte-exact raw runs. PrintCapture takes the log lines that
 * failing runs print, and some tests check them for "BAD DATA". ScopedEnv changes PATH or TMPDIR
 * for the whole process until the test ends.
 */
#include "ktvantor/process/KTShell.hpp"

#include "process/ProcessTestSupport.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using ktv::KTShell;
using ktvtest::Pieces;
using ktvtest::PrintCapture;
using ktvtest::secondsSince;
using Clock = std::chrono::steady_clock;

namespace {

// Returns perform's exit code, and each output piece goes to pieces.
std::int32_t runSh(const std::string& script, Pieces& pieces) {
  return KTShell::perform(
      {.launchPath = "/bin/sh", .arguments = {"-c", script}, .outputCallback = pieces.callback()});
}

std::size_t openDescriptors() {
  std::size_t count = 0;
  // The count includes the descriptor the iterator opens for the folder. That descriptor is there
  // on each call, so two counts still compare fairly.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::vector<std::string> scriptFilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  // With the error_code form, a missing folder yields an empty list and does not throw.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const auto name = entry.path().filename().string();
    // Only names with the "ktshell-" prefix count, so other files in a shared temp folder are
    // ignored.
    if (name.starts_with("ktshell-")) names.push_back(name);
  }
  return names;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv overwrites it. The 1 passed to setenv allows the
    // overwrite.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // If the variable had no value before, it is removed, not set to an empty string.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Copying is deleted so that only one object restores the variable.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object. The callers pass string
  // literals.
  const char* name_;
  // Empty when the variable was unset at construction.
  std::optional<std::string> old_;
};

}  // namespace

// ---- Output ----------------------------------------------------------------------------------

TEST(KTShellOutput, StandardOutputIsSplitAtLineFeedsAsItArrives) {
  struct Case {
    const char* script;
    std::vector<std::string> pieces;
  };
  // Empty lines are dropped, a last line with no line feed is still delivered, and output that is
  // only line feeds gives no pieces. The 0.3 s sleeps force the text into separate reads.
  const Case cases[] = {
      {"printf 'a\\n\\nb\\n'", {"a", "b"}},
      {"printf 'no line feed'", {"no line feed"}},
      {"printf '\\n\\n\\n'", {}},
      // A line cut by a read reaches the caller as two pieces, in order.
      {"printf hel; sleep 0.3; printf 'lo\\nworld\\n'", {"hel", "lo", "world"}},
      // A character cut by a read is completed, not reported as bad data.
      {"printf '\\303'; sleep 0.3; printf '\\251t\\n'", {"\xc3\xa9t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Pieces pieces;
    EXPECT_EQ(runSh(c.script, pieces), 0);
    EXPECT_EQ(pieces.get(), c.pieces);
  }
}

TEST(KTShellOutput, StandardErrorArrivesWhole) {
  struct Case {
    const char* script;
    std::vector<std::string> pieces;
  };
  // Unlike standard output, each error piece keeps its line feeds and its inner blank line.
  const Case cases[] = {
      {"echo oops >&2", {"oops\n"}},
      {"printf 'x\\n\\ny\\n' >&2", {"x\n\ny\n"}},
      {"echo >&2", {}},  // a lone line feed is dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Pieces pieces;
    EXPECT_EQ(runSh(c.script, pieces), 0);
    EXPECT_EQ(pieces.get(), c.pieces);
  }
}

TEST(KTShellOutput, LongOutputKeepsItsOrderAndLosesNothing) {
  Pieces pieces;
  // The numbers span many reads.
  ASSERT_EQ(runSh("seq 1 100000", pieces), 0);
  std::string expected;
  for (int i = 1; i <= 100000; ++i) expected += std::to_string(i);
  // Pieces are compared joined with nothing between them, so any lost or reordered piece changes
  // the string.
  EXPECT_EQ(pieces.joined(), expected);
  // No piece may still hold its line feed.
  for (const auto& piece : pieces.get()) EXPECT_EQ(piece.find('\n'), std::string::npos);
}

TEST(KTShellOutput, BytesThatAreNotUtf8AreDropped) {
  {
    PrintCapture capture;
    Pieces out;
    // The pauses put the bad byte in a read of its own. Only its line is lost, and the lines on
    // either side still arrive.
    EXPECT_EQ(runSh("printf 'ok\\n'; sleep 0.2; printf '\\377\\n'; sleep 0.2; printf 'after\\n'", out), 0);
    EXPECT_EQ(out.get(), (std::vector<std::string>{"ok", "after"}));
    EXPECT_TRUE(ktvtest::contains(capture.lines(), "BAD DATA"));
  }
  {
    PrintCapture capture;
    Pieces err;
    // On standard error a bad byte is dropped with no piece and no BAD DATA message.
    EXPECT_EQ(runSh("printf '\\377\\n' >&2", err), 0);
    EXPECT_TRUE(err.get().empty());
    EXPECT_FALSE(ktvtest::contains(capture.lines(), "BAD DATA"));
  }
}

// ---- Exit codes ------------------------------------------------------------------------------

TEST(KTShellExit, ExitCodeIsTheTerminationStatus) {
  struct Case {
    const char* script;
    std::int32_t code;
  };
  // A run ended by a signal reports the signal's number: 9 for SIGKILL, 15 for SIGTERM.
  const Case cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", 9}, {"kill -TERM $$", 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    KTShell shell({.launchPath = "/bin/sh", .arguments = {"-c", c.script}});
    EXPECT_EQ(shell.exitCode(), -1);  // before the run
    // launch returns only when the run is over, so the code can be read at once.
    shell.launch();
    EXPECT_EQ(shell.exitCode(), c.code);
  }
}

TEST(KTShellExit, ProgramThatCannotBeLaunchedGivesMinusOne) {
  ktvtest::TempDir dir;
  ktvtest::writeFile(dir / "not-executable", "#!/bin/sh\necho no\n");
  // A missing file, a file without execute permission, a folder and an empty path all fail to
  // start.
  const std::string paths[] = {(dir / "missing").string(), (dir / "not-executable").string(),
                               dir.path().string(), ""};
  PrintCapture capture;
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    Pieces pieces;
    int ends = 0;
    EXPECT_EQ(KTShell::perform({.id = "failing",
                                .launchPath = path,
                                .outputCallback = pieces.callback(),
                                .endCallback = [&] { ++ends; }}),
              -1);
    // The end callback still runs exactly once when nothing was started.
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(pieces.get().empty());
  }
  EXPECT_FALSE(KTShell::asyncPerform({.launchPath = (dir / "missing").string()}).get());
}

TEST(KTShellExit, EndCallbackRunsAfterAllOutput) {
  Pieces pieces;
  std::vector<std::string> atEnd;
  KTShell::perform({.launchPath = "/bin/sh",
                    .arguments = {"-c", "for i in 1 2 3; do echo $i; echo e$i >&2; done"},
                    .outputCallback = pieces.callback(),
                    .endCallback = [&] { atEnd = pieces.get(); }});
  // The snapshot taken in the end callback equals the final pieces, so no output arrived after it.
  // The order of the two streams is not checked, only that each line is present.
  EXPECT_EQ(atEnd, pieces.get());
  std::string all;
  for (const auto& piece : atEnd) all += piece;
  for (const char* text : {"1", "2", "3", "e1\n", "e2\n", "e3\n"})
    EXPECT_NE(all.find(text), std::string::npos) << text;
}

// ---- Timeouts and termination ----------------------------------------------------------------

TEST(KTShellTimeout, LongRunIsTerminatedAndCallbackCalledOnce) {
  std::atomic<int> calls{0};
  std::atomic<bool> ended{false};
  const auto start = Clock::now();
  const auto code = KTShell::perform({.launchPath = "/bin/sleep",
                                      .arguments = {"5"},
                                      .timeout = KTShell::Timeout{0.2, [&] { ++calls; }},
                                      .endCallback = [&] { ended = calls.load() == 1; }});
  // 15 shows the timeout ended sleep with SIGTERM. The 4 s bound is well under sleep's 5 s.
  EXPECT_EQ(code, 15);
  EXPECT_LT(secondsSince(start), 4.0);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(ended.load());  // the timeout callback came before the end
}

TEST(KTShellTimeout, ProgramIgnoringTheRequestIsKilledAfterAGrace) {
  std::atomic<int> calls{0};
  const auto start = Clock::now();
  // The shell ignores TERM, so only the kill after the grace ends it, and exit 4 is never reached.
  const auto code = KTShell::perform({.launchPath = "/bin/sh",
                                      .arguments = {"-c", "trap '' TERM; sleep 5; exit 4"},
                                      .timeout = KTShell::Timeout{0.2, [&] { ++calls; }}});
  EXPECT_EQ(code, 9);
  EXPECT_LT(secondsSince(start), 4.0);
  EXPECT_EQ(calls.load(), 1);
}

TEST(KTShellTimeout, RunThatEndsInTimeIsLeftAlone) {
  std::atomic<int> calls{0};
  EXPECT_EQ(KTShell::perform({.launchPath = "/bin/true", .timeout = KTShell::Timeout{0.3, [&] { ++calls; }}}),
            0);
  // The 600 ms wait goes past the 0.3 s limit, so a timer still firing after the run would be
  // seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(calls.load(), 0);
}

TEST(KTShellTerminate, EndsTheRunWithThatId) {
  KTShell::terminate("no-such-run");  // nothing running under that id: nothing happens

  Pieces pieces;
  auto run = std::async(std::launch::async, [&] {
    return KTShell::perform({.id = "long-run",
                             .launchPath = "/bin/sh",
                             .arguments = {"-c", "echo ready; exec sleep 5"},
                             .outputCallback = pieces.callback()});
  });
  // Waiting for "ready" makes sure the run is registered before terminate. exec makes sleep the
  // process that gets the signal.
  ASSERT_TRUE(pieces.waitFor("ready"));
  KTShell::terminate("long-run");
  EXPECT_EQ(run.get(), 15);
  KTShell::terminate("long-run");  // over: nothing happens
}

TEST(KTShellTerminate, EndedRunDoesNotTakeTheIdFromALaterRun) {
  Pieces first;
  Pieces second;
  auto shortRun = std::async(std::launch::async, [&] {
    return KTShell::perform({.id = "shared-id",
                             .launchPath = "/bin/sh",
                             .arguments = {"-c", "echo ready; sleep 0.3"},
                             .outputCallback = first.callback()});
  });
  // The long run takes the same id while the short one is still running.
  ASSERT_TRUE(first.waitFor("ready"));
  auto longRun = std::async(std::launch::async, [&] {
    return KTShell::perform({.id = "shared-id",
                             .launchPath = "/bin/sh",
                             .arguments = {"-c", "echo ready; exec sleep 5"},
                             .outputCallback = second.callback()});
  });
  ASSERT_TRUE(second.waitFor("ready"));
  // The short run has ended, yet terminate still reaches the long run, so the end of the first run
  // did not remove the second's id.
  EXPECT_EQ(shortRun.get(), 0);
  KTShell::terminate("shared-id");
  EXPECT_EQ(longRun.get(), 15);
}

// ---- After the exit ----------------------------------------------------------------------------

TEST(KTShellGrace, OutputOfAGrandchildAfterTheExitStillArrives) {
  // The background subshell may write after sh exits. The run is repeated to catch that race, and
  // the pieces are sorted because the order of the two lines is not fixed.
  for (int i = 0; i < 5; ++i) {
    Pieces pieces;
    EXPECT_EQ(runSh("(echo late) & echo early", pieces), 0);
    auto got = pieces.get();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"early", "late"}));
  }
}

TEST(KTShellGrace, GrandchildHoldingThePipeDoesNotHoldTheCaller) {
  Pieces pieces;
  const auto start = Clock::now();
  // The background sleep keeps the output pipe open for 6 s, yet perform returns in under 3.
  EXPECT_EQ(runSh("sleep 6 & echo started", pieces), 0);
  EXPECT_LT(secondsSince(start), 3.0);
  EXPECT_EQ(pieces.get(), std::vector<std::string>{"started"});
}

TEST(KTShellProcesses, RunsLeaveNoZombiesAndNoOpenDescriptors) {
  ktvtest::TempDir dir;
  PrintCapture capture;
  // The batch covers a normal run, a failed start, a timeout, a grandchild holding the pipe and a
  // temporary script.
  const auto batch = [&] {
    Pieces pieces;
    (void)runSh("echo out; echo err >&2", pieces);
    (void)KTShell::perform({.launchPath = (dir / "missing").string()});
    (void)KTShell::perform(
        {.launchPath = "/bin/sleep", .arguments = {"5"}, .timeout = KTShell::Timeout{0.1, {}}});
    (void)runSh("sleep 3 & echo held", pieces);
    (void)KTShell::execute("echo script", pieces.callback());
  };
  batch();  // the first runs start the worker threads
  const auto before = openDescriptors();
  batch();
  EXPECT_EQ(openDescriptors(), before);
  errno = 0;
  // waitpid(-1) fails with ECHILD only when this process has no children at all.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child left at all, zombie or running
  EXPECT_EQ(errno, ECHILD);
}

// ---- Asynchronous forms ------------------------------------------------------------------------

TEST(KTShellAsync, PerformWithStatusAndTimedCallback) {
  std::atomic<int> fastCalls{0};
  std::atomic<int> slowCalls{0};
  std::atomic<int> slowCallsAtEnd{-1};
  Pieces pieces;
  // The timed callback is not called for a run that ends at once, and it is called exactly once
  // for the 1.6 s run.
  auto fast = KTShell::asyncPerformWithStatus({.launchPath = "/bin/sh",
                                               .arguments = {"-c", "echo fast; exit 7"},
                                               .timedCallback = [&] { ++fastCalls; },
                                               .outputCallback = pieces.callback()});
  auto slow = KTShell::asyncPerformWithStatus(
      {.launchPath = "/bin/sh", .arguments = {"-c", "sleep 1.6"}, .timedCallback = [&] { ++slowCalls; }});
  EXPECT_EQ(fast.get(), 7);
  EXPECT_EQ(pieces.get(), std::vector<std::string>{"fast"});
  EXPECT_EQ(slow.get(), 0);
  slowCallsAtEnd = slowCalls.load();
  EXPECT_EQ(slowCallsAtEnd.load(), 1);
  EXPECT_EQ(fastCalls.load(), 0);  // more than a second has passed since the fast run started

  // asyncPerform gives true only for exit code 0.
  EXPECT_TRUE(KTShell::asyncPerform({.launchPath = "/bin/true"}).get());
  EXPECT_FALSE(KTShell::asyncPerform({.launchPath = "/bin/false"}).get());
}

TEST(KTShellAsync, AsynchronousRunsGoSideBySide) {
  // Sixteen half-second runs started together end together, not one pool worker after another.
  const auto start = Clock::now();
  std::vector<std::future<bool>> runs;
  for (int i = 0; i < 16; ++i)
    runs.push_back(KTShell::asyncPerform({.launchPath = "/bin/sleep", .arguments = {"0.5"}}));
  for (auto& run : runs) EXPECT_TRUE(run.get());
  // Sixteen half-second runs one after another would take 8 s.
  EXPECT_LT(secondsSince(start), 3.0);
}

// ---- Command lines -----------------------------------------------------------------------------

TEST(KTShellArguments, SplitAtEverySpace) {
  struct Case {
    const char* line;
    std::vector<std::string> arguments;
  };
  // Each single space ends an argument, with no trimming. Two spaces give an empty argument, and
  // an empty line gives one empty argument.
  const Case cases[] = {
      {"a b", {"a", "b"}}, {"a  b", {"a", "", "b"}},
      {"", {""}},          {" a", {"", "a"}},
      {"a ", {"a", ""}},   {"cp \"x y\" z", {"cp", "\"x", "y\"", "z"}},  // no quoting
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(KTShell::arguments(c.line), c.arguments);
  }
}

TEST(KTShellArguments, MarkerIsReplacedIgnoringCase) {
  struct Case {
    const char* line;
    std::optional<std::string> classify;
    std::optional<std::string> replaceWith;
    std::vector<std::string> arguments;
  };
  // Markers are replaced after the split, so a space put in does not split again. "%20%20" becomes
  // "__". No replacement happens when either value is missing or the marker is empty.
  const Case cases[] = {
      {"cp my#SP#file dest#sp#dir", "#sp#", " ", {"cp", "my file", "dest dir"}},
      {"a%20b%20%20c", "%20", "_", {"a_b__c"}},
      {"keep#SP#it", "#sp#", std::nullopt, {"keep#SP#it"}},
      {"keep#SP#it", std::nullopt, " ", {"keep#SP#it"}},
      {"keep", "", "x", {"keep"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(KTShell::arguments(c.line, c.classify, c.replaceWith), c.arguments);
  }
}

TEST(KTShellResolve, BashRunsAProgramFromTheLoginSearchPath) {
  // Pieces are joined with nothing between them.
  EXPECT_EQ(KTShell::bash(std::nullopt, "printf", {"%s\\n%s\\n", "a", "b"}), "ab");
  EXPECT_EQ(KTShell::bash("named", "printf", {"x"}, 0.5), "x");
  // An unknown program gives an empty string.
  EXPECT_EQ(KTShell::bash(std::nullopt, "no-such-program-ktv"), "");

  Pieces pieces;
  EXPECT_TRUE(KTShell::asyncBash(std::nullopt, "printf", {"via bash"}, pieces.callback()).get());
  EXPECT_TRUE(KTShell::asyncZSH(std::nullopt, "printf", {"via zsh"}, pieces.callback()).get());
  EXPECT_FALSE(KTShell::asyncBash(std::nullopt, "false").get());
  EXPECT_FALSE(KTShell::asyncBash(std::nullopt, "no-such-program-ktv").get());
  // Pieces are sorted because the two runs' output order is not fixed.
  auto got = pieces.get();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"via bash", "via zsh"}));
}

TEST(KTShellResolve, CommandTextIsNeverRunAsShellCode) {
  ktvtest::TempDir dir;
  const std::string marker = (dir / "injected").string();
  // Each text holds a separator, substitution, newline, pipe or option-like start. Each must fail
  // as an unknown program name, and the marker file must never be made.
  const std::string texts[] = {
      "ls; touch " + marker, "ls && touch " + marker, "$(touch " + marker + ")", "`touch " + marker + "`",
      "ls\ntouch " + marker, "ls | touch " + marker,  "-c touch\\ " + marker,
  };
  PrintCapture capture;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(KTShell::bash(std::nullopt, text), "");
    EXPECT_FALSE(KTShell::asyncBash(std::nullopt, text).get());
    EXPECT_FALSE(KTShell::syncPerform({.cli = text}));
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST(KTShellCommandLine, SplitsResolvesAndRuns) {
  Pieces pieces;
  // The line splits into printf, "[%s]|%s", "my#SP#file" and "two". The marker then becomes a
  // space, so the output is "[my file]|two".
  EXPECT_TRUE(KTShell::syncPerform({.id = "cli",
                                    .cli = "printf [%s]|%s my#SP#file two",
                                    .classify = "#sp#",
                                    .replaceWith = " ",
                                    .outputCallback = pieces.callback()}));
  EXPECT_EQ(pieces.get(), std::vector<std::string>{"[my file]|two"});
  EXPECT_FALSE(KTShell::syncPerform({.cli = "false"}));
  EXPECT_FALSE(KTShell::syncPerform({.cli = ""}));
  EXPECT_TRUE(KTShell::asyncPerform(KTShell::CommandLineOptions{.cli = "true"}).get());
}

TEST(KTShellCommandLine, Search2AlsoLooksInThisProcesssPath) {
  // The login shell sets its own PATH, which does not hold this folder.
  ktvtest::TempDir dir;
  ktvtest::writeFile(dir / "ktvprobe", "#!/bin/sh\necho probe\n");
  // owner_all makes the probe executable.
  fs::permissions(dir / "ktvprobe", fs::perms::owner_all);
  // The folder goes before the existing PATH, so only this process's search finds the probe.
  ScopedEnv path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  PrintCapture capture;
  Pieces pieces;
  // The login shell's PATH lacks the folder, so this run fails and prints nothing. That is why
  // only one "probe" piece is expected.
  EXPECT_FALSE(KTShell::syncPerform({.cli = "ktvprobe", .outputCallback = pieces.callback()}));
  EXPECT_TRUE(
      KTShell::syncPerform({.cli = "ktvprobe", .search2 = true, .outputCallback = pieces.callback()}));
  EXPECT_EQ(pieces.get(), std::vector<std::string>{"probe"});
}

// ---- Scripts -----------------------------------------------------------------------------------

TEST(KTShellScripts, ExecutedScriptRunsExecutableAndIsRemoved) {
  const fs::path tmp = fs::temp_directory_path();
  // Temp must start with no script files, so the later checks show the run removed its own.
  ASSERT_TRUE(scriptFilesIn(tmp).empty());
  Pieces pieces;
  // The script tests its own file for execute permission, and exit 5 comes back as the code.
  EXPECT_EQ(KTShell::execute("#!/bin/sh\n[ -x \"$0\" ] && echo executable\nexit 5\n", pieces.callback()), 5);
  EXPECT_EQ(pieces.get(), std::vector<std::string>{"executable"});
  EXPECT_TRUE(scriptFilesIn(tmp).empty());

  Pieces plain;
  // A script with no #! line still runs.
  EXPECT_EQ(KTShell::asyncExecute("echo no interpreter line", plain.callback()).get(), 0);
  EXPECT_EQ(plain.get(), std::vector<std::string>{"no interpreter line"});
  EXPECT_TRUE(scriptFilesIn(tmp).empty());
}

TEST(KTShellScripts, MissingTemporaryFolderIsCreated) {
  ktvtest::TempDir dir;
  const fs::path folder = dir / "not/yet";
  // TMPDIR names a nested folder that does not exist yet.
  ScopedEnv tmp("TMPDIR", folder.string());
  Pieces pieces;
  EXPECT_EQ(KTShell::execute("#!/bin/sh\necho made\n", pieces.callback()), 0);
  EXPECT_EQ(pieces.get(), std::vector<std::string>{"made"});
  EXPECT_TRUE(fs::is_directory(folder));
  // The folder is made and left with no script in it.
  EXPECT_TRUE(scriptFilesIn(folder).empty());
}

TEST(KTShellScripts, LaunchScriptRunsTheFileItself) {
  ktvtest::TempDir dir;
  ktvtest::writeFile(dir / "tool.sh", "#!/bin/sh\necho \"$0\"\necho warn >&2\nexit 2\n");
  fs::permissions(dir / "tool.sh", fs::perms::owner_all);
  Pieces pieces;
  // $0 is the script's own path, the error piece keeps its line feed, and exit 2 is returned.
  EXPECT_EQ(KTShell::launchScript(dir / "tool.sh", pieces.callback()), 2);
  auto got = pieces.get();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{(dir / "tool.sh").string(), "warn\n"}));
  EXPECT_EQ(KTShell::asyncLaunchScript(dir / "tool.sh").get(), 2);
  PrintCapture capture;
  // A missing script gives -1.
  EXPECT_EQ(KTShell::launchScript(dir / "absent.sh"), -1);
}

// ---- Byte-faithful runs -------------------------------------------------------------------------

namespace {
struct RawCapture {
  std::mutex mutex;
  std::string out;
  std::string err;
  // The callbacks capture this, so the RawCapture must outlive the run.
  KTShell::RawOptions options(std::string path, std::vector<std::string> arguments) {
    return {.launchPath = std::move(path),
            .arguments = std::move(arguments),
            .standardOutput = [this](std::string_view b) { append(out, b); },
            .standardError = [this](std::string_view b) { append(err, b); }};
  }
  void append(std::string& to, std::string_view bytes) {
    // Both streams append under one lock, so the two callbacks never write the strings at the same
    // time.
    std::lock_guard lock(mutex);
    to.append(bytes);
  }
};
}  // namespace

TEST(KTShellRaw, BytesArriveUnchangedAndStreamsStayApart) {
  // Not UTF-8, blank lines, a line far longer than one read, no final line feed.
  const std::string script =
      "printf 'a\\n\\n\\377\\376\\n'; head -c 200000 /dev/zero | tr '\\0' x; printf 'end'; printf 'e\\n\\n' "
      ">&2";
  RawCapture capture;
  const auto result = KTShell::performRaw(capture.options("/bin/sh", {"-c", script}));
  EXPECT_EQ(result.ending, KTShell::RawResult::Ending::exited);
  EXPECT_EQ(result.code, 0);
  EXPECT_FALSE(result.timedOut);
  // The bad bytes, blank lines, 200,000-byte line and unterminated "end" all arrive unchanged, and
  // none of standard error is mixed in.
  EXPECT_EQ(capture.out, "a\n\n\377\376\n" + std::string(200000, 'x') + "end");
  EXPECT_EQ(capture.err, "e\n\n");
}

TEST(KTShellRaw, EndingsAndTheProgramName) {
  RawCapture named;
  auto options = named.options("/bin/sh", {"-c", "printf %s \"$0\"; exit 7"});
  // programName becomes $0, which the script prints.
  options.programName = "as-typed";
  const auto exited = KTShell::performRaw(std::move(options));
  EXPECT_EQ(exited.code, 7);
  EXPECT_EQ(named.out, "as-typed");

  RawCapture unused;
  const auto signaled = KTShell::performRaw(unused.options("/bin/sh", {"-c", "kill -9 $$"}));
  EXPECT_EQ(signaled.ending, KTShell::RawResult::Ending::signaled);
  EXPECT_EQ(signaled.code, 9);
  const auto missing = KTShell::performRaw(unused.options("/no/such/program", {}));
  EXPECT_EQ(missing.ending, KTShell::RawResult::Ending::notStarted);
  // A program that could not start reports the errno of the failure as its code.
  EXPECT_EQ(missing.code, ENOENT);
}

TEST(KTShellRaw, TimeLimitEndsTheWholeGroupEvenWhenTheRequestIsIgnored) {
  ktvtest::TempDir dir;
  const auto pidFile = (dir / "pid").string();
  RawCapture capture;
  auto options = capture.options(
      "/bin/sh", {"-c", "trap '' TERM; (trap '' TERM; exec sleep 30) & echo $! > \"$0\"; wait", pidFile});
  options.timeLimit = 0.3;
  // After 0.3 s TERM is sent, which both ignore. SIGKILL follows 0.2 s later.
  options.killAfter = 0.2;
  const auto start = Clock::now();
  const auto result = KTShell::performRaw(std::move(options));
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.ending, KTShell::RawResult::Ending::signaled);
  EXPECT_EQ(result.code, 9);
  EXPECT_LT(secondsSince(start), 4.0);
  const pid_t grandchild = std::stoi(ktvtest::readFile(pidFile));
  // The grandchild is not the direct child, so its end shows the kill reached the whole process
  // group.
  EXPECT_TRUE(ktvtest::processEnds(grandchild));  // killed with the group
}
