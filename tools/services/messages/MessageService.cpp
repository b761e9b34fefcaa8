/*
 * Serves a message store through one GET endpoint. install() gathers the query parameters,
 * refusing any key given twice, and passes them with the current time to handle(), which
 * dispatches on action. Each action binds its values as parameters of fixed SQL run through
 * query(), which shares one connection among all workers under a lock and reconnects when needed.
 * Answers are <record> elements, plain "OK", or JSON for xsj. For xsj, the client-written SQL is
 * accepted only in one exact form and is never executed.
 */
#include "messages/MessageService.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>

namespace ktvsvc::messages {
namespace {

using table::SqlValue;

// kColumns and kTags pair up by position: column i of a row is written under tag i, so row_key
// appears as messageId and grp as group. The two lists must change together.
constexpr std::string_view kColumns =
    "row_key, reply_id, app_id, from_id, to_id, grp, time_stamp, live_time, subject, message";
constexpr std::array<std::string_view, 10> kTags = {"messageId", "replyId", "appId",     "fromId",
                                                    "toId",      "group",   "timeStamp", "liveTime",
                                                    "subject",   "message"};

// Thrown by the parameter helpers and caught at the end of handle(), which answers 400 with
// "refused: " followed by this text.
struct Refusal {
  std::string what;
};

// An absent parameter is refused; a parameter present with an empty value is returned as it is.
const std::string& required(const MessageService::Params& params, std::string_view name) {
  auto it = params.find(name);
  if (it == params.end()) throw Refusal{"missing parameter " + std::string(name)};
  return it->second;
}

std::string optionalParam(const MessageService::Params& params, std::string_view name) {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// The whole text must be a decimal integer: "30" passes, but "", "30s", "+30" or a value beyond 64
// bits is refused.
std::int64_t integer(std::string_view text, std::string_view name) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    throw Refusal{"parameter " + std::string(name) + " is not an integer"};
  }
  return value;
}

// Each row becomes <record><messageId>…</messageId>…<message>…</message></record>, with nothing
// between records, and a NULL column becomes an empty element. Each row needs the columns of
// kColumns in that order.
std::string records(const std::vector<table::ResultRow>& rows) {
  std::string out;
  for (const auto& row : rows) {
    out += "<record>";
    for (std::size_t i = 0; i < kTags.size(); ++i) {
      out += "<" + std::string(kTags[i]) + ">" + escapeTagText(row[i].value_or("")) + "</" +
             std::string(kTags[i]) + ">";
    }
    out += "</record>";
  }
  return out;
}

// A cursor over the xsj text: literal words, quoted values, decimal integers.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  // Matches exactly, with no space skipping or case folding; on a mismatch the cursor does not
  // move.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Reads an SQL-style quoted string in which a doubled quote stands for one, so 'O''Neil' yields
  // O'Neil. A missing closing quote gives nothing.
  std::optional<std::string> quotedValue() {
    if (!literal("'")) return std::nullopt;
    std::string value;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c != '\'') {
        value += c;
      } else if (pos_ < text_.size() && text_[pos_] == '\'') {
        value += '\'';
        ++pos_;
      } else {
        return value;
      }
    }
    return std::nullopt;
  }
  std::optional<std::int64_t> number() {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + text_.size(), value);
    if (ec != std::errc{}) return std::nullopt;
    pos_ = static_cast<std::size_t>(end - text_.data());
    return value;
  }
  [[nodiscard]] bool atEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Accepts only this exact text, spaces and brackets included. For example "…[toId]='bob' and
// [appId]='chat' and …>=500" yields bob, chat and 500. Any trailing text after the number gives
// nothing.
std::optional<UnreadQuery> parseUnreadQuery(std::string_view sql) {
  Reader r(sql);
  UnreadQuery q;
  if (!r.literal("select * from [messages] where [toId]=")) return std::nullopt;
  auto to = r.quotedValue();
  if (!to || !r.literal(" and [appId]=")) return std::nullopt;
  auto app = r.quotedValue();
  if (!app || !r.literal(" and [read]=0 and [timeStamp]+[liveTime]>=")) return std::nullopt;
  auto now = r.number();
  if (!now || !r.atEnd()) return std::nullopt;
  return UnreadQuery{std::move(*to), std::move(*app), *now};
}

std::string escapeTagText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Only &, < and > are replaced, because values appear as element text and never inside
  // attributes.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

MessageService::MessageService(std::unique_ptr<table::Database> database)
    : database_(std::move(database)), connection_(database_->connect()) {
  // The dialect supplies the row-key column and the text type, so one statement suits both SQLite
  // and PostgreSQL. The index matches the to_id, app_id and is_read filter of readMessages and
  // xsj.
  const auto& d = database_->dialect();
  const std::string text(d.textType);
  (void)query("CREATE TABLE IF NOT EXISTS xmessages (" + std::string(d.rowKeyColumn) + ", reply_id " + text +
                  " NOT NULL, app_id " + text + " NOT NULL, from_id " + text + " NOT NULL, to_id " + text +
                  " NOT NULL, grp " + text +
                  " NOT NULL, time_stamp BIGINT NOT NULL, live_time BIGINT NOT NULL, " + "subject " + text +
                  " NOT NULL, message " + text + " NOT NULL, is_read INTEGER NOT NULL)",
              {});
  (void)query("CREATE INDEX IF NOT EXISTS xmessages_by_to ON xmessages (to_id, app_id, is_read)", {});
}

