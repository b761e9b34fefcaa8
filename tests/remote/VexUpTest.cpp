/*
 * Tests VexUp, which runs curl for FTP transfers against local FtpTestServer instances. The cases
 * cover uploads with progress and task records, failures carrying curl's exit code and message,
 * stall cut-offs, refusals before curl starts, netrc quoting, downloads and deletes, partial and
 * segmented uploads, and the async forms. The fixture shares one server across tests and sets
 * class-wide statics. TearDown writes those statics back and checks that no "ktvexup-" file is
 * left in the temporary folder.
 */
#include "support/FtpTestServer.hpp"
#include "support/PrintCapture.hpp"
#include "support/TestEnvironment.hpp"

#include <ktvantor/platform/Folders.hpp>
#include <ktvantor/remote/VexUp.hpp>

#include <gtest/gtest.h>

#include <future>
#include <mutex>

using ktv::VexUp;
using ktv::VexUpOutcome;
using ktvtest::FtpTestServer;
namespace fs = std::filesystem;

namespace {

// Fast failures: no retries in tests; the values in use are restored afterwards.
class VexUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Retries and the delay are static, so they apply to every VexUp instance in the test.
    VexUp::retries = 0;
    VexUp::retryDelaySeconds = 0;
  }
  // Writes fixed values rather than ones saved in SetUp, so the stall settings a test changes are
  // reset here too.
  void TearDown() override {
    VexUp::retries = 3;
    VexUp::retryDelaySeconds = 5;
    VexUp::stallSeconds = 600;
    VexUp::stallBytesPerSecond = 256;
    // Any leftover temporary netrc file from the test is counted as a failure.
    EXPECT_EQ(netrcFiles(), 0) << "a netrc file was left behind";
  }
  static FtpTestServer& server() {
    // One lazily started server for every test of the fixture, kept until the process exits.
    static FtpTestServer s;
    return s;
  }
  static int netrcFiles() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(ktv::folders::temporary())) {
      if (e.path().filename().string().starts_with("ktvexup-")) ++n;
    }
    return n;
  }
  std::unique_ptr<VexUp> vexup(const std::string& path = "/up/") {
    // Each call makes a separate VexUp bound to the shared server and a remote base path.
    return std::make_unique<VexUp>(server().hostAndPort(), path, server().user(), server().password());
  }
  ktvtest::TempDir dir;
};

// Uploading into /up/deep/ with the remote name "sub dir/na#me.bin" creates the missing folders
// and keeps the space and the '#'. Task "job-1" with process id 41 is recorded as done and found
// by either key; 42 finds nothing.
TEST_F(VexUpTest, UploadCreatesFoldersReportsProgressAndMarksTheTaskDone) {
  ktvtest::writeFile(dir / "a file.bin", std::string(300000, 'z'));
  auto v = vexup("/up/deep/");
  std::mutex mutex;
  std::vector<double> progress;
  std::promise<bool> called;
  v->uploadFile(
      "job-1", (dir / "a file.bin").string(), "sub dir/na#me.bin", 41,
      [&](double p) {
        // Progress may arrive on a thread other than the test's, hence the mutex.
        std::lock_guard lock(mutex);
        progress.push_back(p);
      },
      [&](bool ok) { called.set_value(ok); });
  // Blocks until the completion callback sets the promise. A second set_value would throw, so the
  // callback must run once.
  EXPECT_TRUE(called.get_future().get());
  EXPECT_EQ(ktvtest::readFile(server().root() / "up/deep/sub dir/na#me.bin"), std::string(300000, 'z'));
  // curl reports progress about once a second: a small, fast upload may report none.
  for (const double p : progress) EXPECT_TRUE(p >= 0 && p <= 100) << p;
  const auto task = v->getTaskByString("job-1");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->processId, 41);
  EXPECT_TRUE(task->done);
  EXPECT_TRUE(v->isTaskDone("job-1"));
  EXPECT_EQ(v->getTaskById(41)->stringId, "job-1");
  EXPECT_FALSE(v->getTaskById(42));
}

// Each case must fail with the expected curl exit code. The message must start with describe(code)
// and " — ", and the log line must name the file, server and remote path. The output must not
// contain the wrong password.
TEST_F(VexUpTest, FailuresGiveCurlsExitCodeAndTheItalianMessage) {
  ktvtest::writeFile(dir / "f.txt", "payload");
  const std::string file = (dir / "f.txt").string();
  struct Case {
    std::string server, user, password;
    std::int32_t code;
  };
  const std::vector<Case> cases = {
      {server().hostAndPort(), server().user(), "wrong", 67},
      {"127.0.0.1:1", "u", "p", 7},
      {"nohost.invalid", "u", "p", 6},
  };
  // PrintCapture keeps every line printed during the loop, so anyStartsWith also sees the lines of
  // earlier cases.
  ktvtest::PrintCapture capture;
  for (const auto& c : cases) {
    VexUp v(c.server, "/up/", c.user, c.password);
    const auto outcome = v.uploadFileResult(file, "f.txt");
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.exitCode, c.code) << c.server << " " << outcome.output;
    EXPECT_TRUE(outcome.message().starts_with(VexUpOutcome::describe(c.code) + " — ")) << outcome.message();
    EXPECT_TRUE(capture.anyStartsWith("VexUp: upload FALLITO di " + file + " su " + c.server +
                                      "/up/f.txt — " + VexUpOutcome::describe(c.code)));
    EXPECT_EQ(outcome.output.find("wrong"), std::string::npos);
  }
}

