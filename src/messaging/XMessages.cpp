/*
 * Client for an HTTP message service at a configured URL. Each action is a GET with
 * percent-encoded parameters, and the answer comes back as <record> blocks of tagged fields, or as
 * JSON for the SQL query. pollOnce fetches one message at a time and marks and deletes it before
 * dispatch routes it. File messages go to the attachment download, "!PING" gets a "!PONG" reply,
 * and "!PONG" settles pending pings and updates the user list; any other subject goes to a
 * matching subject handler or the general one. A timer repeats polling, switching between a normal
 * and a burst interval, and mutex_ guards the handlers, pings, users and polling flags.
 */
#include "ktvantor/messaging/XMessages.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/files/ZipUtils.hpp"
#include "ktvantor/net/HttpSession.hpp"
#include "ktvantor/net/KTNet.hpp"
#include "ktvantor/platform/Folders.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/remote/VexUp.hpp"
#include "ktvantor/text/KTId.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

namespace ktv {
namespace {

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Scans left to right and decodes only these three entities; decoded output is not scanned again.
// "a&amp;lt;b" decodes "&amp;" at index 1, then copies "lt;b", giving "a&lt;b".
std::string unescapeTagText(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char>, 3> kEntities{
      {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.substr(i, entity.size()) == entity) {
        out += c;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// The text between "<tag>" and "</tag>" within `record`, or nothing.
std::optional<std::string> tagValue(std::string_view record, std::string_view tag) {
  // Takes the first opening tag and the first closing tag after it; if either is missing the
  // result is nullopt.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const auto start = record.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  const auto end = record.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return unescapeTagText(record.substr(from, end - from));
}

// Missing text, a leading non-digit or an out-of-range number give 0. from_chars stops at the
// first non-digit, so "12x" gives 12.
std::int64_t integerOf(const std::optional<std::string>& text) {
  std::int64_t value = 0;
  if (text) (void)std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

std::string encoded(std::string_view value) {
  return percentEncode(value);
}

}  // namespace

// Parsing stops at a record with no closing tag. Records with a missing or empty messageId are
// skipped, other missing fields become "" or 0, and receivedTime is the time of parsing.
std::vector<XMessage> xmParseRecords(std::string_view text) {
  std::vector<XMessage> out;
  static constexpr std::string_view kOpen = "<record>";
  static constexpr std::string_view kClose = "</record>";
  for (std::size_t pos = text.find(kOpen); pos != std::string_view::npos; pos = text.find(kOpen, pos)) {
    const auto from = pos + kOpen.size();
    const auto end = text.find(kClose, from);
    if (end == std::string_view::npos) break;
    const auto record = text.substr(from, end - from);
    // pos moves past the record before any continue, so a skipped record is never found again.
    pos = end + kClose.size();
    auto id = tagValue(record, "messageId");
    if (!id || id->empty()) continue;
    XMessage m;
    m.messageId = std::move(*id);
    m.replyId = tagValue(record, "replyId").value_or("");
    m.appId = tagValue(record, "appId").value_or("");
    m.fromId = tagValue(record, "fromId").value_or("");
    m.toId = tagValue(record, "toId").value_or("");
    m.group = tagValue(record, "group").value_or("");
    m.timeStamp = integerOf(tagValue(record, "timeStamp"));
    m.liveTime = integerOf(tagValue(record, "liveTime"));
    m.subject = tagValue(record, "subject").value_or("");
    m.message = tagValue(record, "message").value_or("");
    m.receivedTime = std::chrono::system_clock::now();
    out.push_back(std::move(m));
  }
  return out;
}

// Examples: 100 ms is goodPing, 600 ms is mediumPing, and 1000 ms or more is badPing.
XMUserStatus xmStatusForPing(double milliseconds) {
  if (milliseconds < 250) return XMUserStatus::goodPing;
  if (milliseconds < 1000) return XMUserStatus::mediumPing;
  return XMUserStatus::badPing;
}

// Keeps only the part after the last '/' or '\'. "a/../b.txt" gives "b.txt", while "dir/", "..",
// and names with control characters give nullopt.
std::optional<std::string> xmSafeFileName(std::string_view received) {
  const auto slash = received.find_last_of("/\\");
  const auto name = slash == std::string_view::npos ? received : received.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  return std::string(name);
}

XMessages::XMessages(std::string serverUrl, std::string fromId, std::string appId, std::string group)
    : serverUrl(std::move(serverUrl)),
      fromId(std::move(fromId)),
      appId(std::move(appId)),
      group(std::move(group)),
      downloadsPath(folders::applicationSupport() / "XMessagesDownloads") {}

// Without an explicit URL the config value is used. Old messages are purged once at creation, and
// the result is ignored.
std::shared_ptr<XMessages> XMessages::make(std::string fromId, std::string appId, std::string group,
                                           std::optional<std::string> serverUrl) {
  std::shared_ptr<XMessages> x(
      new XMessages(serverUrl ? std::move(*serverUrl) : Config::get("xmessages.url", ""), std::move(fromId),
                    std::move(appId), std::move(group)));
  (void)x->deleteOldMessages();
  return x;
}

XMessages::~XMessages() {
  pollingTimer_.stop();
}

// An empty URL makes every action fail without touching the network. The query is not encoded
// here, so callers encode each value.
std::optional<std::string> XMessages::query(const std::string& query) {
  if (serverUrl.empty()) {
    print("XMessages: no service address (xmessages.url)");
    return std::nullopt;
  }
  return KTNet::get(serverUrl + "?" + query).get();
}

// Success means the answer holds at least one record with a non-empty messageId.
bool XMessages::sendMessage(const std::string& toId, const std::string& subject, const std::string& message,
                            std::optional<std::int64_t> liveTime) {
  print("New message to " + toId);
  auto answer = query("action=newMessage&toId=" + encoded(toId) + "&group=" + encoded(group) +
                      "&appId=" + encoded(appId) + "&fromId=" + encoded(fromId) +
                      "&liveTime=" + std::to_string(liveTime.value_or(defaultLiveTime)) +
                      "&subject=" + encoded(subject) + "&message=" + encoded(message));
  return answer && !xmParseRecords(*answer).empty();
}

std::optional<XMessage> XMessages::readNextMessage() {
  auto answer =
      query("action=readMessages&toId=" + encoded(fromId) + "&appId=" + encoded(appId) + "&firstonly=yes");
  if (!answer) return std::nullopt;
  auto records = xmParseRecords(*answer);
  if (records.empty()) return std::nullopt;
  return std::move(records.front());
}

// Single quotes are doubled so the ids stay inside their SQL literals, and the whole statement is
// then percent-encoded. A message counts while timeStamp+liveTime is at least now in seconds;
// timeStamp 1000 with liveTime 30 is still returned at now=1030.
std::vector<XMessage> XMessages::readUnreadMessages() {
  auto quotedValue = [](std::string_view v) {
    std::string out;
    for (char c : v) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out;
  };
  const auto now = nowMillis() / 1000;
  const std::string sql = "select * from [messages] where [toId]='" + quotedValue(fromId) +
                          "' and [appId]='" + quotedValue(appId) +
                          "' and [read]=0 and [timeStamp]+[liveTime]>=" + std::to_string(now);
  auto answer = query("action=xsj&sql=" + encoded(sql));
  std::vector<XMessage> out;
  // An answer of "null", or one not starting with {"data":, yields an empty list.
  if (!answer || *answer == "null" || !answer->starts_with("{\"data\":")) return out;
  try {
    const auto parsed = nlohmann::json::parse(*answer);
    for (const auto& r : parsed.at("data")) {
      XMessage m;
      // value() with a string default throws if the field holds another JSON type. The catch below
      // then empties the whole result, so partial lists are never returned.
      m.messageId = r.value("messageId", "");
      m.replyId = r.value("replyId", "");
      m.appId = r.value("appId", "");
      m.fromId = r.value("fromId", "");
      m.toId = r.value("toId", "");
      m.group = r.value("group", "");
      m.timeStamp = integerOf(r.value("timeStamp", ""));
      m.liveTime = integerOf(r.value("liveTime", ""));
      m.subject = r.value("subject", "");
      m.message = r.value("message", "");
      m.receivedTime = std::chrono::system_clock::now();
      out.push_back(std::move(m));
    }
  } catch (const nlohmann::json::exception& e) {
    print(std::string("XMessages.readUnreadMessages (undecodable answer: ") + e.what());
    out.clear();
  }
  return out;
}

std::vector<XMessage> XMessages::readGroupMessages(std::int64_t timeStamp, const std::string& subject) {
  auto answer =
      query("action=readGroupMessages&group=" + encoded(group) + "&timeStamp=" + std::to_string(timeStamp) +
            "&subject=" + encoded(subject) + "&appId=" + encoded(appId));
  return answer ? xmParseRecords(*answer) : std::vector<XMessage>{};
}

bool XMessages::markMessageAsRead(const std::string& messageId) {
  // True only for an answer of exactly "OK"; a failed request gives nullopt, which never compares
  // equal.
  return query("action=markMessageAsRead&messageId=" + encoded(messageId)) == "OK";
}

bool XMessages::deleteMessage(const std::string& messageId) {
  return query("action=deleteMessage&messageId=" + encoded(messageId)) == "OK";
}

bool XMessages::deleteOldMessages() {
  return query("action=deleteOldMessages") == "OK";
}

void XMessages::addSubjectHandler(subjectHandler handler) {
  std::lock_guard lock(mutex_);
  // New handlers go to the front, so dispatch's first-match search finds the newest handler for a
  // subject.
  subjectHandlers_.insert(subjectHandlers_.begin(), std::move(handler));
}

bool XMessages::ping(const std::string& to, std::function<void(const std::string&, double)> callback) {
  {
    std::lock_guard lock(mutex_);
    // The ping is recorded before sending, so a quick PONG finds it. If the send fails, the entry
    // stays in the list.
    pingList_.push_back(XMPing{nowMillis(), to, std::move(callback)});
  }
  return sendMessage(to, "!PING", "", 30);
}

std::vector<XMUser> XMessages::userList() const {
  std::lock_guard lock(mutex_);
  return userList_;
}

namespace {

std::shared_ptr<VexUp> attachmentRepository() {
  // A new repository handle is set up on every call.
  return VexUp::setup(std::nullopt, Config::get("xmessages.filePath", "/public_html/repository/sendfile/"));
}

std::string tagged(std::string_view tag, std::string_view value) {
  // The value is inserted as given; callers escape it first.
  return "<" + std::string(tag) + ">" + std::string(value) + "</" + std::string(tag) + ">";
}

// Names in a message body go through the tag escapes, so "<" or "&" in a file name cannot end a tag.
std::string escapedTagText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

}  // namespace

// The name is checked before any work. A zipped copy goes to a temp file with a fresh id, which is
// removed on zip failure and after the upload. The remote name is a new id plus the extension, so
// the original name travels only in the message body.
bool XMessages::sendFile(const std::string& toId, const std::filesystem::path& file, bool zip) {
  const auto originalName = xmSafeFileName(file.filename().string());
  if (!originalName) {
    print("XMessages.sendFile (bad file name " + file.string());
    return false;
  }
  std::filesystem::path upload = file;
  std::optional<std::filesystem::path> zipped;
  if (zip) {
    print("Compressing file " + *originalName);
    zipped = std::filesystem::temp_directory_path() / (KTId::newId("", "", true) + ".zip");
    if (!ZipUtils::zipFile(file.string(), zipped->string())) {
      std::error_code ignored;
      std::filesystem::remove(*zipped, ignored);
      return false;
    }
    upload = *zipped;
  }
  const auto remoteName = KTId::newId("", "", true) + (zip ? ".zip" : file.extension().string());
  const auto outcome = attachmentRepository()->uploadFileResult(upload.string(), remoteName);
  if (zipped) {
    std::error_code ignored;
    std::filesystem::remove(*zipped, ignored);
  }
  if (!outcome.success) return false;
  const auto body = tagged("remoteFileName", escapedTagText(remoteName)) +
                    tagged("originalFileName", escapedTagText(*originalName)) +
                    tagged("zipped", zip ? kTrue : kFalse);
  return sendMessage(toId, std::string(kSendFile), body);
}

void XMessages::downloadAttachment(const XMessage& message) {
  // Both names pass through xmSafeFileName, so each is reduced to a single final component under
  // downloadsPath. An error from create_directories is ignored and shows up as a failed download.
  const auto remoteName = xmSafeFileName(tagValue(message.message, "remoteFileName").value_or(""));
  const auto originalName = xmSafeFileName(tagValue(message.message, "originalFileName").value_or(""));
  if (!remoteName || !originalName) {
    print("XMessages: refused file message " + message.messageId);
    return;
  }
  // Counts as zipped only when the tag text equals kTrue exactly.
  const bool zipped = tagValue(message.message, "zipped") == kTrue;
  std::error_code error;
  std::filesystem::create_directories(downloadsPath, error);
  print("Downloading file " + *originalName);
  // Zipped files land under their remote name first and are unpacked next to it.
  const auto local = downloadsPath / (zipped ? *remoteName : *originalName);
  if (!attachmentRepository()->downloadFile(*remoteName, local.string()).success) return;
  auto result = local;
  if (zipped) {
    print("Unzipping file " + *originalName);
    const bool unzipped = ZipUtils::unzipFile(local.string(), downloadsPath.string());
    // The archive is removed whether or not unpacking worked. The result must be a regular file
    // named like the original inside the archive.
    std::filesystem::remove(local, error);
    if (!unzipped) return;
    result = downloadsPath / *originalName;
    if (!std::filesystem::is_regular_file(result, error)) {
      print("XMessages: " + *originalName + " is not in the archive of " + message.messageId);
      return;
    }
  }
  print("File " + *originalName + " downloaded!");
  if (autoDownloadsHandler) autoDownloadsHandler(result);
}

void XMessages::dispatch(const XMessage& message) {
  // File messages are intercepted only while autoDownloadEnabled; otherwise they fall through to
  // the subject handlers.
  if (message.subject == kSendFile && autoDownloadEnabled) {
    downloadAttachment(message);
    return;
  }
  if (message.subject == "!PING") {
    (void)sendMessage(message.fromId, "!PONG", message.messageId, 30);
    return;
  }
  if (message.subject == "!PONG") {
    std::vector<XMPing> answered;
    const auto now = nowMillis();
    {
      std::lock_guard lock(mutex_);
      // Every outstanding ping to that sender is moved to the end and removed, so one PONG answers
      // them all. Status uses the first one in list order: pings at 1000 and 1400 answered at 1600
      // give 600 ms, which is mediumPing, while the callbacks get 600 and 200.
      auto split = std::stable_partition(pingList_.begin(), pingList_.end(),
                                         [&](const XMPing& p) { return p.to != message.fromId; });
      answered.assign(std::make_move_iterator(split), std::make_move_iterator(pingList_.end()));
      pingList_.erase(split, pingList_.end());
      if (!answered.empty()) {
        const auto elapsed = static_cast<double>(now - answered.front().startTime);
        auto user = std::find_if(userList_.begin(), userList_.end(),
                                 [&](const XMUser& u) { return u.id == message.fromId; });
        if (user == userList_.end()) user = userList_.insert(userList_.end(), XMUser{message.fromId});
        user->lastSeen = now / 1000;
        user->status = xmStatusForPing(elapsed);
      }
    }
    // Callbacks run after the lock is released, so they may call ping or other members that lock
    // mutex_.
    for (auto& p : answered) {
      if (p.callback) p.callback(message.fromId, static_cast<double>(now - p.startTime));
    }
    return;
  }
  std::function<void(const XMessage&)> handler;
  {
    std::lock_guard lock(mutex_);
    for (const auto& h : subjectHandlers_) {
      if (h.subject == message.subject) {
        handler = h.handler;
        break;
      }
    }
  }
  // The general messageHandler is used only when no subject handler matches.
  if (!handler) handler = messageHandler;
  if (handler) handler(message);
}

// Returns true whenever a message was fetched, even if its handler threw.
bool XMessages::pollOnce() {
  auto message = readNextMessage();
  if (!message) return false;
  // Marked read and deleted before dispatch, so a handler that is slow or throws never sees the
  // same message again.
  (void)markMessageAsRead(message->messageId);
  (void)deleteMessage(message->messageId);
  try {
    dispatch(*message);
  } catch (const std::exception& e) {
    print(std::string("XMessages.pollOnce (handler failed: ") + e.what());
  }
  return true;
}

void XMessages::schedule(double interval) {
  std::weak_ptr<XMessages> weak = weak_from_this();
  // The timer holds only a weak pointer, so polling does not keep the object alive.
  pollingTimer_.loop("XMessages.polling", interval, false, [weak] {
    auto self = weak.lock();
    if (!self) return;
    const bool got = self->pollOnce();
    std::lock_guard lock(self->mutex_);
    // The timer is rescheduled only when the state flips. A message during normal pace switches to
    // pollingIntervalBurst, and an empty poll during a burst switches back.
    if (self->doPolling_ && got != self->burst_) {
      // Fast while messages keep coming, back to the normal pace at the first empty poll.
      self->burst_ = got;
      self->schedule(got ? self->pollingIntervalBurst : self->pollingInterval);
    }
  });
}

void XMessages::setDoPolling(bool on) {
  std::lock_guard lock(mutex_);
  doPolling_ = on;
  // burst_ is reset so the next poll that finds a message starts a burst.
  burst_ = false;
  if (on) {
    schedule(pollingInterval);
  } else {
    pollingTimer_.stop();
  }
}

bool XMessages::doPolling() const {
  std::lock_guard lock(mutex_);
  return doPolling_;
}

}  // namespace ktv
