/*
 * Talks to a remote GPDB service through HTTP posts. GPDB builds condition and update texts from
 * optional column values, and GPDBCall posts each action with the app, user and table parameters,
 * signs it with the configured shared secret and decodes the JSON answer. Each public call first
 * copies the object's settings into a shared Context, so chained requests (a look-up followed by
 * an update, delete or insert) only use that copy. The blocking methods call their async twins and
 * wait on the future. Selects may go through an optional precalc cache, and new records may also
 * leave a local copy file.
 */
#include "ktvantor/gpdb/GPDB.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/files/Files.hpp"
#include "ktvantor/net/HttpSession.hpp"
#include "ktvantor/net/NetUtilsPost.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/text/Base64.hpp"
#include "ktvantor/text/KTId.hpp"
#include "text/PercentEscape.hpp"

namespace ktv {

namespace {

// Capacity handed to the precalc cache, which is made only when a local cache subfolder is given.
constexpr int kCacheSize = 256;

using Answer = std::optional<std::string>;
using Rows = std::vector<GPDBRecord>;

// A file name that stays one entry of its folder: "%", "/" and NUL are percent-escaped, and the
// names "", "." and ".." are escaped as a whole.
std::string safeFileName(std::string_view name) {
  // Whole-name escapes keep "", "." and ".." from naming the folder itself or its parent.
  if (name.empty()) return "%";
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  return detail::percentEscaped(name, std::string_view("%/\0", 3));
}

// Layout is `<root>/<escaped table>/<escaped id>`: one folder per table and one file per record.
std::filesystem::path localCopyFile(const std::filesystem::path& root, std::string_view table,
                                    std::string_view id) {
  return root / safeFileName(table) / safeFileName(id);
}

// Column values joined by a separator: texts as COLUMN='value' (quotes doubled), numbers as
// COLUMN=value; absent values are left out.
class Joined {
 public:
  // The separator is held as a string_view, so the text it refers to must outlive this object; the
  // callers pass literals.
  explicit Joined(std::string_view separator) : separator_(separator) {}
  Joined& text(std::string_view column, const std::optional<std::string>& value) {
    // Each appended pair ends with the separator, and `take` trims the last one.
    if (value) out_.append(column).append("='").append(gpdb::quoted(*value)).append("'").append(separator_);
    return *this;
  }
  Joined& number(std::string_view column, std::optional<std::int64_t> value) {
    if (value) out_.append(column).append("=").append(std::to_string(*value)).append(separator_);
    return *this;
  }
  // STR0..STR4 of criteria or changes.
  template <class T>
  Joined& strings(const T& c) {
    return text("STR0", c.str0)
        .text("STR1", c.str1)
        .text("STR2", c.str2)
        .text("STR3", c.str3)
        .text("STR4", c.str4);
  }
  // A date is stored as a number of seconds from `gpdb::secondsOf`, so it is appended like NUM
  // columns.
  Joined& date(std::string_view column, std::optional<Date> value) {
    return number(column, value ? std::optional(gpdb::secondsOf(*value)) : std::nullopt);
  }
  // The text without the last `drop` characters.
  std::string take(std::size_t drop) {
    // On an empty text nothing is dropped and "" comes back. For example, ID "7" alone gives
    // "ID='7' and ", and take(4) leaves "ID='7' ".
    if (!out_.empty()) out_.resize(out_.size() - drop);
    return std::move(out_);
  }

 private:
  std::string_view separator_;
  std::string out_;
};

// Wraps an already known value in a future that is ready at once.
template <class T>
std::future<T> ready(T value) {
  std::promise<T> p;
  p.set_value(std::move(value));
  return p.get_future();
}

}  // namespace

// The requests of one GPDB object: parameters, signing, posting and decoding. A chain of requests
// holds a copy of what it needs from the object, so it may outlive the object.
class GPDBCall {
 public:
  // The fields a request chain needs, copied out of GPDB. The precalc pointer is shared, so the
  // cache itself is not copied.
  struct Context {
    std::string appId, userId, masterTable, endpoint;
    std::optional<std::filesystem::path> localStorageUrl;
    std::shared_ptr<KTUniversalPrecalc<std::string, Rows>> precalc;
  };
  using Db = std::shared_ptr<const Context>;
  static Db of(const GPDB& g) {
    return std::make_shared<const Context>(
        Context{g.appId, g.userId, g.masterTable, g.endpoint(), g.localStorageUrl, g.precalc_});
  }