TEST_F(VexUpTest, AStallIsCutOffThroughTheClassConstants) {
  // A separate server from the shared one, built with 20000 as its third argument.
  FtpTestServer slow("tester", "pw", 20000);
  ktvtest::writeFile(slow.root() / "big", std::string(400000, 'x'));
  // Lowered seconds and a raised rate make the download from the slow server stop with exit 28.
  // TearDown puts both back.
  VexUp::stallSeconds = 1;
  VexUp::stallBytesPerSecond = 1000000;
  VexUp v(slow.hostAndPort(), "/", "tester", "pw");
  const auto outcome = v.downloadFile("big", (dir / "big").string());
  EXPECT_EQ(outcome.exitCode, 28) << outcome.output;
  EXPECT_TRUE(outcome.message().starts_with("timeout: transfer troppo lento o appeso (exit 28)"));
}

// These inputs are refused with exit code -1 before curl starts: an empty local file, a missing
// file, an empty server, and remote names containing CR or LF for both upload and delete. None of
// them adds a task.
TEST_F(VexUpTest, RefusalsHappenBeforeCurlRuns) {
  ktvtest::writeFile(dir / "empty", "");
  ktvtest::writeFile(dir / "f", "x");
  const std::string empty = (dir / "empty").string();
  EXPECT_EQ(vexup()->uploadFileResult(empty, "x").message(),
            "curl non è partito — file locale inesistente: " + empty);
  EXPECT_EQ(vexup()->uploadFileResult((dir / "nope").string(), "x").exitCode, -1);
  VexUp unconfigured("", "/up/", "u", "p");
  EXPECT_EQ(unconfigured.uploadFileResult((dir / "f").string(), "x").output, "server FTP non configurato");
  // uploadFileChecked gives only the success flag of the same outcome.
  EXPECT_FALSE(unconfigured.uploadFileChecked((dir / "f").string(), "x"));
  for (const std::string bad : {"a\r\nDELE other", "b\nx"}) {
    const auto outcome = vexup()->uploadFileResult((dir / "f").string(), bad);
    EXPECT_EQ(outcome.exitCode, -1);
    EXPECT_EQ(vexup()->deleteRemoteFile(bad).exitCode, -1);
  }
  EXPECT_TRUE(vexup()->taskList().empty());
}

// Quotes, a backslash, spaces and netrc keywords in the user or password are quoted in the netrc,
// so the upload succeeds. Newline, tab and bell are refused with -1 and the message shown before
// curl starts.
TEST_F(VexUpTest, CredentialsThatWouldBreakTheNetrcSyntaxAreQuoted) {
  const std::string tricky = "p\"w\\d x machine evil login a password b";
  FtpTestServer other("we ird", tricky);
  ktvtest::writeFile(dir / "f", "quoted");
  VexUp v(other.hostAndPort(), "/", "we ird", tricky);
  const auto outcome = v.uploadFileResult((dir / "f").string(), "f");
  EXPECT_TRUE(outcome.success) << outcome.message();
  EXPECT_EQ(ktvtest::readFile(other.root() / "f"), "quoted");
  for (const std::string control : {"a\nmachine evil", "tab\there", "bell\x07"}) {
    VexUp refused(other.hostAndPort(), "/", "u", control);
    const auto no = refused.uploadFileResult((dir / "f").string(), "f");
    EXPECT_EQ(no.exitCode, -1);
    EXPECT_EQ(no.message(),
              "curl non è partito — credenziali o nome del server non validi per il file netrc");
  }
}

TEST_F(VexUpTest, DownloadDeleteAndThePasswordNeverShows) {
  fs::create_directories(server().root() / "up/d");
  ktvtest::writeFile(server().root() / "up/d/remote.txt", "from the server");
  auto v = vexup();
  const auto local = (dir / "got.txt").string();
  // With true as the third argument, the remote file is removed after the download, as the next
  // check shows.
  ASSERT_TRUE(v->downloadFile("d/remote.txt", local, true).success);
  EXPECT_EQ(ktvtest::readFile(local), "from the server");
  EXPECT_FALSE(fs::exists(server().root() / "up/d/remote.txt"));

  ktvtest::writeFile(server().root() / "up/d/second.txt", "x");
  const auto deleted = v->deleteRemoteFile("d/second.txt");
  EXPECT_TRUE(deleted.success) << deleted.output;
  EXPECT_FALSE(fs::exists(server().root() / "up/d/second.txt"));
  // Deleting the same file again fails, and the output must not show the server's password.
  const auto missing = v->deleteRemoteFile("d/second.txt");
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.output.find(server().password()), std::string::npos) << missing.output;
  EXPECT_EQ(v->downloadFile("d/none.txt", local).exitCode, 78);
}

