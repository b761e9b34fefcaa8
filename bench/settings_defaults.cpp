// defaults_get: KTPrefsStorage.getValueInt of one key, against a prepared SQLite select of the
// same integer from the same database file.
#include "support/Bench.hpp"

#include <ktvantor/platform/UserDefaults.hpp>
#include <ktvantor/settings/KTPrefsStorage.hpp>

#include <sqlite3.h>

namespace {

// The same key is used by both sides, so ours and the SQLite select read one stored integer.
constexpr const char* kKey = "bench.defaults.count";

void defaults_get_ours(benchmark::State& state) {
  // The value is set before timing, so each get finds a stored key instead of falling back to the
  // default 0.
  ktv::KTPrefsStorage::setValueInt(kKey, 42);
  for (auto _ : state) {
    auto value = ktv::KTPrefsStorage::getValueInt(kKey, 0);
    benchmark::DoNotOptimize(value);
  }
}
KTV_COMPARE(defaults_get_ours);

void defaults_get_baseline(benchmark::State& state) {
  ktv::KTPrefsStorage::setValueInt(kKey, 42);
  // The baseline reads the database file directly, so the value set above has to be synchronized
  // to that file before it is opened.
  ktv::UserDefaults::standard()->synchronize();
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  if (sqlite3_open_v2(ktv::UserDefaults::standard()->file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT kind, value FROM defaults WHERE key = ?1", -1, &select, nullptr) !=
          SQLITE_OK) {
    state.SkipWithError("cannot open the defaults database");
  }
  for (auto _ : state) {
    // When open failed, prepare is never reached and select stays null, so the loop ends at once
    // after SkipWithError.
    if (select == nullptr) break;
    sqlite3_bind_text(select, 1, kKey, -1, SQLITE_STATIC);
    std::int64_t value = 0;
    // Column 1 is value; kind is selected but not read, and value stays 0 when no row matches.
    if (sqlite3_step(select) == SQLITE_ROW) value = sqlite3_column_int64(select, 1);
    // Reset lets the same prepared statement step again on the next iteration.
    sqlite3_reset(select);
    benchmark::DoNotOptimize(value);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
}
KTV_COMPARE(defaults_get_baseline);

}  // namespace