  using RowsDone = std::function<void(Rows rows, bool decoded)>;
  using WriteDone = std::function<void(bool ok)>;

  static void post(const Db& db, GPDBAction action, const std::string& table, std::vector<KTParameter> extra,
                   std::function<void(Answer)> done) {
    // These five parameters go first in every request, followed by the action's own ones.
    std::vector<KTParameter> parameters{{"action", rawValue(action)},
                                        {"appId", db->appId},
                                        {"userId", db->userId},
                                        {"table", table},
                                        {"dbtable", db->masterTable}};
    parameters.insert(parameters.end(), std::make_move_iterator(extra.begin()),
                      std::make_move_iterator(extra.end()));
    NetUtilsPost::asyncPost(KTURLParameters(db->endpoint, std::move(parameters)), std::move(done));
  }

  // Prints "error: " and the service's errors when the answer is a list of them.
  static bool printErrors(const nlohmann::json& json) {
    // A JSON value that is not a list of GPDBError throws during conversion, and that reads as
    // "not errors".
    try {
      const auto errors = json.get<std::vector<GPDBError>>();
      if (errors.empty()) return false;
      print("error: " + nlohmann::json(errors).dump());
      return true;
    } catch (const nlohmann::json::exception&) {
      return false;
    }
  }

  // The shared secret, or nothing after printing why.
  static std::optional<std::string> secret() {
    // A missing or empty secret is reported here, but an empty value is still returned, so only a
    // missing one stops the caller.
    auto value = Config::get("gpdb.secret");
    if (!value || value->empty()) print("GPDB: no shared secret configured (gpdb.secret)");
    return value;
  }

  static void selectNetwork(const Db& db, const std::string& table, const std::string& condition,
                            RowsDone done) {
    const auto key = secret();
    // Without a secret, `done` still runs with no rows and decoded false.
    if (!key) return done({}, false);
    post(db, GPDBAction::select, table,
         {{"condition", base64Encode(condition)}, {"validation", gpdb::validation(condition, *key)}},
         [done = std::move(done)](Answer answer) {
           Rows rows;
           bool decoded = false;
           if (answer) {
             // Parsing without exceptions turns malformed text into a non-array value, which
             // leaves `decoded` false. An item that does not convert to GPDBRecord throws instead;
             // the partial rows are then cleared and the answer is tried as an error list.
             const auto json = nlohmann::json::parse(*answer, nullptr, false);
             try {
               if (json.is_array()) {
                 for (const auto& item : json) rows.push_back(item.get<GPDBRecord>());
                 decoded = true;
               }
             } catch (const nlohmann::json::exception&) {
               rows.clear();
               printErrors(json);
             }
           }
           // Rows that fail their VALID check are reported but still returned.
           for (const auto& row : rows) {
             if (!row.passesRowCheck()) print("GPDB.select (row " + row.id + " fails its VALID check");
           }
           done(decoded ? std::move(rows) : Rows{}, decoded);
         });
  }

  static void select(const Db& db, const std::string& table, const std::string& condition, bool useCache,
                     std::function<void(Rows)> done) {
    auto cache = useCache ? db->precalc : nullptr;
    // The cache key is the table name followed directly by the condition text.
    std::string key = table + condition;
    if (cache) {
      if (auto rows = cache->getUnit(key)) return done(std::move(*rows));
    }
    selectNetwork(db, table, condition,
                  [cache, key = std::move(key), done = std::move(done)](Rows rows, bool decoded) {
                    // Only decoded answers are cached, so a failed request is retried next time
                    // rather than served as an empty result.
                    if (cache && decoded) cache->addValue(key, rows);
                    done(std::move(rows));
                  });
  }

