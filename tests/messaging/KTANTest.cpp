// KTAN in one process: its texts and encodings, and a master and slave nodes talking through the
// real table service on 127.0.0.1 (refusals, errors).
#include "ktvantor/core/Config.hpp"
#include "ktvantor/messaging/KTAN.hpp"
#include "ktvantor/tasks/KTDispatch.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace {

using Job = ktv::KTAN::Job;

// Job statuses must be numbered 0 to 10 in the order listed, each with its display text; node
// statuses map to their raw strings.
TEST(KTANTexts, StatusTextsAndImages) {
  const std::vector<std::pair<Job::Status, std::string>> jobTexts = {
      {Job::Status::toDo, "Waiting"},
      {Job::Status::uploadingFiles, "Uploading File"},
      {Job::Status::posting, "Posting"},
      {Job::Status::posted, "Posted"},
      {Job::Status::remoteWaiting, "Remote Waiting"},
      {Job::Status::remoteDownloadingFiles, "Remote Downloading"},
      {Job::Status::remoteExecuting, "Remote Executing"},
      {Job::Status::localExecuting, "Local Executing"},
      {Job::Status::remoteUploadingResults, "Remote Posting Results"},
      {Job::Status::localDownloadingResults, "Local Downloading Results"},
      {Job::Status::done, "Done"}};
  for (std::size_t i = 0; i < jobTexts.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(jobTexts[i].first), i);
    EXPECT_EQ(Job::displayText(jobTexts[i].first), jobTexts[i].second);
  }
  EXPECT_EQ(ktv::KTAN::rawValue(ktv::KTAN::Status::idle), "Idle");
  EXPECT_EQ(ktv::KTAN::rawValue(ktv::KTAN::Status::executingAsMaster), "Executing as Master");
  EXPECT_EQ(ktv::KTAN::rawValue(ktv::KTAN::Status::executingAsSlave), "Executing as Slave");
  EXPECT_EQ(ktv::KTAN::rawValue(ktv::KTAN::Status::slaveWaiting), "Slave Waiting");
  EXPECT_EQ(ktv::KTAN::statusImageName(ktv::KTAN::Status::slaveWaiting), "KTAN_Status_00003");
  const std::vector<std::string> paths = {"gpdbdata:a", "gpdbdata:b'\"\n"};
  // Remote paths survive the encode/decode round trip even with quotes and a newline. Text that is
  // not base64 decodes to an empty list, and a Job built from the encoded string fills
  // remotePathList.
  EXPECT_EQ(Job::decodeRemotePaths(Job::encodeRemotePaths(paths)), paths);
  EXPECT_TRUE(Job::decodeRemotePaths("not base64!").empty());
  Job slaveJob("j", "hash", "b", 1, 2, "owner", "p", Job::encodeRemotePaths(paths));
  EXPECT_EQ(slaveJob.remotePathList, paths);
}

// Execution unit that keeps the slave busy for 1.5 s before failing. That is long enough for the
// test to probe the slave while it executes, and then see the error come back.
class FailingUnit final : public ktv::KTANExecutionUnit {
 public:
  Result execute(const std::string&, const std::string&, const std::vector<std::filesystem::path>&,
                 const std::filesystem::path&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return {.ok = false, .error = "unit says no"};
  }
};

struct KtanServiceFolder {
  static constexpr const char* name = "ktan-service";
};
using KTANNodes = ktvtest::LoopbackServiceTest<KtanServiceFolder>;

// Master and slave share one appId. Only the slave has an execution unit and is set to wait for
// work, and the executingAsSlave wait below confirms that the job runs there.
TEST_F(KTANNodes, SlaveErrorReachesTheMasterAndTheJobCallback) {
  const std::string app = "ktan-error";
  auto slave = ktv::KTAN::make({.displayName = "s",
                                .className = "fail",
                                .localExecutionUnit = std::make_shared<FailingUnit>(),
                                .appId = app,
                                .um4UserId = "slave-e"});
  slave->setSlaveWaiting(true);
  auto master =
      ktv::KTAN::make({.displayName = "m", .className = "fail", .appId = app, .um4UserId = "master-e"});
  // Promises let the test wait, with timeouts, for the master's error handler and for the job's
  // own completion callback.
  std::promise<std::string> handled;
  std::promise<std::optional<std::string>> called;
  master->setErrorHandler([&](const Job&, const std::string& error) { handled.set_value(error); });
  std::atomic<int> notifications{0};
  // Observer registered under the key test; it is removed at the end so it does not outlive the
  // counter it captures.
  ktv::KTDispatch::observe(std::string(ktv::KTAN::kNotification), "test", [&] { ++notifications; });

  ktvtest::TempDir dir;
  ktvtest::writeFile(dir.path() / "in.txt", "input");
  // The job carries one input file. Its callback expects no parameters back on failure and passes
  // the error on.
  auto job = std::make_shared<Job>(
      "job-e", "fail", "batch", 1, 1, "", "params", std::vector<std::filesystem::path>{dir.path() / "in.txt"},
      30,
      [&](const std::optional<std::string>& parameters, const std::vector<std::filesystem::path>&,
          const std::optional<std::string>& error) {
        EXPECT_FALSE(parameters);
        called.set_value(error);
      });
  master->submit({job});

  // A second request while the slave executes is refused; so is any request to an idle node.
  auto probe = ktv::KT4::make(app, "probe", false);
  // The probe is a plain KT4 endpoint in the same app that does not poll by itself, so its answers
  // are collected by the pollNow loop further down.
  std::vector<std::string> answers;
  std::mutex mutex;
  probe->setMessageHandler([&](const ktv::KT4::Message& m) {
    std::lock_guard lock(mutex);
    answers.push_back(m.subject);
  });
  // Probing before the slave starts executing would not test the busy case, so this waits up to 10
  // s for executingAsSlave.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (slave->status() != ktv::KTAN::Status::executingAsSlave && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(slave->status(), ktv::KTAN::Status::executingAsSlave);
  ASSERT_TRUE(probe->send("slave-e", "KTAN.submitRequest", "job-other"));
  // idle has an execution unit but is not set to slave waiting, so its request is refused too.
  auto idle = ktv::KTAN::make({.displayName = "i",
                               .className = "fail",
                               .localExecutionUnit = std::make_shared<FailingUnit>(),
                               .appId = app,
                               .um4UserId = "idle-e"});
  ASSERT_TRUE(probe->send("idle-e", "KTAN.submitRequest", "job-other"));

  auto handledFuture = handled.get_future();
  auto calledFuture = called.get_future();
  // The 15 s wait leaves room well beyond the unit's 1.5 s sleep; the job callback then gets 1 s
  // more.
  ASSERT_EQ(handledFuture.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_EQ(handledFuture.get(), "unit says no");
  ASSERT_EQ(calledFuture.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(calledFuture.get(), "unit says no");
  EXPECT_EQ(job->status, Job::Status::done);

  // Up to 50 rounds, 100 ms apart, poll the probe until both refusals are in.
  for (int i = 0; i < 50; ++i) {
    (void)probe->pollNow();
    std::lock_guard lock(mutex);
    if (answers.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"KTAN.requestRefused", "KTAN.requestRefused"}));
  // At least one KTAN notification was posted during the test.
  EXPECT_GT(notifications.load(), 0);
  ktv::KTDispatch::remove(std::string(ktv::KTAN::kNotification), "test");
}

}  // namespace
