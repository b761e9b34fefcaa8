// `ktv watch`, run as the built tool on a real folder.
#include "ktvantor/process/KTShell.hpp"

#include "process/ProcessTestSupport.hpp"
#include "support/RunTool.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using ktv::KTShell;

namespace {

// Runs `ktv watch` in the background through KTShell::perform on an async thread. Output pieces
// are collected as they arrive, and stop ends the process by the same id it was started with.
class KtvWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ktvtest::toolPath().empty()) GTEST_SKIP() << "ktv was not built";
  }

  void TearDown() override {
    // The future returned by std::async blocks in its destructor until the task ends. Without this
    // stop, a still-running watch would hang the teardown.
    if (run_.valid()) (void)stop();  // a failed assertion left it running
  }

  // Starts `ktv watch` with the arguments and waits until its first poll has run.
  void start(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "watch");
    // launch::async starts the run on its own thread at once. The lambda copies the arguments, so
    // they outlive start.
    run_ = std::async(std::launch::async, [this, arguments] {
      return KTShell::perform({.id = "ktv-watch-test",
                               .launchPath = ktvtest::toolPath(),
                               .arguments = arguments,
                               .outputCallback = pieces_.callback()});
    });
    // An ASSERT inside a helper returns only from start. The calling test goes on, and TearDown
    // still stops the watch.
    ASSERT_TRUE(waitForText("ktv watch: watching ")) << pieces_.joined();
  }
  bool waitForText(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls the joined output every 5 ms and gives up after 10 seconds.
    while (pieces_.joined().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Ends the watch as an interruption would; returns its exit status.
  int stop() {
    // Must use the same id passed to perform, or nothing is terminated.
    KTShell::terminate("ktv-watch-test");
    // get waits for the process to end and leaves the future invalid, so TearDown does not stop it
    // twice.
    return run_.get();
  }

  ktvtest::TempDir dir_;
  ktvtest::Pieces pieces_;
  std::future<std::int32_t> run_;
};

TEST_F(KtvWatch, PrintsStableNewAndChangedFilesUntilInterrupted) {
  ktvtest::writeFile(dir_ / "old.JPG", "old");
  ktvtest::writeFile(dir_ / "notes.txt", "not a picture");
  ktvtest::writeFile(dir_ / "sub" / "deep.jpg", "below");
  // With --any, a file passes when either rule holds. old.JPG matches "ext is jpg" despite the
  // case, notes.txt matches "name contains o", and deep.jpg is found only because of --recursive.
  start({dir_.path().string(), "--interval", "0.1", "--recursive", "--if", "ext is jpg", "--if",
         "name contains o", "--any"});
  ASSERT_TRUE(waitForText((dir_ / "sub" / "deep.jpg").string())) << pieces_.joined();
  ASSERT_TRUE(waitForText((dir_ / "old.JPG").string())) << pieces_.joined();
  ASSERT_TRUE(waitForText((dir_ / "notes.txt").string())) << pieces_.joined();  // "name contains o"
  ktvtest::writeFile(dir_ / "new.jpg", "new");
  // skip.png has no 'o' in its name and is not a jpg, so it passes neither rule.
  ktvtest::writeFile(dir_ / "skip.png", "fails both rules");
  ASSERT_TRUE(waitForText((dir_ / "new.jpg").string())) << pieces_.joined();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(pieces_.joined().find("skip.png"), std::string::npos) << pieces_.joined();
}

TEST_F(KtvWatch, IgnoreExistingReportsOnlyLaterFiles) {
  ktvtest::writeFile(dir_ / "present.mov", "here before");
  // With --ignore-existing, present.mov is not reported at the first poll, only after it changes.
  start({dir_.path().string(), "--interval", "0.1", "--ignore-existing"});
  ktvtest::writeFile(dir_ / "later.mov", "after the start");
  ASSERT_TRUE(waitForText((dir_ / "later.mov").string())) << pieces_.joined();
  ktvtest::writeFile(dir_ / "present.mov", "changed after the start");
  ASSERT_TRUE(waitForText((dir_ / "present.mov").string())) << pieces_.joined();
  EXPECT_EQ(stop(), 0);
  const std::string output = pieces_.joined();
  // find equals rfind only when the name occurs at most once. The wait above proves it occurs, so
  // it occurs exactly once.
  EXPECT_EQ(output.find("present.mov"), output.rfind("present.mov")) << "reported once, after its change";
}

TEST_F(KtvWatch, RejectsAMissingFolderAndAMalformedRule) {
  // A missing folder is a runtime failure (status 1), while a malformed rule is a usage error
  // (status 2).
  const auto missing = ktvtest::runTool({"watch", (dir_ / "missing").string()});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.output.find("not a readable folder"), std::string::npos) << missing.output;
  const auto rule = ktvtest::runTool({"watch", dir_.path().string(), "--if", "size is 3"});
  EXPECT_EQ(rule.exitCode, 2);
  EXPECT_NE(rule.output.find("expected 'name|ext OPERATION TEXT'"), std::string::npos) << rule.output;
}

}  // namespace