TEST_F(VexUpTest, PartialAndProgressiveUploadsCutTheFile) {
  const std::string content = "0123456789abcdefghij";
  ktvtest::writeFile(dir / "src", content);
  auto v = vexup("/parts/");
  // Bytes 5 up to 12, end excluded, of the 20-byte content give "56789ab".
  ASSERT_TRUE(v->partialUpload("p", (dir / "src").string(), "middle", 5, 12).success);
  EXPECT_EQ(ktvtest::readFile(server().root() / "parts/middle"), "56789ab");

  std::vector<double> steps;
  // The 20 bytes go up as three segments named by segmentName, with progress reported after each
  // as a fraction. The segments joined give the content back.
  ASSERT_TRUE(
      v->progressiveUpload((dir / "src").string(), "whole", [&](double p) { steps.push_back(p); }, 7, 8)
          .success);
  EXPECT_EQ(steps, (std::vector<double>{1.0 / 3, 2.0 / 3, 1.0}));
  std::string joined;
  for (int i = 0; i < 3; ++i)
    joined += ktvtest::readFile(server().root() / "parts" / VexUp::segmentName("whole", i));
  EXPECT_EQ(joined, content);
  // The segment index is zero-padded to four digits.
  EXPECT_EQ(VexUp::segmentName("n", 12), "n.part0012");
}

TEST_F(VexUpTest, AsynchronousFormsDeliverTheSameResults) {
  ktvtest::writeFile(dir / "f", "async");
  auto v = vexup("/async/");
  // All three uploads are started before any result is awaited, so they can overlap.
  auto outcome = v->asyncUploadFileResult((dir / "f").string(), "one");
  auto checked = v->asyncUploadFileChecked((dir / "f").string(), "two");
  std::promise<bool> third;
  v->asyncUploadFile("three", (dir / "f").string(), "three", std::nullopt, {},
                     [&](bool ok) { third.set_value(ok); });
  EXPECT_TRUE(outcome.get().success);
  EXPECT_TRUE(checked.get());
  EXPECT_TRUE(third.get_future().get());
  EXPECT_TRUE(v->isTaskDone("three"));
  for (const char* name : {"one", "two", "three"})
    EXPECT_EQ(ktvtest::readFile(server().root() / "async" / name), "async");
}

// describe gives a fixed text for known codes, "curl exit N" for others, and a not-started text
// for -1. message() is "Uploaded." on success whatever the output; otherwise it is describe(code),
// plus " — " and the output only when the output is not empty.
TEST(VexUpOutcomeTest, MessagesAndDescriptions) {
  EXPECT_EQ(VexUpOutcome::describe(28), "timeout: transfer troppo lento o appeso (exit 28)");
  EXPECT_EQ(VexUpOutcome::describe(99), "curl exit 99");
  EXPECT_EQ(VexUpOutcome::describe(-1), "curl non è partito");
  EXPECT_EQ((VexUpOutcome{true, 0, "ignored"}).message(), "Uploaded.");
  EXPECT_EQ((VexUpOutcome{false, 67, ""}).message(), "credenziali rifiutate (exit 67)");
  EXPECT_EQ((VexUpOutcome{false, 7, "tail"}).message(), "connessione al server rifiutata (exit 7) — tail");
}

// Only the last four appended lines are kept, joined with " / ": after ten lines, 7 to 10 remain,
// and fewer than four are all kept.
TEST(CurlOutputCollectorTest, KeepsTheLastFourLines) {
  ktv::CurlOutputCollector c;
  EXPECT_EQ(c.text(), "");
  for (int i = 1; i <= 10; ++i) c.append("line " + std::to_string(i));
  EXPECT_EQ(c.text(), "line 7 / line 8 / line 9 / line 10");
  ktv::CurlOutputCollector two;
  two.append("a");
  two.append("b");
  EXPECT_EQ(two.text(), "a / b");
}

// Lines are split at '\r' and '\n'. Only the first field of meter data lines counts, so the two
// header lines, the line cut by a read and the "curl: (7)" line yield nothing, leaving 0, 42 and
// 100.
TEST(CurlProgressParserTest, ReadsTheFirstFieldOfDataLines) {
  const std::string meter =
      "  % Total    % Received % Xferd  Average Speed   Time    Time     Time  Current\n"
      "                                 Dload  Upload   Total   Spent    Left  Speed\n"
      "\r  0 1000k    0     0    0     0      0      0 --:--:-- --:--:-- --:--:--     0"
      "\r 42 1000k    0     0   42  420k      0   400k  0:00:02  0:00:01  0:00:01  400k"
      "\r100 1000k    0     0  100 1000k      0   900k  0:00:01  0:00:01 --:--:--  900k\n"
      "\r 7 10\n"  // a line cut by a read
      "curl: (7) Failed to connect\n";
  EXPECT_EQ(ktv::CurlProgressParser::percentages(meter), (std::vector<double>{0, 42, 100}));
}

}  // namespace
