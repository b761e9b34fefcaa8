// XMessages against the reference message service of `ktv-services` on 127.0.0.1.
#include "ktvantor/core/Config.hpp"
#include "ktvantor/messaging/XMessages.hpp"
#include "support/FtpTestServer.hpp"
#include "support/TestEnvironment.hpp"
#include "testing/ServiceProcess.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

// Shared secret handed to the service process when the suite starts it.
constexpr const char* kSecret = "abcdefghijklmnopqr";

class XMessagesTest : public ::testing::Test {
 protected:
  // Starts the ktv-services binary at KTV_SERVICES_PATH once for the whole suite, with its data
  // under the temporary home. A failed start fails the suite with the reported error.
  static void SetUpTestSuite() {
    std::string error;
    service_ = ktvsvc::testing::ServiceProcess::start(
        KTV_SERVICES_PATH, {"--data", (ktvtest::temporaryHome() / "xmessages-service").string()}, kSecret,
        error);
    ASSERT_TRUE(service_) << error;
  }
  static void TearDownTestSuite() { service_.reset(); }

  static std::string url() {
    return "http://127.0.0.1:" + std::to_string(service_->port()) + "/xmessages/xmessages.php";
  }
  // Every endpoint belongs to group1, which the group read test checks; app defaults to app.
  static std::shared_ptr<ktv::XMessages> endpoint(const std::string& user, const std::string& app = "app") {
    return ktv::XMessages::make(user, app, "group1", url());
  }
  // Sends an xsj action carrying raw SQL straight to the service, bypassing XMessages, to test
  // which query shapes the service itself accepts.
  static httplib::Result rawQuery(const std::string& sql) {
    httplib::Client client("127.0.0.1", service_->port());
    return client.Get("/xmessages/xmessages.php", httplib::Params{{"action", "xsj"}, {"sql", sql}},
                      httplib::Headers{});
  }

  static inline std::unique_ptr<ktvsvc::testing::ServiceProcess> service_;
};

// readUnreadMessages returns both messages without marking them read. pollOnce then still finds
// one per call: true twice, and false on the third call when none is left.
TEST_F(XMessagesTest, MessagesTravelIntactAndAreReadOnce) {
  auto alice = endpoint("alice");
  auto bob = endpoint("bob");
  const std::string body = "He said \"hi\" & <left>\nsecond line 'quoted' %20 +";
  ASSERT_TRUE(alice->sendMessage("bob", "greeting", body));
  ASSERT_TRUE(alice->sendMessage("bob", "second", "two"));

  auto unread = bob->readUnreadMessages();
  ASSERT_EQ(unread.size(), 2U);
  EXPECT_EQ(unread[0].message, body);
  EXPECT_EQ(unread[0].fromId, "alice");
  // No live time was given to sendMessage, so kDefaultLiveTime is stored.
  EXPECT_EQ(unread[0].liveTime, ktv::XMessages::kDefaultLiveTime);

  std::vector<ktv::XMessage> seen;
  bob->messageHandler = [&](const ktv::XMessage& m) { seen.push_back(m); };
  EXPECT_TRUE(bob->pollOnce());
  EXPECT_TRUE(bob->pollOnce());
  EXPECT_FALSE(bob->pollOnce());
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].subject, "greeting");
  EXPECT_EQ(seen[0].message, body);
  EXPECT_TRUE(bob->readUnreadMessages().empty());
  // Another application of the same user sees none of them.
  EXPECT_FALSE(endpoint("bob", "other")->readNextMessage());
}

TEST_F(XMessagesTest, ExpiredMessagesAreNeverRead) {
  auto alice = endpoint("alice2");
  // A live time of -1 makes the message expired at once, so neither read path returns it.
  ASSERT_TRUE(alice->sendMessage("carol", "stale", "x", -1));
  auto carol = endpoint("carol");
  EXPECT_FALSE(carol->readNextMessage());
  EXPECT_TRUE(carol->readUnreadMessages().empty());
}

