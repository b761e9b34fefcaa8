// XMessages: the older message exchange, spoken to a dedicated message service by HTTP GET
// queries ("<serverUrl>?action=..."), with records in a tag form, group messages, read flags and
// presence by ping ("!PING" answered by "!PONG").
//
// The service address is the configuration setting "xmessages.url". Every query value is
// percent-encoded. The blocking operations wait for the answer and must not run on the HTTP
// delivery thread; they never throw and report failure by a neutral result after a printed line.
// Polling runs on `pollingTimer`'s own queue while `doPolling` is on: handlers, ping callbacks and
// subject handlers are called from there, one message at a time.
#pragma once

#include "ktvantor/tasks/KTTimer.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ktv {

class XMessage {
 public:
  std::string messageId, replyId, appId, fromId, toId, group;
  std::int64_t timeStamp = 0;  // whole seconds since 1970
  std::int64_t liveTime = 0;   // seconds
  std::string subject, message;
  std::optional<Date> receivedTime;
};

enum class XMUserStatus : std::uint8_t { offline, badPing, mediumPing, goodPing };

struct XMUser {
  std::string id;
  std::int64_t lastSeen = 0;  // whole seconds since 1970
  XMUserStatus status = XMUserStatus::offline;
};

struct XMPing {
  std::int64_t startTime = 0;  // milliseconds since 1970
  std::string to;
  std::function<void(const std::string& userId, double milliseconds)> callback;
};

struct subjectHandler {
  std::string subject;
  std::function<void(const XMessage&)> handler;
};

// The records of an answer, in order: each "<record>...</record>" gives one message, its fields
// taken between their opening and closing tags ("&amp;", "&lt;", "&gt;" read back). A record
// without a messageId is skipped.
[[nodiscard]] std::vector<XMessage> xmParseRecords(std::string_view text);
// The status a ping of this many milliseconds gives: under 250 goodPing, under 1000 mediumPing,
// else badPing.
[[nodiscard]] XMUserStatus xmStatusForPing(double milliseconds);
// The last path component of a received file name, so that a name such as "../x" or "/etc/x"
// cannot lead outside the downloads folder; nothing for ".", "..", an empty name or a name with a
// control character.
[[nodiscard]] std::optional<std::string> xmSafeFileName(std::string_view received);

class XMessages : public std::enable_shared_from_this<XMessages> {
 public:
  static constexpr std::string_view kSendFile = "$_FILE";
  static constexpr std::string_view kTrue = "YES";
  static constexpr std::string_view kFalse = "NO";
  static constexpr std::int64_t kDefaultLiveTime = 300;

  // Sends "deleteOldMessages" once, then is ready; `serverUrl` defaults to "xmessages.url".
  static std::shared_ptr<XMessages> make(std::string fromId, std::string appId, std::string group = {},
                                         std::optional<std::string> serverUrl = std::nullopt);
  ~XMessages();
  XMessages(const XMessages&) = delete;
  XMessages& operator=(const XMessages&) = delete;

  const std::string serverUrl;
  const std::string fromId;
  const std::string appId;
  const std::string group;
  std::int64_t defaultLiveTime = kDefaultLiveTime;
  double pollingInterval = 0.5;
  double pollingIntervalBurst = 0.1;
  std::function<void(const XMessage&)> messageHandler;
  std::filesystem::path downloadsPath;  // "XMessagesDownloads" in the application-support folder
  // A received kSendFile message downloads its file into downloadsPath (unzipped when it came
  // zipped) and calls autoDownloadsHandler with the local file, instead of the message handlers.
  std::atomic<bool> autoDownloadEnabled = false;
  std::function<void(const std::filesystem::path&)> autoDownloadsHandler;

  // Uploads the file (zipped first when `zip`) through VexUp to the attachment folder
  // ("xmessages.filePath", default "/public_html/repository/sendfile/") of the configured FTP
  // repository under a fresh remote name, then sends a kSendFile message describing it.
  bool sendFile(const std::string& toId, const std::filesystem::path& file, bool zip = false);

  // "newMessage"; prints "New message to " and the recipient. True when the service stored it.
  bool sendMessage(const std::string& toId, const std::string& subject, const std::string& message,
                   std::optional<std::int64_t> liveTime = std::nullopt);
  // "readMessages" with firstonly: the next unread, unexpired message for this user.
  [[nodiscard]] std::optional<XMessage> readNextMessage();
  // "xsj" with the unread-messages query: every unread, unexpired message for this user.
  [[nodiscard]] std::vector<XMessage> readUnreadMessages();
  // "readGroupMessages": group messages newer than `timeStamp` (with this subject when not empty).
  [[nodiscard]] std::vector<XMessage> readGroupMessages(std::int64_t timeStamp,
                                                        const std::string& subject = {});
  bool markMessageAsRead(const std::string& messageId);
  bool deleteMessage(const std::string& messageId);
  bool deleteOldMessages();

  // Registers a handler for messages whose subject equals `subject` (later ones win).
  void addSubjectHandler(subjectHandler handler);
  // Sends "!PING"; when the "!PONG" comes back, the callback receives the user and the elapsed
  // milliseconds, and the user's status in `userList` is set by xmStatusForPing.
  bool ping(const std::string& to, std::function<void(const std::string&, double)> callback);
  [[nodiscard]] std::vector<XMUser> userList() const;

  // Starts or stops polling at pollingInterval (pollingIntervalBurst while messages keep coming).
  void setDoPolling(bool on);
  [[nodiscard]] bool doPolling() const;
  // One poll: reads the next message, marks it read, deletes it and dispatches it. True when one came.
  bool pollOnce();

 private:
  XMessages(std::string serverUrl, std::string fromId, std::string appId, std::string group);
  std::optional<std::string> query(const std::string& query);
  void dispatch(const XMessage& message);
  void downloadAttachment(const XMessage& message);
  void schedule(double interval);

  mutable std::mutex mutex_;
  std::vector<subjectHandler> subjectHandlers_;
  std::vector<XMPing> pingList_;
  std::vector<XMUser> userList_;
  bool doPolling_ = false;
  bool burst_ = false;
  KTTimer pollingTimer_;
};

}  // namespace ktv
