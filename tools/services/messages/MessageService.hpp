// The older message service: "GET /xmessages/xmessages.php" with an "action" parameter, answering
// in the tag form the XMessages client reads ("<record><messageId>..</messageId>...</record>",
// one record per message; "&", "<" and ">" inside a value written as "&amp;", "&lt;", "&gt;").
//
// Actions: newMessage, readMessages (firstonly), readGroupMessages, markMessageAsRead,
// deleteMessage, deleteOldMessages, and xsj. "xsj" carries an SQL text from the client: only the
// one shape the client sends (unread, unexpired messages for a user and an application) is
// accepted; its values are parsed out and bound, and anything else is refused with HTTP 400.
// Rows live in the same database as the table service (SQLite by default, PostgreSQL with --db).
// Handlers run on many threads at once; the store keeps one connection behind a mutex.
#pragma once

#include "ServiceModule.hpp"
#include "table/Database.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ktvsvc::messages {

// The values of the one query shape "xsj" accepts:
//   select * from [messages] where [toId]='T' and [appId]='A' and [read]=0 and
//   [timeStamp]+[liveTime]>=N
// (a quote inside T or A doubled). Nothing for any other text.
struct UnreadQuery {
  std::string toId;
  std::string appId;
  std::int64_t now = 0;
};
[[nodiscard]] std::optional<UnreadQuery> parseUnreadQuery(std::string_view sql);

// A message value escaped for the tag form, and back.
[[nodiscard]] std::string escapeTagText(std::string_view text);

struct Answer {
  int status = 200;
  std::string body;
};

class MessageService final : public ServiceModule {
 public:
  explicit MessageService(std::unique_ptr<table::Database> database);

  [[nodiscard]] std::string name() const override { return "messages"; }
  void install(httplib::Server& server, std::size_t bodyLimit) override;
  [[nodiscard]] std::vector<std::string> clientSettings(const std::string& host, int port,
                                                        bool tls) const override;
  [[nodiscard]] std::string storage() const override { return database_->description(); }

  using Params = std::map<std::string, std::string, std::less<>>;
  // Answers one request; `now` is the service's clock in whole seconds.
  [[nodiscard]] Answer handle(const Params& params, std::int64_t now);

 private:
  std::vector<table::ResultRow> query(const std::string& sql, const std::vector<table::SqlValue>& params);

  std::unique_ptr<table::Database> database_;
  std::mutex mutex_;
  std::unique_ptr<table::Connection> connection_;
};

}  // namespace ktvsvc::messages