TEST_F(XMessagesTest, SubjectHandlersAndGroupMessages) {
  auto dan = endpoint("dan");
  auto erin = endpoint("erin");
  std::string handled;
  bool general = false;
  erin->addSubjectHandler({"job", [&](const ktv::XMessage& m) { handled = m.message; }});
  erin->messageHandler = [&](const ktv::XMessage&) { general = true; };
  // Group messages are read from five seconds before the send, so the timestamp filter includes
  // the message sent next.
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      5;
  ASSERT_TRUE(dan->sendMessage("erin", "job", "payload"));
  auto group = erin->readGroupMessages(before, "job");
  ASSERT_EQ(group.size(), 1U);
  EXPECT_EQ(group[0].group, "group1");
  // A matching subject handler is used in place of messageHandler, which stays uncalled.
  EXPECT_TRUE(erin->pollOnce());
  EXPECT_EQ(handled, "payload");
  EXPECT_FALSE(general);
  EXPECT_TRUE(erin->readGroupMessages(before, "nothing").empty());
}

TEST_F(XMessagesTest, PingIsAnsweredByPongWithElapsedMilliseconds) {
  auto frank = endpoint("frank");
  auto gina = endpoint("gina");
  // Both sides poll by themselves, so the ping and its pong travel without pollOnce calls. The
  // callback gets the answering user and the elapsed milliseconds.
  gina->setDoPolling(true);
  frank->setDoPolling(true);
  std::promise<std::pair<std::string, double>> pong;
  ASSERT_TRUE(frank->ping("gina", [&](const std::string& user, double ms) { pong.set_value({user, ms}); }));
  auto answer = pong.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(8)), std::future_status::ready);
  const auto [user, ms] = answer.get();
  EXPECT_EQ(user, "gina");
  EXPECT_GE(ms, 0.0);
  // After the pong, frank's user list holds one user whose status is not offline.
  ASSERT_EQ(frank->userList().size(), 1U);
  EXPECT_NE(frank->userList()[0].status, ktv::XMUserStatus::offline);
  gina->setDoPolling(false);
  frank->setDoPolling(false);
}

// Only the exact unread-query shape passes, here with the quote in o'brien doubled, and an empty
// result comes back as the body null. A bare select, a delete, an added or clause, a trailing
// second statement and an unbalanced quote each get status 400.
TEST_F(XMessagesTest, ServiceAcceptsOnlyTheUnreadQueryShape) {
  auto ok = rawQuery(
      "select * from [messages] where [toId]='o''brien' and [appId]='app' and [read]=0 and "
      "[timeStamp]+[liveTime]>=0");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "null");
  for (const std::string sql : {
           "select * from [messages]",
           "delete from [messages]",
           "select * from [messages] where [toId]='x' or 1=1 and [appId]='app' and [read]=0 and "
           "[timeStamp]+[liveTime]>=0",
           "select * from [messages] where [toId]='x' and [appId]='app' and [read]=0 and "
           "[timeStamp]+[liveTime]>=0; drop table xmessages",
           "select * from [messages] where [toId]='x'' and [appId]='app' and [read]=0 and "
           "[timeStamp]+[liveTime]>=0",
       }) {
    auto refused = rawQuery(sql);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << sql;
  }
}

TEST(XMessagesNames, ReceivedFileNamesStayInsideTheDownloadsFolder) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"report.pdf", "report.pdf"},   {"../x", "x"},        {"/etc/x", "x"},        {"a/b/../../c", "c"},
      {"..\\..\\win.ini", "win.ini"}, {"..", std::nullopt}, {"dir/", std::nullopt}, {"a\nb", std::nullopt},
  };
  // Names are cut to their last component after either kind of slash. The name .., a name ending
  // in a slash, and a name with a line break give no name at all.
  for (const auto& [in, out] : cases) EXPECT_EQ(ktv::xmSafeFileName(in), out) << in;
}

