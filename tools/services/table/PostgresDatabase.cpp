// PostgreSQL connections through libpq: prepared statements with typed parameters, results in
// text form.
#include "table/Database.hpp"

#include <libpq-fe.h>

#include <unordered_map>

namespace ktvsvc::table {

namespace {

// These are the parameter types given to PQprepare for integer and text parameters; a NULL
// parameter gets type 0, which leaves the type for the server to infer.
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;
// Once this many statements are prepared, all of them are deallocated and the cache starts empty
// again.
constexpr std::size_t kMaxCachedStatements = 64;

struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultClear>;

// The first line of libpq's message (the rest may quote the statement).
std::string firstLine(const char* message) {
  // A null message becomes an empty text.
  std::string text = message ? message : "";
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text;
}

class PostgresConnection final : public Connection {
 public:
  explicit PostgresConnection(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    // PQconnectdb can return a connection in a failed state. It is finished before throwing, and
    // only the first line of the error is reported.
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
      const std::string message = firstLine(conn_ ? PQerrorMessage(conn_) : "out of memory");
      PQfinish(conn_);
      conn_ = nullptr;
      throw StoreError("cannot connect to PostgreSQL: " + message);
    }
    (void)query("SET client_min_messages TO warning", {});
  }
  ~PostgresConnection() override { PQfinish(conn_); }
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  bool healthy() const override { return PQstatus(conn_) == CONNECTION_OK; }

  std::vector<ResultRow> query(const std::string& sql, const std::vector<SqlValue>& params) override {
    // Each parameter is sent as text: an integer in decimal with kInt8Oid, a text as-is with
    // kTextOid, and NULL as a null pointer.
    std::vector<Oid> types(params.size(), 0);
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    // The cache key is the SQL, a NUL separator, then one letter per parameter kind. "a = ?" with
    // an integer gives key "a = ?\0i", so the same text with a string is prepared again with the
    // other type.
    std::string signature = sql;
    signature += '\0';
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
        types[i] = kInt8Oid;
        texts[i] = std::to_string(*n);
        values[i] = texts[i].c_str();
        signature += 'i';
      } else if (const auto* s = std::get_if<std::string>(&params[i])) {
        types[i] = kTextOid;
        values[i] = s->c_str();
        signature += 't';
      } else {
        signature += 'n';
      }
    }
    const std::string& name = prepared(signature, sql, types);
    // Null lengths and formats together with result format 0 mean parameters and results travel as
    // text.
    Result result(PQexecPrepared(conn_, name.c_str(), static_cast<int>(params.size()), values.data(), nullptr,
                                 nullptr, 0));
    const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      throw StoreError("PostgreSQL: " + firstLine(PQerrorMessage(conn_)));
    }
    std::vector<ResultRow> rows;
    const int count = PQntuples(result.get());
    const int columns = PQnfields(result.get());
    rows.reserve(static_cast<std::size_t>(count));
    for (int r = 0; r < count; ++r) {
      ResultRow row(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        // A NULL column stays an empty optional; any other value is copied using its reported
        // length.
        if (PQgetisnull(result.get(), r, c)) continue;
        row[static_cast<std::size_t>(c)].emplace(PQgetvalue(result.get(), r, c),
                                                 static_cast<std::size_t>(PQgetlength(result.get(), r, c)));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

 private:
  // The name of the prepared statement for this text and parameter types, preparing it once.
  const std::string& prepared(const std::string& signature, const std::string& sql,
                              const std::vector<Oid>& types) {
    if (auto it = statements_.find(signature); it != statements_.end()) return it->second;
    if (statements_.size() >= kMaxCachedStatements) {
      // DEALLOCATE ALL drops every prepared statement on the connection, so the map is cleared
      // with it. The counter keeps rising, so later names never repeat earlier ones.
      Result done(PQexec(conn_, "DEALLOCATE ALL"));
      statements_.clear();
    }
    // "?" only ever stands for a parameter: values are never part of the text.
    std::string text;
    int n = 0;
    for (char c : sql) {
      // Placeholders are numbered in order: "a = ? AND b = ?" becomes "a = $1 AND b = $2".
      if (c == '?') {
        text += '$' + std::to_string(++n);
      } else {
        text += c;
      }
    }
    std::string name = "s" + std::to_string(++counter_);
    Result result(PQprepare(conn_, name.c_str(), text.c_str(), static_cast<int>(types.size()), types.data()));
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      throw StoreError("PostgreSQL: " + firstLine(PQerrorMessage(conn_)));
    }
    return statements_.emplace(signature, std::move(name)).first->second;
  }

  PGconn* conn_ = nullptr;
  std::unordered_map<std::string, std::string> statements_;
  std::uint64_t counter_ = 0;
};

class PostgresDatabase final : public Database {
 public:
  explicit PostgresDatabase(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  const Dialect& dialect() const override {
    // Texts use the C collation, which orders them byte-wise.
    static constexpr Dialect kDialect{"row_key BIGSERIAL PRIMARY KEY", "TEXT COLLATE \"C\"", "BEGIN"};
    return kDialect;
  }
  std::unique_ptr<Connection> connect() override { return std::make_unique<PostgresConnection>(conninfo_); }
  std::string description() const override { return "PostgreSQL"; }

 private:
  std::string conninfo_;
};

}  // namespace

std::unique_ptr<Database> openPostgres(const std::string& conninfo) {
  return std::make_unique<PostgresDatabase>(conninfo);
}

}  // namespace ktvsvc::table