  // A write: the answer is the array of errors, [] on success.
  static void write(const Db& db, GPDBAction action, const std::string& table, std::vector<KTParameter> extra,
                    bool reportMissingAnswer, WriteDone done) {
    // Only inserts ask for a missing answer to be reported.
    post(db, action, table, std::move(extra), [reportMissingAnswer, done = std::move(done)](Answer answer) {
      if (!answer) {
        if (reportMissingAnswer) print("jsonString = nil!");
        return done(false);
      }
      const auto json = nlohmann::json::parse(*answer, nullptr, false);
      // Success means exactly an empty JSON array; any other answer, parseable or not, gives
      // false.
      if (json.is_array() && json.empty()) return done(true);
      if (!printErrors(json)) print("error: the answer is not a list of errors");
      done(false);
    });
  }

  static void update(const Db& db, const std::string& table, const std::string& condition,
                     const std::string& updateText, WriteDone done) {
    const auto key = secret();
    if (!key) return done(false);
    // Update signs the raw condition followed by the raw update text, while the request carries
    // both base64-encoded.
    write(db, GPDBAction::update, table,
          {{"condition", base64Encode(condition)},
           {"updateString", base64Encode(updateText)},
           {"validation", gpdb::validation(condition + updateText, *key)}},
          false, std::move(done));
  }

  static void remove(const Db& db, const std::string& table, const std::string& condition, WriteDone done) {
    const auto key = secret();
    if (!key) return done(false);
    write(db, GPDBAction::delete_, table,
          {{"condition", base64Encode(condition)}, {"validation", gpdb::validation(condition, *key)}}, false,
          std::move(done));
  }

  // The id arrives separately: newRecord passes either the record's own id or a freshly made one.
  static void insert(const Db& db, const GPDB::NewRecord& r, std::string id, WriteDone done) {
    const auto key = secret();
    if (!key) return done(false);
    gpdb::RowValues row;
    row.id = std::move(id);
    row.str = {r.str0, r.str1, r.str2, r.str3, r.str4};
    row.num = {r.num0, r.num1, r.num2};
    row.meta64 = r.meta64;
    row.url = r.url;
    if (r.date0) row.date0 = gpdb::secondsOf(*r.date0);
    if (r.date1) row.date1 = gpdb::secondsOf(*r.date1);
    row.username = r.username;
    // The password is sent only as its hash, never as given.
    row.password = GPDB::hashPassword(r.password);
    // Insert signs the encoded values text, unlike select, update and delete, which sign the raw
    // condition.
    const auto values = base64Encode(gpdb::valuesText(row));
    write(db, GPDBAction::insert, r.table,
          {{"fields", base64Encode(gpdb::kInsertFields)},
           {"values", values},
           {"validation", gpdb::validation(values, *key)}},
          true, std::move(done));
  }

  static void writeLocalCopy(const Db& db, const GPDB::NewRecord& r) {
    // Without a storage root, no local copy is written.
    if (!db->localStorageUrl) return;
    // Records without an id are filed under "-", so each such record replaces the previous copy of
    // its table.
    const auto file = localCopyFile(*db->localStorageUrl, r.table, r.id.value_or("-"));
    // Whole or not at all: a reader takes this copy for the value when the service has no row.
    if (!fu_writeTextToFile(r.meta64, file))
      print("GPDB.newRecord (cannot write the local copy in " + file.parent_path().string());
  }

  static void newRecord(const Db& db, const GPDB::NewRecord& r, WriteDone done) {
    writeLocalCopy(db, r);
    // The local copy is written before any network work, so it exists even when the request fails.
    // A record without an id is always inserted under a new id.
    if (!r.id) return insert(db, r, KTId::newId("", "", true), std::move(done));
    const std::string condition = "ID='" + gpdb::quoted(*r.id) + "' ";
    selectNetwork(db, r.table, condition,
                  [db, r, condition, done = std::move(done)](Rows rows, bool decoded) mutable {
                    // Without a sound look-up, inserting could add a second row with the id.
                    if (!decoded) return done(false);
                    // Exactly one row with the id is updated in place, with every field of the
                    // record applied as a change.
                    if (rows.size() == 1) {
                      const GPDB::Changes changes{r.str0, r.str1, r.str2, r.str3,   r.str4,  r.num0,
                                                  r.num1, r.num2, r.url,  r.meta64, r.date0, r.date1};
                      return update(db, r.table, "ID='" + gpdb::quoted(rows.front().id) + "' ",
                                    GPDB::updateString(changes), std::move(done));
                    }
                    // Several rows with the id are all deleted, then one is inserted. The insert
                    // runs whatever the delete reported.
                    if (rows.size() > 1) {
                      return remove(db, r.table, condition, [db, r, done = std::move(done)](bool) mutable {
                        insert(db, r, *r.id, std::move(done));
                      });
                    }
                    insert(db, r, *r.id, std::move(done));
                  });
  }