// Records are read in order: tag contents are decoded from their entities and numbers are parsed.
// The second record, which has no messageId, is dropped.
TEST(XMessagesRecords, TagFormIsParsedInOrder) {
  const auto records = ktv::xmParseRecords(
      "<record><messageId>7</messageId><replyId></replyId><appId>a</appId><fromId>f</fromId><toId>t</toId>"
      "<group>g</group><timeStamp>100</timeStamp><liveTime>300</liveTime><subject>s</subject>"
      "<message>1 &lt; 2 &amp;&amp; x</message></record><record><subject>no id</subject></record>");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].messageId, "7");
  EXPECT_EQ(records[0].timeStamp, 100);
  EXPECT_EQ(records[0].liveTime, 300);
  EXPECT_EQ(records[0].message, "1 < 2 && x");
}

// A file travels as a "$_FILE" message: uploaded to the FTP repository, downloaded (and
// unzipped) into the receiver's downloads folder; a hostile name never leaves that folder.
TEST_F(XMessagesTest, FileAttachmentsTravelThroughTheFtpRepository) {
  // The FTP server is a function-local static, built once and kept for the rest of the process.
  // The vexup and xmessages settings point file transfer at it, and they are unset at the end of
  // the test.
  static ktvtest::FtpTestServer ftp;
  ktv::Config::set("vexup.server", ftp.hostAndPort());
  ktv::Config::set("vexup.user", ftp.user());
  ktv::Config::set("vexup.password", ftp.password());
  ktv::Config::set("xmessages.filePath", "/sendfile/");
  ktvtest::TempDir dir;
  const auto source = dir.path() / "report one.txt";
  ktvtest::writeFile(source.string(), "line 1\nline 2\n");

  auto alice = endpoint("alice-f");
  auto bob = endpoint("bob-f");
  // Auto-download is on, and each file landing in downloadsPath is reported through the handler.
  bob->downloadsPath = dir.path() / "downloads";
  bob->autoDownloadEnabled = true;
  std::vector<std::filesystem::path> received;
  bob->autoDownloadsHandler = [&](const std::filesystem::path& p) { received.push_back(p); };

  // The file is sent plain, then zipped. Each time it arrives with its original name and content,
  // and is then removed so the next round and the emptiness check start clean.
  for (const bool zip : {false, true}) {
    ASSERT_TRUE(alice->sendFile("bob-f", source, zip));
    ASSERT_TRUE(bob->pollOnce());
    ASSERT_EQ(received.size(), zip ? 2U : 1U);
    EXPECT_EQ(received.back(), bob->downloadsPath / "report one.txt");
    EXPECT_EQ(ktvtest::readFile(received.back()), "line 1\nline 2\n");
    std::filesystem::remove(received.back());
  }
  // Only the file itself is left in the downloads folder (no zip behind).
  EXPECT_TRUE(std::filesystem::is_empty(bob->downloadsPath));

  // A forged message naming paths outside the folder: reduced to their last component.
  ktvtest::writeFile((ftp.root() / "sendfile" / "x").string(), "forged");
  // The remote name climbs out of the send folder and is reduced to x, the file planted just
  // above. The original name is reduced to evil inside downloadsPath, and nothing is written
  // beside that folder.
  ASSERT_TRUE(alice->sendMessage("bob-f", "$_FILE",
                                 "<remoteFileName>../../sendfile/x</remoteFileName>"
                                 "<originalFileName>/etc/../../evil</originalFileName><zipped>NO</zipped>"));
  ASSERT_TRUE(bob->pollOnce());
  ASSERT_EQ(received.size(), 3U);
  EXPECT_EQ(received.back(), bob->downloadsPath / "evil");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "evil"));
  // Unset so later tests start without these settings.
  for (const auto* key : {"vexup.server", "vexup.user", "vexup.password", "xmessages.filePath"}) {
    ktv::Config::set(key, std::nullopt);
  }
}

}  // namespace
