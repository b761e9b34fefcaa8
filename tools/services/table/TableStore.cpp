/*
 * Every request runs its SQL against one table, gpdb_rows, limited by the four scope columns.
 * Connections are leased from a mutex-guarded idle pool and made on demand. Rows are read back in
 * the fixed order of kRowColumns and converted to StoredRow. Insert and update recompute each
 * row's VALID digest from its values. Updates run inside a transaction opened with the dialect's
 * begin statement, so new values and digests change together.
 */
#include "table/TableStore.hpp"

#include <charconv>

namespace ktvsvc::table {

namespace {

// The same order is used by the SELECT, the INSERT column list, the RETURNING clause, rowOf and
// rowParams, so all of them must change together.
constexpr std::string_view kRowColumns =
    "id, str0, str1, str2, str3, str4, num0, num1, num2, meta64, url, date0, date1, u, p, valid";

// "dbtable = ? AND tbl = ? AND app_id = ? AND user_id = ?" and the condition, with parameters.
SqlFragment scoped(const Scope& scope, const SqlFragment& where) {
  // The scope parameters come first and the condition's parameters follow, matching the order of
  // the "?" placeholders in the combined text.
  SqlFragment out{"dbtable = ? AND tbl = ? AND app_id = ? AND user_id = ?",
                  {scope.dbtable, scope.table, scope.appId, scope.userId}};
  if (!where.sql.empty()) {
    out.sql += " AND " + where.sql;
    out.params.insert(out.params.end(), where.params.begin(), where.params.end());
  }
  return out;
}

// NULL or unparsable text gives 0. from_chars reads a leading number, so "12x" gives 12.
std::int64_t integerOf(const std::optional<std::string>& text) {
  std::int64_t value = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

std::optional<std::int64_t> optionalIntegerOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return integerOf(text);
}

// A row read in the order of kRowColumns.
StoredRow rowOf(ResultRow&& r) {
  // Moves the text out of the result row. A NULL column becomes "".
  auto text = [&](std::size_t i) { return r[i] ? std::move(*r[i]) : std::string(); };
  StoredRow row;
  auto& v = row.values;
  v.id = text(0);
  for (std::size_t i = 0; i < 5; ++i) v.str[i] = text(1 + i);
  for (std::size_t i = 0; i < 3; ++i) v.num[i] = integerOf(r[6 + i]);
  v.meta64 = text(9);
  v.url = text(10);
  v.date0 = optionalIntegerOf(r[11]);
  v.date1 = optionalIntegerOf(r[12]);
  v.username = text(13);
  v.password = text(14);
  // VALID keeps NULL as an empty optional instead of turning it into "".
  row.valid = std::move(r[15]);
  return row;
}

// Fills the column of the row from a bound value.
void assign(ktv::gpdb::RowValues& row, Column column, const SqlValue& value) {
  // A value of the wrong kind falls back to a default. A number for a text column gives "", text
  // for a NUM column gives 0, and anything but a number for a DATE column gives NULL.
  const auto* text = std::get_if<std::string>(&value);
  const auto* number = std::get_if<std::int64_t>(&value);
  auto asText = [&] { return text ? *text : std::string(); };
  auto asNumber = [&] { return number ? *number : std::int64_t{0}; };
  auto asOptional = [&] { return number ? std::optional<std::int64_t>(*number) : std::nullopt; };
  switch (column) {
    case Column::id:
      row.id = asText();
      break;
    case Column::str0:
    case Column::str1:
    case Column::str2:
    case Column::str3:
    case Column::str4:
      // The index arithmetic needs str0 to str4 to be consecutive enumerators. The same holds for
      // num0 to num2 below.
      row.str[static_cast<std::size_t>(column) - static_cast<std::size_t>(Column::str0)] = asText();
      break;
    case Column::num0:
    case Column::num1:
    case Column::num2:
      row.num[static_cast<std::size_t>(column) - static_cast<std::size_t>(Column::num0)] = asNumber();
      break;
    case Column::meta64:
      row.meta64 = asText();
      break;
    case Column::url:
      row.url = asText();
      break;
    case Column::date0:
      row.date0 = asOptional();
      break;
    case Column::date1:
      row.date1 = asOptional();
      break;
    case Column::u:
      row.username = asText();
      break;
    case Column::p:
      row.password = asText();
      break;
  }
}

// The 20 values follow the INSERT column list: the four scope columns, then kRowColumns with
// `valid` last. Missing dates are bound as NULL.
std::vector<SqlValue> rowParams(const Scope& scope, const ktv::gpdb::RowValues& v, const std::string& valid) {
  auto optional = [](std::optional<std::int64_t> d) { return d ? SqlValue(*d) : SqlValue(std::monostate{}); };
  return {scope.dbtable, scope.table,       scope.appId,       scope.userId, v.id,       v.str[0], v.str[1],
          v.str[2],      v.str[3],          v.str[4],          v.num[0],     v.num[1],   v.num[2], v.meta64,
          v.url,         optional(v.date0), optional(v.date1), v.username,   v.password, valid};
}

}  // namespace

// A pooled connection, returned on scope exit unless broken.
class TableStore::Lease {
 public:
  // take() may open a new connection, and a failure there throws out of the constructor.
  explicit Lease(TableStore& store) : store_(store), connection_(store.take()) {}
  ~Lease() {
    // A connection that reports itself unhealthy is destroyed instead of going back to the pool.
    if (connection_->healthy()) store_.give(std::move(connection_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Connection* operator->() const { return connection_.get(); }

 private:
  TableStore& store_;
  std::unique_ptr<Connection> connection_;
};

// Runs `body` between BEGIN and COMMIT, rolling back when it throws.
template <typename Body>
auto inTransaction(Connection& c, std::string_view begin, Body&& body) {
  (void)c.query(std::string(begin), {});
  try {
    auto result = body();
    (void)c.query("COMMIT", {});
    return result;
  } catch (...) {
    // A failing ROLLBACK is swallowed so that the original exception is the one rethrown.
    try {
      (void)c.query("ROLLBACK", {});
    } catch (const StoreError&) {
      // The connection is broken; the database has rolled the transaction back itself.
    }
    throw;
  }
}

// Column types come from the dialect. The row key column gives rows their insertion order. The two
// indexes both start with the scope columns, followed by id or str0.
TableStore::TableStore(std::unique_ptr<Database> database) : database_(std::move(database)) {
  const auto& d = database_->dialect();
  const std::string text(d.textType);
  const std::string create =
      "CREATE TABLE IF NOT EXISTS gpdb_rows (" + std::string(d.rowKeyColumn) + ", dbtable " + text +
      " NOT NULL, tbl " + text + " NOT NULL, app_id " + text + " NOT NULL, user_id " + text +
      " NOT NULL, id " + text + " NOT NULL, str0 " + text + " NOT NULL, str1 " + text + " NOT NULL, str2 " +
      text + " NOT NULL, str3 " + text + " NOT NULL, str4 " + text +
      " NOT NULL, num0 BIGINT NOT NULL, num1 BIGINT NOT NULL, num2 BIGINT NOT NULL, meta64 " + text +
      " NOT NULL, url " + text + " NOT NULL, date0 BIGINT, date1 BIGINT, u " + text + " NOT NULL, p " + text +
      " NOT NULL, valid " + text + ")";
  // The connection used for setup goes into the pool afterwards.
  Lease c(*this);
  (void)c->query(create, {});
  (void)c->query(
      "CREATE INDEX IF NOT EXISTS gpdb_rows_by_id ON gpdb_rows (dbtable, tbl, app_id, user_id, id)", {});
  (void)c->query(
      "CREATE INDEX IF NOT EXISTS gpdb_rows_by_str0 ON gpdb_rows (dbtable, tbl, app_id, user_id, str0)", {});
}

TableStore::~TableStore() = default;

// The lock is held only while popping, most recently returned first. Opening a new connection
// happens outside it, so a slow connect does not block other threads.
std::unique_ptr<Connection> TableStore::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return database_->connect();
}

void TableStore::give(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(connection));
}

// Ordering by the auto-incremented row_key gives insertion order.
std::vector<StoredRow> TableStore::select(const Scope& scope, const SqlFragment& where) {
  const auto filter = scoped(scope, where);
  Lease c(*this);
  auto rows = c->query(
      "SELECT " + std::string(kRowColumns) + " FROM gpdb_rows WHERE " + filter.sql + " ORDER BY row_key",
      filter.params);
  std::vector<StoredRow> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(rowOf(std::move(r)));
  return out;
}

std::vector<std::string> TableStore::distinct(const Scope& scope, Column column) {
  const auto filter = scoped(scope, {});
  const std::string name(sqlName(column));
  Lease c(*this);
  // The column name is pasted into the SQL text because identifiers cannot be bound. It comes from
  // sqlName of an enumerator, not from the request text.
  auto rows = c->query("SELECT DISTINCT " + name + " FROM gpdb_rows WHERE " + filter.sql + " AND " + name +
                           " IS NOT NULL ORDER BY " + name,
                       filter.params);
  std::vector<std::string> out;
  out.reserve(rows.size());
  // Dereferencing is sound because the IS NOT NULL filter excludes NULL values.
  for (auto& r : rows) out.push_back(std::move(*r[0]));
  return out;
}

void TableStore::insert(const Scope& scope, const InsertValues& values) {
  ktv::gpdb::RowValues row;
  // `columns` and `values` are parallel. Columns not named keep the RowValues defaults.
  for (std::size_t i = 0; i < values.columns.size(); ++i) assign(row, values.columns[i], values.values[i]);
  const auto valid = ktv::gpdb::rowDigest(scope.appId, scope.userId, row);
  Lease c(*this);
  (void)c->query("INSERT INTO gpdb_rows (dbtable, tbl, app_id, user_id, " + std::string(kRowColumns) +
                     ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 rowParams(scope, row, valid));
}

// The SET parameters go first because the SET placeholders come before the WHERE placeholders in
// the statement text.
std::size_t TableStore::update(const Scope& scope, const SqlFragment& where, const SqlFragment& set) {
  const auto filter = scoped(scope, where);
  std::vector<SqlValue> params = set.params;
  params.insert(params.end(), filter.params.begin(), filter.params.end());
  Lease c(*this);
  // The UPDATE and every digest rewrite share one transaction, so a failure part-way leaves no row
  // with a stale VALID.
  return inTransaction(*c.operator->(), database_->dialect().begin, [&] {
    auto rows = c->query("UPDATE gpdb_rows SET " + set.sql + " WHERE " + filter.sql + " RETURNING row_key, " +
                             std::string(kRowColumns),
                         params);
    // RETURNING yields the new values with row_key first. That key is removed so the remaining
    // columns match rowOf's kRowColumns indexes.
    for (auto& r : rows) {
      const auto key = integerOf(r[0]);
      r.erase(r.begin());
      const auto row = rowOf(std::move(r));
      (void)c->query("UPDATE gpdb_rows SET valid = ? WHERE row_key = ?",
                     {ktv::gpdb::rowDigest(scope.appId, scope.userId, row.values), key});
    }
    // The count is unaffected by moving the contents out of each row.
    return rows.size();
  });
}

std::size_t TableStore::remove(const Scope& scope, const SqlFragment& where) {
  const auto filter = scoped(scope, where);
  Lease c(*this);
  // The count comes from the RETURNING rows. A single statement needs no explicit transaction to
  // be all-or-nothing.
  return c->query("DELETE FROM gpdb_rows WHERE " + filter.sql + " RETURNING row_key", filter.params).size();
}

}  // namespace ktvsvc::table