std::vector<table::ResultRow> MessageService::query(const std::string& sql,
                                                    const std::vector<SqlValue>& params) {
  // All handler threads share connection_, so they take this lock. A missing or unhealthy
  // connection is replaced before the statement runs.
  std::lock_guard lock(mutex_);
  if (!connection_ || !connection_->healthy()) connection_ = database_->connect();
  return connection_->query(sql, params);
}

Answer MessageService::handle(const Params& params, std::int64_t now) {
  const std::string select = "SELECT " + std::string(kColumns) + " FROM xmessages WHERE ";
  try {
    const auto& action = required(params, "action");
    if (action == "newMessage") {
      // time_stamp is the server's now, not a client value, and replyId and group default to
      // empty. The braced list is evaluated left to right, so the first missing parameter is the
      // one named in the refusal. RETURNING gives back the stored row with its new row_key.
      auto rows = query(
          "INSERT INTO xmessages (reply_id, app_id, from_id, to_id, grp, time_stamp, live_time, subject, "
          "message, is_read) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0) RETURNING " +
              std::string(kColumns),
          {optionalParam(params, "replyId"), required(params, "appId"), required(params, "fromId"),
           required(params, "toId"), optionalParam(params, "group"), now,
           integer(required(params, "liveTime"), "liveTime"), required(params, "subject"),
           required(params, "message")});
      return {200, records(rows)};
    }
    if (action == "readMessages") {
      // Selects unread, unexpired messages for toId in appId, oldest row_key first; firstonly=yes
      // keeps only the first. Reading does not mark them as read.
      const bool firstOnly = optionalParam(params, "firstonly") == "yes";
      auto rows = query(select + "to_id = ? AND app_id = ? AND is_read = 0 AND time_stamp + live_time >= ? " +
                            "ORDER BY row_key" + (firstOnly ? " LIMIT 1" : ""),
                        {required(params, "toId"), required(params, "appId"), now});
      return {200, records(rows)};
    }
    if (action == "readGroupMessages") {
      const auto subject = optionalParam(params, "subject");
      // Selects group messages with time_stamp strictly after timeStamp that have not expired. A
      // non-empty subject adds a fifth placeholder and its value together.
      std::vector<SqlValue> values{required(params, "group"), required(params, "appId"),
                                   integer(required(params, "timeStamp"), "timeStamp"), now};
      std::string sql = select + "grp = ? AND app_id = ? AND time_stamp > ? AND time_stamp + live_time >= ?";
      if (!subject.empty()) {
        sql += " AND subject = ?";
        values.emplace_back(subject);
      }
      return {200, records(query(sql + " ORDER BY row_key", values))};
    }
    if (action == "markMessageAsRead" || action == "deleteMessage") {
      // An id that matches no row still answers OK.
      const auto id = integer(required(params, "messageId"), "messageId");
      (void)query(action == "deleteMessage" ? "DELETE FROM xmessages WHERE row_key = ?"
                                            : "UPDATE xmessages SET is_read = 1 WHERE row_key = ?",
                  {id});
      return {200, "OK"};
    }
    // Deletes every message whose lifetime ended before now, whether read or not.
    if (action == "deleteOldMessages") {
      (void)query("DELETE FROM xmessages WHERE time_stamp + live_time < ?", {now});
      return {200, "OK"};
    }
    if (action == "xsj") {
      // The client's SQL is never run: its three values are bound into the same statement that
      // readMessages uses.
      auto q = parseUnreadQuery(required(params, "sql"));
      if (!q) return {400, "refused: only the unread-messages query is accepted"};
      auto rows = query(select + "to_id = ? AND app_id = ? AND is_read = 0 AND time_stamp + live_time >= ? " +
                            "ORDER BY row_key",
                        {q->toId, q->appId, q->now});
      // When nothing matches, the answer is the literal null rather than an empty array.
      if (rows.empty()) return {200, "null"};
      // ordered_json keeps the keys in kTags order, giving {"data":[{"messageId":…,…}]}.
      nlohmann::ordered_json data = nlohmann::ordered_json::array();
      for (const auto& row : rows) {
        nlohmann::ordered_json record;
        for (std::size_t i = 0; i < kTags.size(); ++i) record[std::string(kTags[i])] = row[i].value_or("");
        data.push_back(std::move(record));
      }
      return {200, nlohmann::ordered_json{{"data", std::move(data)}}.dump()};
    }
    return {400, "refused: unknown action"};
  } catch (const Refusal& r) {
    return {400, "refused: " + r.what};
  } catch (const table::StoreError&) {
    return {500, "storage failure"};
  }
}

std::vector<std::string> MessageService::clientSettings(const std::string& host, int port, bool tls) const {
  return {std::string("xmessages.url = ") + (tls ? "https://" : "http://") + host + ":" +
          std::to_string(port) + "/xmessages/xmessages.php"};
}

void MessageService::install(httplib::Server& server, std::size_t /*bodyLimit*/) {
  server.Get("/xmessages/xmessages.php", [this](const httplib::Request& request,
                                                httplib::Response& response) {
    Params params;
    for (const auto& [key, value] : request.params) {
      // A key given twice is refused rather than choosing one of its values.
      if (!params.emplace(key, value).second) {
        response.status = 400;
        response.set_content("refused: parameter " + key + " given twice", "text/plain");
        return;
      }
    }
    // Whole seconds since the epoch, the same unit in which time_stamp plus live_time is compared.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto answer = handle(params, now);
    response.status = answer.status;
    response.set_content(answer.body, "text/plain; charset=utf-8");
  });
}

}  // namespace ktvsvc::messages