  // Runs `start` with a callback that fulfils the returned future.
  template <class T, class Start>
  static std::future<T> promised(Start start) {
    // The promise is shared because the callback may run later, on another thread, after this
    // function has returned.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    start([promise](T value) { promise->set_value(std::move(value)); });
    return future;
  }
};

// Maps each action to the word the service expects in its `action` parameter.
std::string_view rawValue(GPDBAction action) {
  switch (action) {
    case GPDBAction::insert:
      return "insert";
    case GPDBAction::update:
      return "update";
    case GPDBAction::delete_:
      return "delete";
    case GPDBAction::select:
      return "select";
    case GPDBAction::selectDistinct:
      return "selectDistinct";
  }
  // Reached only by a value outside the listed actions, which is then sent as a plain select.
  return "select";
}

void to_json(nlohmann::json& j, const GPDBError& e) {
  j = nlohmann::json::object({{"error", e.error}});
  if (e.sql) j["sql"] = *e.sql;
}

// "error" must be present (at throws otherwise). A missing or null "sql" becomes nullopt.
void from_json(const nlohmann::json& j, GPDBError& e) {
  e.error = j.at("error").get<int>();
  auto it = j.find("sql");
  e.sql = it == j.end() || it->is_null() ? std::nullopt : std::optional<std::string>(it->get<std::string>());
}

GPDB::GPDB(std::string appId, std::string userId, std::string masterTable,
           std::optional<std::string> localCacheSubFolder,
           std::optional<std::filesystem::path> localStorageUrl, bool goNonSecure)
    : appId(std::move(appId)),
      userId(std::move(userId)),
      masterTable(std::move(masterTable)),
      goNonSecure(goNonSecure),
      localCacheSubFolder(std::move(localCacheSubFolder)),
      localStorageUrl(std::move(localStorageUrl)) {
  // Without a cache subfolder, precalc_ stays empty and selects asking for the cache go to the
  // network every time.
  if (this->localCacheSubFolder) {
    precalc_ = std::make_shared<KTUniversalPrecalc<std::string, std::vector<GPDBRecord>>>(
        kCacheSize, std::nullopt, this->localCacheSubFolder);
  }
}

std::optional<std::filesystem::path> GPDB::localCopy(const std::string& table, const std::string& id) const {
  if (!localStorageUrl) return std::nullopt;
  return localCopyFile(*localStorageUrl, table, id);
}

std::string GPDB::endpoint() const {
  const auto host = Config::get("gpdb.host", "127.0.0.1");
  const auto port = Config::get("gpdb.port");
  return std::string(goNonSecure ? "http://" : "https://") + host + (port ? ":" + *port : "") +
         "/gpdb/gpdb.php";
}

// The MD5 digest is taken of the base64 form of the password, and that digest is base64-encoded
// again.
std::string GPDB::hashPassword(std::string_view password) {
  return base64Encode(digest(base64Encode(password), HashType::md5));
}

// Only ID, STR0..STR4, NUM0, U and META64 can take part; NUM1, NUM2, URL and the dates cannot.
// Criteria with no values give an empty condition.
std::string GPDB::condition(const Criteria& c) {
  // Without its last "and ": the space before it stays.
  return Joined(" and ")
      .text("ID", c.id)
      .strings(c)
      .number("NUM0", c.num0)
      .text("U", c.username)
      .text("META64", c.meta64)
      .take(4);
}

// The comma separator is two characters long, so take(2) removes it completely. Example: NUM0 3
// alone gives "NUM0=3".
std::string GPDB::updateString(const Changes& c) {
  return Joined(", ")
      .strings(c)
      .number("NUM0", c.num0)
      .number("NUM1", c.num1)
      .number("NUM2", c.num2)
      .text("URL", c.url)
      .date("DATE0", c.date0)
      .date("DATE1", c.date1)
      .text("META64", c.meta64)
      .take(2);
}

// On the thread HttpSession refuses, this returns false without sending anything; elsewhere it
// blocks until the whole chain ends.
bool GPDB::newRecord(const NewRecord& record) {
  if (HttpSession::refuseOnDeliveryThread("GPDB.newRecord")) return false;
  return asyncNewRecord(record).get();
}

std::future<bool> GPDB::asyncNewRecord(NewRecord record) {
  // The reference capture is used only while `promised` runs `start` synchronously. By then the
  // settings are copied by `of`, and the record is copied into the chain's own callbacks.
  return GPDBCall::promised<bool>(
      [&](auto done) { GPDBCall::newRecord(GPDBCall::of(*this), record, std::move(done)); });
}

std::vector<GPDBRecord> GPDB::select(const std::string& table, const std::string& condition, bool useCache) {
  if (HttpSession::refuseOnDeliveryThread("GPDB.select")) return {};
  return asyncSelect(table, condition, useCache).get();
}

std::future<std::vector<GPDBRecord>> GPDB::asyncSelect(std::string table, std::string condition,
                                                       bool useCache) {
  return GPDBCall::promised<Rows>(
      [&](auto done) { GPDBCall::select(GPDBCall::of(*this), table, condition, useCache, std::move(done)); });
}

std::vector<GPDBRecord> GPDB::select(const Criteria& criteria) {
  return select(criteria.table, condition(criteria), criteria.useCache);
}

std::future<std::vector<GPDBRecord>> GPDB::asyncSelect(Criteria criteria) {
  return asyncSelect(criteria.table, condition(criteria), criteria.useCache);
}

// The cache is bypassed; if several rows match, only the first is returned.
std::optional<GPDBRecord> GPDB::selectUnique(Criteria criteria) {
  criteria.useCache = false;
  auto rows = select(criteria);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<std::string> GPDB::selectDistinct(const std::string& table, const std::string& fieldId) {
  if (HttpSession::refuseOnDeliveryThread("GPDB.selectDistinct")) return {};
  // This request carries no validation, so it does not need the shared secret.
  auto answer = GPDBCall::promised<Answer>([&](auto done) {
    GPDBCall::post(GPDBCall::of(*this), GPDBAction::selectDistinct, table, {{"fieldId", fieldId}},
                   std::move(done));
  });
  const auto text = answer.get();
  if (!text) return {};
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  try {
    return json.get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception&) {
    GPDBCall::printErrors(json);
    return {};
  }
}

bool GPDB::update(const std::string& table, const std::string& condition, const Changes& changes) {
  if (HttpSession::refuseOnDeliveryThread("GPDB.update")) return false;
  return asyncUpdate(table, condition, changes).get();
}

bool GPDB::update(const std::string& table, const std::string& id, const std::optional<std::string>& value0,
                  const std::optional<std::string>& value1, const Changes& changes) {
  // Absent values are left out of the condition, so with only `id` set the update applies to every
  // row with that ID.
  return update(table, condition({.table = table, .id = id, .str0 = value0, .str1 = value1}), changes);
}

std::future<bool> GPDB::asyncUpdate(std::string table, std::string condition, Changes changes) {
  return GPDBCall::promised<bool>([&](auto done) {
    GPDBCall::update(GPDBCall::of(*this), table, condition, updateString(changes), std::move(done));
  });
}

bool GPDB::delete_(const std::string& table, const std::string& condition) {
  if (HttpSession::refuseOnDeliveryThread("GPDB.delete")) return false;
  return asyncDelete(table, condition).get();
}

bool GPDB::delete_(const std::string& table, const std::optional<std::string>& id,
                   const std::optional<std::string>& str0, const std::optional<std::string>& str1) {
  return delete_(table, condition({.table = table, .id = id, .str0 = str0, .str1 = str1}));
}

std::future<bool> GPDB::asyncDelete(std::string table, std::string condition) {
  return GPDBCall::promised<bool>(
      [&](auto done) { GPDBCall::remove(GPDBCall::of(*this), table, condition, std::move(done)); });
}

}  // namespace ktv
