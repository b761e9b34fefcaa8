// GPDB: the client of the remote table service. One form POST per operation to
// "<scheme>://<gpdb.host>[:<gpdb.port>]/gpdb/gpdb.php" (scheme "https", or "http" with
// goNonSecure), carrying "action", "appId", "userId", "table" and "dbtable" and the operation's own
// parameters; reads and deletes are signed over the condition, inserts over the values, updates
// over the condition and the update string, with the shared secret `gpdb.secret` of ktv::Config
// (never sent, printed or logged).
//
// Values go between single quotes with each quote doubled, so a value never ends its field early.
// Selected rows pass a row check against their VALID digest: a row that fails it is kept and a
// line "GPDB.select (row <ID> fails its VALID check" is printed.
//
// Threading: one object may serve several threads (its only state is the thread-safe result
// cache). The synchronous operations block their caller until the answer has arrived and, on the
// HTTP delivery thread, print a refusal and return the neutral result at once; the async twins
// never block. Failure: nothing throws; writes return false and reads an empty result, after
// printing a line ("error: " and the service's errors for a refused write).
#pragma once

#include "ktvantor/cache/KTUniversalPrecalc.hpp"
#include "ktvantor/gpdb/GPDBRecord.hpp"

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ktv {

enum class GPDBAction : std::uint8_t { insert, update, delete_, select, selectDistinct };
// "insert", "update", "delete", "select", "selectDistinct".
[[nodiscard]] std::string_view rawValue(GPDBAction action);

// One error of a write's answer: {"error": code, "sql": "the failing statement or the problem"}.
struct GPDBError {
  int error = 0;
  std::optional<std::string> sql;
  friend bool operator==(const GPDBError&, const GPDBError&) = default;
};
void to_json(nlohmann::json& j, const GPDBError& e);
void from_json(const nlohmann::json& j, GPDBError& e);

class GPDB {
 public:
  // Rows stored under this user id are shared by all users of an application.
  static constexpr std::string_view allUserId = "GPDBEVERYONE";

  // With `localCacheSubFolder`, selects with useCache keep their results (256 entries, key table
  // followed by condition); with `localStorageUrl`, newRecord also writes each META64 text below it.
  GPDB(std::string appId, std::string userId, std::string masterTable,
       std::optional<std::string> localCacheSubFolder = std::nullopt,
       std::optional<std::filesystem::path> localStorageUrl = std::nullopt, bool goNonSecure = false);

  const std::string appId;
  const std::string userId;
  const std::string masterTable;
  const bool goNonSecure;
  const std::optional<std::string> localCacheSubFolder;
  const std::optional<std::filesystem::path> localStorageUrl;

  struct NewRecord {
    std::string table;
    std::optional<std::string> id;  // none: a fresh identifier
    std::string str0, str1, str2, str3, str4;
    std::int64_t num0 = 0, num1 = 0, num2 = 0;
    std::string url;
    std::string meta64;
    std::optional<Date> date0, date1;  // none: NULL
    std::string username;
    std::string password;         // plain; sent as hashPassword(password)
    bool writeOverKeyId = false;  // no effect: a given id is always looked up and overwritten
  };
  // Inserts the row; an id matching one row updates that row instead, an id matching several
  // deletes them first. True when the service accepted every step.
  bool newRecord(const NewRecord& record);
  [[nodiscard]] std::future<bool> asyncNewRecord(NewRecord record);

  // The rows of `table` matching the condition ("" for all), in the service's order.
  [[nodiscard]] std::vector<GPDBRecord> select(const std::string& table, const std::string& condition,
                                               bool useCache = false);
  [[nodiscard]] std::future<std::vector<GPDBRecord>> asyncSelect(std::string table, std::string condition,
                                                                 bool useCache = false);

  // Criteria, each optional; the condition joins the given ones with "and" in this order.
  struct Criteria {
    std::string table;
    std::optional<std::string> id, str0, str1, str2, str3, str4;
    std::optional<std::int64_t> num0;
    std::optional<std::string> username, meta64;
    bool useCache = false;
  };
  [[nodiscard]] std::vector<GPDBRecord> select(const Criteria& criteria);
  [[nodiscard]] std::future<std::vector<GPDBRecord>> asyncSelect(Criteria criteria);
  // The first row of the criteria select, or nothing.
  [[nodiscard]] std::optional<GPDBRecord> selectUnique(Criteria criteria);
  // The distinct values of a column of `table` ("STR0", ...), as texts.
  [[nodiscard]] std::vector<std::string> selectDistinct(const std::string& table, const std::string& fieldId);

  // New values, each optional; absent ones are left as they are.
  struct Changes {
    std::optional<std::string> str0, str1, str2, str3, str4;
    std::optional<std::int64_t> num0, num1, num2;
    std::optional<std::string> url, meta64;
    std::optional<Date> date0, date1;
  };
  bool update(const std::string& table, const std::string& condition, const Changes& changes);
  // The rows with this id (and STR0 = value0, STR1 = value1 when given).
  bool update(const std::string& table, const std::string& id, const std::optional<std::string>& value0,
              const std::optional<std::string>& value1, const Changes& changes);
  [[nodiscard]] std::future<bool> asyncUpdate(std::string table, std::string condition, Changes changes);

  // Deletes the rows matching the condition ("" for all of `table`); `delete` in the wire's terms.
  bool delete_(const std::string& table, const std::string& condition);
  // The rows with the given id, STR0 and STR1 (each optional).
  bool delete_(const std::string& table, const std::optional<std::string>& id,
               const std::optional<std::string>& str0, const std::optional<std::string>& str1);
  [[nodiscard]] std::future<bool> asyncDelete(std::string table, std::string condition);

  // base64 of the lower-case hex MD5 of base64(password) (44 characters).
  [[nodiscard]] static std::string hashPassword(std::string_view password);

  // The texts the operations send (exposed for tools and tests).
  [[nodiscard]] static std::string condition(const Criteria& criteria);
  [[nodiscard]] static std::string updateString(const Changes& changes);
  // The file where newRecord keeps the META64 copy of row `id` of `table`; nothing without
  // localStorageUrl.
  [[nodiscard]] std::optional<std::filesystem::path> localCopy(const std::string& table,
                                                               const std::string& id) const;
  // "<scheme>://<host>[:<port>]/gpdb/gpdb.php" from the configuration.
  [[nodiscard]] std::string endpoint() const;

 private:
  friend class GPDBCall;
  std::shared_ptr<KTUniversalPrecalc<std::string, std::vector<GPDBRecord>>> precalc_;
};

}  // namespace ktv
