// The rows of the table service, kept in one SQL table and scoped by (dbtable, table, appId,
// userId): every statement is limited to the scope of the request, so one application or user
// never reads or changes another's rows. Identifiers are not unique.
//
// Thread-safe: each call takes a connection from a pool (connections are made as needed). Every
// call either completes or changes nothing; failures throw StoreError.
#pragma once

#include "ktvantor/gpdb/GPDBWire.hpp"
#include "table/Database.hpp"

#include <mutex>

namespace ktvsvc::table {

struct Scope {
  std::string dbtable;
  std::string table;
  std::string appId;
  std::string userId;
};

// A stored row and its VALID digest.
struct StoredRow {
  ktv::gpdb::RowValues values;
  std::optional<std::string> valid;
};

class TableStore {
 public:
  // Creates the table and its indexes when missing.
  explicit TableStore(std::unique_ptr<Database> database);
  ~TableStore();
  TableStore(const TableStore&) = delete;
  TableStore& operator=(const TableStore&) = delete;

  [[nodiscard]] std::string description() const { return database_->description(); }

  // The rows of the scope that match (an empty `where` matches all), in insertion order.
  [[nodiscard]] std::vector<StoredRow> select(const Scope& scope, const SqlFragment& where);
  // The distinct non-NULL values of a column in the scope, as texts, in ascending order.
  [[nodiscard]] std::vector<std::string> distinct(const Scope& scope, Column column);
  // Stores one row (absent fields take '' / 0 / NULL) with its VALID digest.
  void insert(const Scope& scope, const InsertValues& values);
  // Updates the matching rows and their VALID digests in one transaction; returns their number.
  std::size_t update(const Scope& scope, const SqlFragment& where, const SqlFragment& set);
  // Deletes the matching rows; returns their number.
  std::size_t remove(const Scope& scope, const SqlFragment& where);

 private:
  class Lease;
  std::unique_ptr<Connection> take();
  void give(std::unique_ptr<Connection> connection);

  std::unique_ptr<Database> database_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace ktvsvc::table
