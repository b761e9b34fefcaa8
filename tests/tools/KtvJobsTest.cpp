// `ktv jobs`: a master and two slave processes sharing a batch of "hash" jobs through the real
// table service on 127.0.0.1, also with one slave killed mid-job, with the files going through a
// loopback FTP repository, and a master running its jobs itself.
#include "ktvantor/text/KTId.hpp"
#include "ktvantor/text/KTMurmurHash.hpp"
#include "support/FtpTestServer.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestEnvironment.hpp"
#include "testing/ChildProcess.hpp"

#include <gtest/gtest.h>

#include <signal.h>

namespace {

class KtvJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<ktvtest::LoopbackService>(dir_.path() / "service");
    ASSERT_TRUE(service_->running());
    environment_ = service_->environment();
    for (int i = 0; i < 4; ++i) {
      auto file = dir_.path() / ("input " + std::to_string(i) + ".bin");
      ktvtest::writeFile(file,
                         std::string(static_cast<std::size_t>(1000 * (i + 1)), static_cast<char>('a' + i)));
      files_.push_back(file);
    }
  }
  std::unique_ptr<ktvsvc::testing::ChildProcess> slave(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"jobs", "slave", "--class", "hash"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = ktvsvc::testing::ChildProcess::start(KTV_TOOL_PATH, args, {.environment = environment_});
    EXPECT_TRUE(child && child->waitForOutput("waiting as ", std::chrono::seconds(10)));
    return child;
  }
  std::unique_ptr<ktvsvc::testing::ChildProcess> master(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"jobs", "master", "--class", "hash", "--wait", "60"};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const auto& f : files_) args.push_back(f.string());
    return ktvsvc::testing::ChildProcess::start(KTV_TOOL_PATH, args, {.environment = environment_});
  }
  // Every file's line appears once, under the right job, and every job is Done once.
  void expectAllResults(const std::string& output) {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const auto line = files_[i].filename().string() + " " + *ktv::KTId::md5File(files_[i]) + " " +
                        ktv::KTMurmurHash::hash(files_[i], 0) + "\n";
      const auto header = "result " + std::to_string(i + 1) + "/4:\n";
      EXPECT_NE(output.find(header + line), std::string::npos) << output;
      EXPECT_EQ(output.find(header, output.find(header) + 1), std::string::npos) << output;
      const auto done = "job " + std::to_string(i + 1) + "/4: Done\n";
      const auto first = output.find(done);
      EXPECT_NE(first, std::string::npos) << output;
      EXPECT_EQ(output.find(done, first + 1), std::string::npos) << output;
    }
  }

  ktvtest::TempDir dir_;
  std::unique_ptr<ktvtest::LoopbackService> service_;
  std::vector<std::string> environment_;
  std::vector<std::filesystem::path> files_;
};

TEST_F(KtvJobs, TwoSlavesCompleteABatch) {
  auto a = slave();
  auto b = slave();
  // Both are listed as shared computing nodes, waiting.
  auto nodes = ktvsvc::testing::ChildProcess::start(KTV_TOOL_PATH, {"jobs", "nodes", "--class", "hash"},
                                                    {.environment = environment_});
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->wait(), 0);
  for (auto* s : {a.get(), b.get()}) {
    const auto out = s->output();
    const auto address =
        out.substr(out.find("waiting as ") + 11, out.find('\n') - out.find("waiting as ") - 11);
    EXPECT_NE(nodes->output().find(address + "\tktv jobs slave\t"), std::string::npos) << nodes->output();
  }
  EXPECT_NE(nodes->output().find("\thash\tSlave Waiting\t"), std::string::npos) << nodes->output();
  auto m = master({});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->wait(), 0);
  const auto output = m->output();
  for (const char* text : {"Uploading File", "Posted", "Remote Waiting", "Local Downloading Results"}) {
    EXPECT_NE(output.find(text), std::string::npos) << text << "\n" << output;
  }
  expectAllResults(output);
}

TEST_F(KtvJobs, AJobOfAKilledSlaveIsDoneByTheOther) {
  auto stuck = slave({"--slow", "60"});
  auto m = master({"--timeout", "3"});
  ASSERT_TRUE(m);
  // The slow slave accepts a job; it is killed while running it, then a healthy slave comes. The
  // master learns that the job is running from the board row the slave writes.
  ASSERT_TRUE(m->waitForOutput("Remote Executing", std::chrono::seconds(20))) << m->output();
  stuck->stop(SIGKILL);
  auto healthy = slave();
  EXPECT_EQ(m->wait(), 0);
  expectAllResults(m->output());
}

TEST_F(KtvJobs, FilesTravelThroughTheFtpRepositoryAndAreRemovedAfterwards) {
  ktvtest::FtpTestServer ftp;
  for (const auto& setting :
       {"KTV_VEXUP_SERVER=" + ftp.hostAndPort(), "KTV_VEXUP_USER=" + ftp.user(),
        "KTV_VEXUP_PASSWORD=" + ftp.password(), std::string("KTV_KTAN_FILEPATH=/ktan/")}) {
    environment_.push_back(setting);
  }
  auto a = slave();
  auto m = master({});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->wait(), 0);
  expectAllResults(m->output());
  // The inputs went to the repository folder and none is left there.
  ASSERT_TRUE(std::filesystem::is_directory(ftp.root() / "ktan"));
  EXPECT_TRUE(std::filesystem::is_empty(ftp.root() / "ktan"));
}

TEST_F(KtvJobs, AMasterWithNoNodeRunsItsJobsItself) {
  auto m = master({"--local"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->wait(), 0);
  EXPECT_NE(m->output().find("Local Executing"), std::string::npos) << m->output();
  expectAllResults(m->output());
}

// A lone slave slower than the job's timeout: the job is taken back, and with no other node its late
// result still completes it (once) instead of leaving the batch waiting forever.
TEST_F(KtvJobs, ALoneSlowSlaveStillCompletesTheBatch) {
  files_.resize(1);
  auto slow = slave({"--slow", "4"});
  auto m = master({"--timeout", "1"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->wait(), 0) << m->output();
  const auto output = m->output();
  const auto line = files_[0].filename().string() + " " + *ktv::KTId::md5File(files_[0]) + " " +
                    ktv::KTMurmurHash::hash(files_[0], 0) + "\n";
  EXPECT_NE(output.find("result 1/1:\n" + line), std::string::npos) << output;
  EXPECT_EQ(output.find("job 1/1: Done\n"), output.rfind("job 1/1: Done\n")) << output;
}

}  // namespace
