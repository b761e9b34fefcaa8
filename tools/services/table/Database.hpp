// The two SQL databases the table service stores rows in, behind one small interface: a
// connection runs statements with bound parameters and returns every column as text.
#pragma once

#include "table/Grammar.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ktvsvc::table {

// A database failure; what() says what failed and never holds a bound value or a password.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Result rows, each column as text (integers in decimal) or nothing for NULL.
using ResultRow = std::vector<std::optional<std::string>>;

// One connection, used by one thread at a time. Statements use "?" placeholders; a connection
// keeps its prepared statements for reuse. Throws StoreError.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual std::vector<ResultRow> query(const std::string& sql, const std::vector<SqlValue>& params) = 0;
  // False once the connection is unusable (it is then dropped instead of reused).
  [[nodiscard]] virtual bool healthy() const { return true; }
};

// What differs between the databases besides the connection.
struct Dialect {
  std::string_view rowKeyColumn;  // the auto-increment primary key column's definition
  std::string_view textType;      // the column type of texts (byte-wise ordering)
  std::string_view begin;         // starts a write transaction
};

class Database {
 public:
  virtual ~Database() = default;
  [[nodiscard]] virtual const Dialect& dialect() const = 0;
  [[nodiscard]] virtual std::unique_ptr<Connection> connect() = 0;
  // "SQLite <file>" or "PostgreSQL <database>", without credentials.
  [[nodiscard]] virtual std::string description() const = 0;
};

// SQLite in WAL mode, every commit synced, in `file` (its folder is created).
[[nodiscard]] std::unique_ptr<Database> openSqlite(const std::filesystem::path& file);
// PostgreSQL through libpq; `conninfo` is a "postgresql://" URI or key=value text.
[[nodiscard]] std::unique_ptr<Database> openPostgres(const std::string& conninfo);

}  // namespace ktvsvc::table
