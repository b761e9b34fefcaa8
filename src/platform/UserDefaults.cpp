/*
 * Implements a key-value preferences store kept in one SQLite file per path, along with file URL
 * conversion and the PlistValue accessors. UserDefaults::open hands out one shared object per
 * normalized absolute path from a process-wide registry. Each public call takes that object's
 * mutex and runs its work through UserDefaultsDatabase::run. That method opens the connection
 * lazily, reopens it when the path now names another file, and sets a damaged file aside before
 * retrying once. Scalars are stored as SQLite column types beside a kind name; arrays and
 * dictionaries go into a versioned binary blob. Unreadable or failed reads give absent values and
 * callers' defaults.
 */
#include "ktvantor/platform/UserDefaults.hpp"

#include "ktvantor/platform/Folders.hpp"
#include "ktvantor/platform/Print.hpp"
#include "platform/PercentEncoding.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace ktv {

// ---------------------------------------------------------------------------------------------
// Url

namespace {
// Returns -1 for any character that is not a hex digit, which filePath treats as a malformed
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Url Url::fromFile(const fs::path& path) {
  std::error_code ec;
  fs::path abs = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) abs = path;
  return Url{"file://" + detail::percentEncodePath(abs.string())};
}

std::optional<fs::path> Url::filePath() const {
  constexpr std::string_view scheme = "file://";
  if (text.size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    // The scheme constant is lower case, so lower-casing the input side matches any case.
    if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i]) return std::nullopt;
  }
  std::string_view rest = std::string_view(text).substr(scheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  rest = rest.substr(slash);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string decoded;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      decoded.push_back(rest[i]);
      continue;
    }
    // Both hex digits must lie inside rest: for "/%4" (size 3), i is 1 and i+2 is 3, so it is
    // rejected.
    if (i + 2 >= rest.size()) return std::nullopt;
    const int hi = hexValue(rest[i + 1]);
    const int lo = hexValue(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The decoded byte may be any value, NUL included; the path is built from these raw bytes.
    decoded.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return fs::path(decoded);
}

// ---------------------------------------------------------------------------------------------
// PlistValue

std::optional<std::int64_t> PlistValue::asInteger() const {
  // Accepts only the signed integer kind; an unsignedInteger value gives nullopt here even when it
  // is small.
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

// A negative signed value is refused rather than wrapped, so -1 gives nullopt while 5 gives 5.
// Unsigned values pass through unchanged.
std::optional<std::uint64_t> PlistValue::asUInt64() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
  }
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

// Widens both integer kinds to double; integers above 2^53 lose their low bits.
std::optional<double> PlistValue::asDouble() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  return std::nullopt;
}

std::optional<bool> PlistValue::asBool() const {
  if (const auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<Date> PlistValue::asDate() const {
  if (const auto* d = std::get_if<Date>(&v_)) return *d;
  return std::nullopt;
}

namespace {
// Appends a JSON-like text, recursing into arrays and dictionaries. Strings are written raw
// between quotes, dates as nanoseconds since the epoch, and data as its byte count only.
void describe(const PlistValue& v, std::string& out) {
  switch (v.kind()) {
    case PlistValue::Kind::string: {
      out += '"';
      out += *v.asString();
      out += '"';
      break;
    }
    case PlistValue::Kind::integer:
      out += std::to_string(*v.asInteger());
      break;
    case PlistValue::Kind::unsignedInteger:
      out += std::to_string(*v.asUInt64());
      break;
    case PlistValue::Kind::real: {
      std::ostringstream s;
      // Seventeen significant digits are enough to tell any two doubles apart.
      s.precision(17);
      s << *v.asDouble();
      out += s.str();
      break;
    }
    case PlistValue::Kind::boolean:
      out += *v.asBool() ? "true" : "false";
      break;
    case PlistValue::Kind::date: {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(v.asDate()->time_since_epoch()).count();
      out += "date(" + std::to_string(ns) + "ns)";
      break;
    }
    case PlistValue::Kind::url:
      out += "url(" + v.asUrl()->text + ")";
      break;
    case PlistValue::Kind::data:
      out += "data(" + std::to_string(v.asData()->size()) + " bytes)";
      break;
    case PlistValue::Kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : *v.asArray()) {
        if (!first) out += ',';
        first = false;
        describe(e, out);
      }
      out += ']';
      break;
    }
    case PlistValue::Kind::dictionary: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : *v.asDictionary()) {
        if (!first) out += ',';
        first = false;
        out += '"' + k + "\":";
        describe(e, out);
      }
      out += '}';
      break;
    }
  }
}
}  // namespace

std::string PlistValue::description() const {
  std::string out;
  describe(*this, out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Stored form. Scalars use SQLite's own column types (readable with the sqlite3 shell); lists
// and maps are a BLOB in a small binary format that keeps every value exactly (bytes, invalid
// UTF-8, NaN, nanosecond dates): a format byte, then the value as kind byte + payload, lengths
// and counts as 8-byte little-endian integers.

namespace detail {
namespace {

// The first byte of every list or map blob. decodeBlob rejects any other value, so a changed
// layout needs a new number here.
constexpr std::uint8_t kBlobFormat = 1;
// Limits decoding recursion: depths 0 through 256 are read, and deeper nesting throws.
constexpr int kMaxDepth = 256;

// These names are what the kind column stores, and kindFromName maps them back, so changing one
// makes existing rows unreadable.
const char* kindName(PlistValue::Kind k) {
  switch (k) {
    case PlistValue::Kind::string:
      return "string";
    case PlistValue::Kind::integer:
      return "integer";
    case PlistValue::Kind::unsignedInteger:
      return "uinteger";
    case PlistValue::Kind::real:
      return "real";
    case PlistValue::Kind::boolean:
      return "bool";
    case PlistValue::Kind::date:
      return "date";
    case PlistValue::Kind::url:
      return "url";
    case PlistValue::Kind::data:
      return "data";
    case PlistValue::Kind::array:
      return "array";
    case PlistValue::Kind::dictionary:
      return "dictionary";
  }
  return "?";
}

// Tries each integer from 0 up to dictionary's value as a Kind, so it finds names only for kinds
// numbered in that range.
std::optional<PlistValue::Kind> kindFromName(std::string_view name) {
  for (int i = 0; i <= static_cast<int>(PlistValue::Kind::dictionary); ++i) {
    const auto k = static_cast<PlistValue::Kind>(i);
    if (name == kindName(k)) return k;
  }
  return std::nullopt;
}

// Counts nanoseconds in a signed 64-bit value, about 292 years either side of the epoch.
std::int64_t dateToNanos(Date d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d.time_since_epoch()).count();
}
// duration_cast truncates toward zero when Date's duration is coarser than a nanosecond.
Date nanosToDate(std::int64_t ns) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(ns)));
}

// Little-endian: 0x0102 is written as 02 01 00 00 00 00 00 00.
void put64(Data& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A 64-bit length, then the raw bytes, with no terminator.
void putBytes(Data& out, const void* p, std::size_t n) {
  put64(out, n);
  const auto* b = static_cast<const std::uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

void encode(const PlistValue& v, Data& out) {
  out.push_back(static_cast<std::uint8_t>(v.kind()));
  switch (v.kind()) {
    case PlistValue::Kind::string:
      putBytes(out, v.asString()->data(), v.asString()->size());
      break;
    case PlistValue::Kind::integer:
      put64(out, static_cast<std::uint64_t>(*v.asInteger()));
      break;
    case PlistValue::Kind::unsignedInteger:
      put64(out, *v.asUInt64());
      break;
    case PlistValue::Kind::real:
      put64(out, std::bit_cast<std::uint64_t>(*v.asDouble()));
      break;
    case PlistValue::Kind::boolean:
      out.push_back(*v.asBool() ? 1 : 0);
      break;
    case PlistValue::Kind::date:
      put64(out, static_cast<std::uint64_t>(dateToNanos(*v.asDate())));
      break;
    case PlistValue::Kind::url:
      putBytes(out, v.asUrl()->text.data(), v.asUrl()->text.size());
      break;
    case PlistValue::Kind::data:
      putBytes(out, v.asData()->data(), v.asData()->size());
      break;
    case PlistValue::Kind::array:
      put64(out, v.asArray()->size());
      for (const auto& e : *v.asArray()) encode(e, out);
      break;
    case PlistValue::Kind::dictionary:
      put64(out, v.asDictionary()->size());
      for (const auto& [k, e] : *v.asDictionary()) {
        putBytes(out, k.data(), k.size());
        encode(e, out);
      }
      break;
  }
}

// Bounds-checked reader of the binary form; any inconsistency throws std::runtime_error.
struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::size_t pos = 0;

  // Compares against the bytes remaining rather than pos+k, so a huge length read from the blob
  // cannot overflow the sum. pos never exceeds n, so n - pos never wraps.
  void need(std::size_t k) const {
    if (k > n - pos) throw std::runtime_error("truncated value");
  }
  std::uint8_t byte() {
    need(1);
    return p[pos++];
  }
  std::uint64_t u64() {
    need(8);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[pos + i]) << (8 * i);
    pos += 8;
    return v;
  }
  std::string bytes() {
    const std::uint64_t len = u64();
    need(len);
    std::string s(reinterpret_cast<const char*>(p + pos), len);
    pos += len;
    return s;
  }
  // Reads a kind byte and dispatches on it; a byte naming no kind leaves the switch and throws.
  PlistValue value(int depth) {
    if (depth > kMaxDepth) throw std::runtime_error("value nested too deeply");
    const std::uint8_t k = byte();
    switch (static_cast<PlistValue::Kind>(k)) {
      case PlistValue::Kind::string:
        return PlistValue(bytes());
      case PlistValue::Kind::integer:
        return PlistValue(static_cast<std::int64_t>(u64()));
      case PlistValue::Kind::unsignedInteger:
        return PlistValue(u64());
      case PlistValue::Kind::real:
        return PlistValue(std::bit_cast<double>(u64()));
      case PlistValue::Kind::boolean:
        return PlistValue(byte() != 0);
      case PlistValue::Kind::date:
        return PlistValue(nanosToDate(static_cast<std::int64_t>(u64())));
      case PlistValue::Kind::url:
        return PlistValue(Url{bytes()});
      case PlistValue::Kind::data: {
        const std::string s = bytes();
        return PlistValue(Data(s.begin(), s.end()));
      }
      case PlistValue::Kind::array: {
        const std::uint64_t count = u64();
        // Rejecting counts above the bytes left also bounds the reserve below, so a forged count
        // cannot request a huge allocation.
        need(count);  // each element takes at least one byte
        PlistValue::Array a;
        a.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) a.push_back(value(depth + 1));
        return PlistValue(std::move(a));
      }
      case PlistValue::Kind::dictionary: {
        const std::uint64_t count = u64();
        // Duplicate keys in a blob are accepted, and the later one wins through insert_or_assign.
        need(count);
        PlistValue::Dictionary d;
        for (std::uint64_t i = 0; i < count; ++i) {
          std::string key = bytes();
          d.insert_or_assign(std::move(key), value(depth + 1));
        }
        return PlistValue(std::move(d));
      }
    }
    throw std::runtime_error("unknown value kind");
  }
};

// Requires the format byte, exactly one value and every byte consumed. An empty buffer throws
// "truncated value", and one extra byte after the value throws "trailing bytes".
PlistValue decodeBlob(const void* p, std::size_t n) {
  Reader r{static_cast<const std::uint8_t*>(p), n};
  if (r.byte() != kBlobFormat) throw std::runtime_error("unknown value format");
  PlistValue v = r.value(0);
  if (r.pos != n) throw std::runtime_error("trailing bytes");
  return v;
}

// RAII for one prepared statement: reset and clear its bindings when the use ends.
struct StatementUse {
  sqlite3_stmt* stmt;
  explicit StatementUse(sqlite3_stmt* s) : stmt(s) {}
  // Runs on every exit, throws included, so the statement is ready for its next use. Clearing the
  // bindings drops the pointers that bindKey bound with SQLITE_STATIC.
  ~StatementUse() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
};

// A failed SQLite call; `damaged` when the file is not a usable database.
struct DbError : std::runtime_error {
  int code;
  DbError(int c, const std::string& what) : std::runtime_error(what), code(c) {}
  // Extended result codes are enabled on the connection, so the low 8 bits are masked to get the
  // primary code; an extended corruption code therefore still counts as damage.
  [[nodiscard]] bool damaged() const {
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
  }
};

}  // namespace

// One connection to the database file, reopened when the file is replaced and recovered when it
// is damaged. Used under UserDefaults::mutex_ only.
class UserDefaultsDatabase {
 public:
  // Opens nothing; the connection is opened lazily by ensureOpen the first time run is called.
  explicit UserDefaultsDatabase(fs::path file) : file_(std::move(file)) {}
  ~UserDefaultsDatabase() { close(); }
  UserDefaultsDatabase(const UserDefaultsDatabase&) = delete;
  UserDefaultsDatabase& operator=(const UserDefaultsDatabase&) = delete;

  // Runs `op` on an open connection. A damaged file is set aside and `op` retried once on a fresh
  // database; any other failure prints one line (until a later success) and returns false.
  template <class F>
  bool run(F&& op) {
    // Two attempts: the first may end in recover(), and the second runs on the fresh file. Any
    // DbError closes the connection so the next call reopens it, and damage reported on the second
    // attempt is only reported. Exceptions other than DbError propagate out of run.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        ensureOpen();
        op();
        // Cleared so that a failure after this success is printed again.
        failureReported_ = false;
        return true;
      } catch (const DbError& e) {
        close();
        if (e.damaged() && attempt == 0) {
          try {
            // recover() also returns normally when another process has already repaired the file;
            // the retry then uses that file.
            recover(e.what());
            continue;
          } catch (const DbError& again) {
            reportFailure(again.what());
            return false;
          }
        }
        reportFailure(e.what());
        return false;
      }
    }
    return false;
  }

  // Gives nullopt both when no row exists and when the row cannot be read (see readRow).
  std::optional<PlistValue> get(std::string_view key) {
    StatementUse use(stmtGet_);
    bindKey(stmtGet_, key);
    const int rc = sqlite3_step(stmtGet_);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail(rc, "read");
    return readRow(stmtGet_, 0, key);
  }

  void put(std::string_view key, const PlistValue& value) {
    StatementUse use(stmtPut_);
    bindKey(stmtPut_, key);
    // kindName returns string literals, so SQLITE_STATIC holds for this binding.
    const char* kind = kindName(value.kind());
    check(sqlite3_bind_text(stmtPut_, 2, kind, -1, SQLITE_STATIC), "bind");
    Data blob;
    switch (value.kind()) {
      case PlistValue::Kind::string:
        check(sqlite3_bind_text64(stmtPut_, 3, value.asString()->data(), value.asString()->size(),
                                  SQLITE_TRANSIENT, SQLITE_UTF8),
              "bind");
        break;
      case PlistValue::Kind::url:
        check(sqlite3_bind_text64(stmtPut_, 3, value.asUrl()->text.data(), value.asUrl()->text.size(),
                                  SQLITE_TRANSIENT, SQLITE_UTF8),
              "bind");
        break;
      case PlistValue::Kind::integer:
        check(sqlite3_bind_int64(stmtPut_, 3, *value.asInteger()), "bind");
        break;
      case PlistValue::Kind::unsignedInteger:
        // Stored as the signed bit pattern: 2^64-1 is kept as -1, and readRow casts it back, so
        // the value round-trips but shows negative in the sqlite3 shell.
        check(sqlite3_bind_int64(stmtPut_, 3, static_cast<sqlite3_int64>(*value.asUInt64())), "bind");
        break;
      case PlistValue::Kind::real:
        check(sqlite3_bind_double(stmtPut_, 3, *value.asDouble()), "bind");
        break;
      case PlistValue::Kind::boolean:
        check(sqlite3_bind_int64(stmtPut_, 3, *value.asBool() ? 1 : 0), "bind");
        break;
      case PlistValue::Kind::date:
        // Dates are kept as integer nanoseconds since the epoch, matching dateToNanos in the blob
        // form.
        check(sqlite3_bind_int64(stmtPut_, 3, dateToNanos(*value.asDate())), "bind");
        break;
      case PlistValue::Kind::data:
        // A zero-length blob must stay a blob, not become NULL.
        check(sqlite3_bind_blob64(stmtPut_, 3,
                                  value.asData()->empty() ? static_cast<const void*>("")
                                                          : static_cast<const void*>(value.asData()->data()),
                                  value.asData()->size(), SQLITE_TRANSIENT),
              "bind");
        break;
      case PlistValue::Kind::array:
      case PlistValue::Kind::dictionary:
        // Lists and maps start with the format byte, which decodeBlob checks when reading.
        blob.push_back(kBlobFormat);
        encode(value, blob);
        check(sqlite3_bind_blob64(stmtPut_, 3, blob.data(), blob.size(), SQLITE_STATIC), "bind");
        break;
    }
    // An upsert: a new key is inserted, and an existing key has its kind and value replaced in one
    // statement.
    const int rc = sqlite3_step(stmtPut_);
    if (rc != SQLITE_DONE) fail(rc, "write");
  }

  void del(std::string_view key) {
    StatementUse use(stmtDel_);
    bindKey(stmtDel_, key);
    const int rc = sqlite3_step(stmtDel_);
    if (rc != SQLITE_DONE) fail(rc, "remove");
  }

  // Rows come in key order. Keys are read as blob bytes, so a key containing NUL stays whole, and
  // rows readRow rejects are left out.
  PlistValue::Dictionary all() {
    PlistValue::Dictionary out;
    StatementUse use(stmtAll_);
    for (;;) {
      const int rc = sqlite3_step(stmtAll_);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) fail(rc, "read");
      const auto* k = static_cast<const char*>(sqlite3_column_blob(stmtAll_, 0));
      // An empty key can give a null pointer; it then becomes an empty string of size 0.
      std::string key(k != nullptr ? k : "", static_cast<std::size_t>(sqlite3_column_bytes(stmtAll_, 0)));
      if (auto v = readRow(stmtAll_, 1, key)) out.insert_or_assign(std::move(key), std::move(*v));
    }
    return out;
  }

  // Runs `body` inside BEGIN IMMEDIATE ... COMMIT; rolls back when it throws.
  template <class F>
  void transaction(F&& body) {
    // IMMEDIATE takes the write lock at the start, so a read inside body cannot be invalidated by
    // another writer before body's write. If COMMIT fails, the catch below rolls back and
    // rethrows.
    exec("BEGIN IMMEDIATE");
    try {
      body();
      exec("COMMIT");
    } catch (...) {
      // A failing ROLLBACK is ignored, so the original exception is the one rethrown.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  void checkpoint() {
    int logFrames = 0;
    int done = 0;
    // A passive checkpoint copies only what it can without waiting on other connections. BUSY
    // counts as success, and the frame counts are not used.
    const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &done);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) fail(rc, "checkpoint");
  }

 private:
  // If open and the path still names the file, does nothing. Otherwise it creates the folder and
  // file privately, opens SQLite, switches to WAL, sets full sync, creates the table, prepares the
  // statements, and records the file's identity and an O_PATH watch descriptor. Failures throw
  // DbError, and run's close() then releases whatever was opened.
  void ensureOpen() {
    if (db_ != nullptr) {
      if (stillNamed()) return;
      close();
    }
    std::error_code ec;
    if (file_.has_parent_path() && !fs::is_directory(file_.parent_path(), ec)) {
      // Only the last folder component is chmod-ed to 0700; intermediate folders keep the mode
      // create_directories gave them.
      fs::create_directories(file_.parent_path(), ec);
      if (ec)
        throw DbError(SQLITE_CANTOPEN,
                      "cannot create folder " + file_.parent_path().string() + ": " + ec.message());
      ::chmod(file_.parent_path().c_str(), 0700);
    }
    // Create the file private first: SQLite gives its log and index files the database's mode.
    if (const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file_.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Stored even on failure, so fail() can read the connection's message and close() can release
    // the handle.
    db_ = db;
    if (rc != SQLITE_OK) fail(rc, "open");
    // Needed by DbError::damaged, which masks these extended codes to their primary code.
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 10000);
    // Switching to the write-ahead log needs an exclusive lock, and SQLite reports "busy" at once
    // instead of waiting for it (processes that open a new store together): retry for a while.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
      const int walRc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
      if (walRc == SQLITE_OK) break;
      // Any error other than busy, or busy after the 10-second deadline, throws; otherwise it
      // retries every 5 ms.
      if ((walRc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
        fail(walRc, "execute");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    exec("PRAGMA synchronous=FULL");
    // Under the write lock from the start: as a plain statement, its schema read could go stale
    // when another process creates the table at the same moment, and SQLite then fails at once
    // (busy, snapshot) instead of waiting.
    transaction([&] {
      // The value column has no declared type, so SQLite keeps each value's own storage class and
      // never converts it; readRow relies on that to check the types.
      exec("CREATE TABLE IF NOT EXISTS defaults (key TEXT PRIMARY KEY NOT NULL, kind TEXT NOT NULL, value)");
    });
    // prepare() skips statements that are already prepared; close() nulls them, so a reopen
    // prepares them again.
    prepare(&stmtGet_, "SELECT kind, value FROM defaults WHERE key = ?1");
    prepare(&stmtPut_,
            "INSERT INTO defaults (key, kind, value) VALUES (?1, ?2, ?3) "
            "ON CONFLICT(key) DO UPDATE SET kind = excluded.kind, value = excluded.value");
    prepare(&stmtDel_, "DELETE FROM defaults WHERE key = ?1");
    prepare(&stmtAll_, "SELECT key, kind, value FROM defaults ORDER BY key");
    struct stat st {};
    // If stat fails, watch_ stays -1, so stillNamed never takes its fast path and always stats the
    // path.
    if (::stat(file_.c_str(), &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      watch_ = ::open(file_.c_str(), O_PATH | O_CLOEXEC);
    }
  }

  // Whether the path still names the open file. Another process may have set the file aside after
  // finding it damaged, or removed it: the store then follows the path to the file it names now.
  bool stillNamed() {
    // Unlinking or renaming a file changes its status-change time: while the open file is linked
    // and that time is the one seen when the path last named it, the path needs no walk. An
    // O_PATH descriptor, unlike a readable one, never drops SQLite's locks when it is closed.
    struct stat open {};
    const bool seen = watch_ >= 0 && ::fstat(watch_, &open) == 0;
    // Fast path: the file is still linked, its ctime matches the one recorded, and that ctime was
    // old enough to trust.
    if (seen && trusted_ && open.st_nlink > 0 && open.st_ctim.tv_sec == ctime_.tv_sec &&
        open.st_ctim.tv_nsec == ctime_.tv_nsec) {
      return true;
    }
    struct stat named {};
    // The path now names another inode or nothing, so the caller closes and reopens on whatever
    // the path names.
    if (::stat(file_.c_str(), &named) != 0 || named.st_dev != dev_ || named.st_ino != ino_) return false;
    // File times come from a clock that may lag by a tick: a time seen while it is still this
    // recent could be given again to a rename that follows, so it is not relied on yet.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Trusted only when the recorded ctime lies more than 50 ms in the past. For example, a ctime
    // of 10:00:00.000 read at 10:00:00.030 is 30 ms old, so the next call stats the path again.
    // Mixed signs add up correctly: 1 s and -900,000,000 ns give 1000 - 900 = 100 ms.
    trusted_ =
        seen && open.st_dev == dev_ && open.st_ino == ino_ &&
        (now.tv_sec - open.st_ctim.tv_sec) * 1000 + (now.tv_nsec - open.st_ctim.tv_nsec) / 1'000'000 > 50;
    // Updated on each walk, so the fast path compares against the latest time the path named this
    // file.
    ctime_ = open.st_ctim;
    return true;
  }

  // Can run on an already-closed object, because each step checks for or resets its handle.
  // Statements are finalized before the connection is closed.
  void close() {
    if (watch_ >= 0) ::close(watch_);
    watch_ = -1;
    trusted_ = false;
    for (sqlite3_stmt** s : {&stmtGet_, &stmtPut_, &stmtDel_, &stmtAll_}) {
      sqlite3_finalize(*s);
      *s = nullptr;
    }
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  // Sets a damaged file aside and starts a fresh one. Serialised between processes by a lock
  // file, and the damage is checked again under the lock: another process may have recovered
  // already, and its fresh database must not be set aside in turn.
  void recover(const std::string& why) {
    // Lock file "<database>.lock", created with mode 0600 next to the database.
    const fs::path lockPath = file_.string() + ".lock";
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
      throw DbError(SQLITE_CANTOPEN, "cannot open " + lockPath.string() + ": " + std::strerror(errno));
    struct FdLock {
      int fd;
      ~FdLock() {
        ::flock(fd, LOCK_UN);
        ::close(fd);
      }
    } lock{fd};
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    try {
      // Reopening under the lock follows the path to whatever file it names now. If another
      // process already recovered, the check passes on its fresh database and nothing is moved.
      ensureOpen();
      bool healthy = true;
      const int rc = sqlite3_exec(
          db_, "PRAGMA quick_check",
          [](void* ok, int, char** values, char**) -> int {
            // Any result row other than "ok" marks the database as unhealthy.
            if (values[0] == nullptr || std::strcmp(values[0], "ok") != 0) *static_cast<bool*>(ok) = false;
            return 0;
          },
          &healthy, nullptr);
      if (rc == SQLITE_OK && healthy) return;
      if (rc != SQLITE_OK) fail(rc, "check");
      throw DbError(SQLITE_CORRUPT, "database disk image is malformed");
    } catch (const DbError& e) {
      close();
      // Errors that are not damage, such as busy or cannot-open, propagate to run, which reports
      // them.
      if (!e.damaged()) throw;
    }
    std::string aside = file_.string() + ".damaged-" + std::to_string(std::time(nullptr));
    std::error_code ec;
    for (int n = 2; fs::exists(aside, ec); ++n) {
      aside = file_.string() + ".damaged-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(n);
    }
    // ENOENT means the file is already gone, so there is nothing to move.
    if (::rename(file_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      throw DbError(SQLITE_CANTOPEN, "cannot set aside " + file_.string() + ": " + std::strerror(errno));
    }
    // The write-ahead log belongs to the damaged file; the shared-memory index is rebuilt.
    ::rename((file_.string() + "-wal").c_str(), (aside + "-wal").c_str());
    ::unlink((file_.string() + "-shm").c_str());
    print("UserDefaults: " + file_.string() + " is damaged (" + why + "); moved it to " + aside +
          " and started an empty store");
    // Opens a fresh empty database at the path; a failure here propagates to run.
    ensureOpen();
  }

  // Prints at most once between successes; run clears the flag after each success.
  void reportFailure(const std::string& what) {
    if (failureReported_) return;
    failureReported_ = true;
    print("UserDefaults: cannot use " + file_.string() + " (" + what + "); reads give defaults");
  }

  // col holds the kind name and col+1 the value, whose storage type must match the kind. For
  // example, kind "integer" with a TEXT value breaks out of the switch, throws, and reads as
  // absent.
  std::optional<PlistValue> readRow(sqlite3_stmt* s, int col, std::string_view key) {
    const auto* kindText = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    const auto kind = kindText != nullptr ? kindFromName(kindText) : std::nullopt;
    const int type = sqlite3_column_type(s, col + 1);
    const int size = sqlite3_column_bytes(s, col + 1);
    // column_blob gives a TEXT value's raw bytes without conversion, cut to the size read above.
    auto text = [&] {
      const auto* t = static_cast<const char*>(sqlite3_column_blob(s, col + 1));
      return std::string(t != nullptr ? t : "", static_cast<std::size_t>(size));
    };
    try {
      if (!kind) throw std::runtime_error("unknown kind");
      switch (*kind) {
        case PlistValue::Kind::string:
          if (type != SQLITE_TEXT) break;
          return PlistValue(text());
        case PlistValue::Kind::url:
          if (type != SQLITE_TEXT) break;
          return PlistValue(Url{text()});
        case PlistValue::Kind::integer:
          if (type != SQLITE_INTEGER) break;
          return PlistValue(static_cast<std::int64_t>(sqlite3_column_int64(s, col + 1)));
        case PlistValue::Kind::unsignedInteger:
          if (type != SQLITE_INTEGER) break;
          return PlistValue(static_cast<std::uint64_t>(sqlite3_column_int64(s, col + 1)));
        case PlistValue::Kind::boolean:
          if (type != SQLITE_INTEGER) break;
          return PlistValue(sqlite3_column_int64(s, col + 1) != 0);
        case PlistValue::Kind::date:
          if (type != SQLITE_INTEGER) break;
          return PlistValue(nanosToDate(sqlite3_column_int64(s, col + 1)));
        case PlistValue::Kind::real:
          // SQLite keeps NaN as NULL.
          if (type == SQLITE_NULL) return PlistValue(std::nan(""));
          // INTEGER is accepted as well, so a real written as a whole number by another program
          // still reads as a double.
          if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) break;
          return PlistValue(sqlite3_column_double(s, col + 1));
        case PlistValue::Kind::data: {
          if (type != SQLITE_BLOB) break;
          const auto* b = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, col + 1));
          return PlistValue(b != nullptr ? Data(b, b + size) : Data());
        }
        case PlistValue::Kind::array:
        case PlistValue::Kind::dictionary: {
          if (type != SQLITE_BLOB) break;
          PlistValue v = decodeBlob(sqlite3_column_blob(s, col + 1), static_cast<std::size_t>(size));
          // The blob's own kind must match the kind column, so an array blob stored under
          // "dictionary" is rejected.
          if (v.kind() != *kind) break;
          return v;
        }
      }
      throw std::runtime_error("stored column does not match its kind");
    } catch (const std::runtime_error& e) {
      // A row another program wrote badly: the key reads as absent, reported once per key.
      if (reportedKeys_.insert(std::string(key)).second) {
        print("UserDefaults: value under key \"" + std::string(key) + "\" in " + file_.string() +
              " cannot be read (" + e.what() + "); using the default");
      }
      return std::nullopt;
    }
  }

  void bindKey(sqlite3_stmt* s, std::string_view key) {
    // SQLITE_STATIC requires key's memory to stay valid until the statement is reset; each
    // caller's StatementUse resets it before the caller returns.
    check(sqlite3_bind_text64(s, 1, key.data(), key.size(), SQLITE_STATIC, SQLITE_UTF8), "bind");
  }

  void prepare(sqlite3_stmt** out, const char* sql) {
    if (*out != nullptr) return;
    // PERSISTENT tells SQLite the statement is kept and reused for the connection's lifetime.
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr);
    if (rc != SQLITE_OK) fail(rc, "prepare");
  }

  void exec(const char* sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc, "execute");
  }

  void check(int rc, const char* what) {
    if (rc != SQLITE_OK) fail(rc, what);
  }

  [[noreturn]] void fail(int rc, const char* what) {
    std::string message = std::string(what) + " failed: ";
    // Uses the connection's own message when a connection exists, and otherwise SQLite's generic
    // text for the code.
    message += db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    throw DbError(rc, message);
  }

  fs::path file_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmtGet_ = nullptr;
  sqlite3_stmt* stmtPut_ = nullptr;
  sqlite3_stmt* stmtDel_ = nullptr;
  sqlite3_stmt* stmtAll_ = nullptr;
  // The device and inode of the database file as seen at the last open, which stillNamed compares
  // against the path.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int watch_ = -1;        // the open file, for its status without a path walk
  timespec ctime_{};      // its status-change time when the path last named it
  bool trusted_ = false;  // ctime_ is old enough to tell a later change
  bool failureReported_ = false;
  std::set<std::string> reportedKeys_;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// UserDefaults

namespace {
// Maps each normalized path to its one shared store. Entries are never removed, so a store lives
// for the rest of the process once opened.
struct Registry {
  std::mutex mutex;
  std::map<fs::path, std::shared_ptr<UserDefaults>> stores;
};
// The store whose update function the calling thread is running, if any.
thread_local const UserDefaults* g_updating = nullptr;

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: stores stay usable while the process exits
  return *r;
}
}  // namespace

// Throws std::logic_error instead of locking when the calling thread is inside this store's update
// function. Calls on other stores are not affected.
std::unique_lock<std::mutex> UserDefaults::lockConnection() const {
  if (g_updating == this) throw std::logic_error("UserDefaults used from inside its own update function");
  return std::unique_lock<std::mutex>(mutex_);
}

// Gives the preferences folder, then "ktvantor", then "<identity>.defaults.sqlite".
fs::path UserDefaults::standardFile() {
  return folders::preferences() / "ktvantor" / (folders::applicationIdentity() + ".defaults.sqlite");
}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  // The standard file follows HOME, XDG_CONFIG_HOME and the application identity. Every typed
  // preference read comes here, so the store found for the inputs seen last is kept and handed out
  // while they stay the same.
  struct Inputs {
    std::string home, config, identity;
  };
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string_view(value != nullptr ? value : "");
  };
  const std::string_view home = env("HOME");
  const std::string_view config = env("XDG_CONFIG_HOME");
  std::string identity = folders::applicationIdentity();
  static std::mutex mutex;
  static std::optional<Inputs> lastInputs;
  static std::shared_ptr<UserDefaults> last;
  {
    // Compared in place: the common case of unchanged inputs copies no text.
    std::lock_guard lock(mutex);
    // Compares string_views against the stored strings.
    if (lastInputs && lastInputs->home == home && lastInputs->config == config &&
        lastInputs->identity == identity)
      return last;
  }
  Inputs inputs{std::string(home), std::string(config), std::move(identity)};
  // Opened outside the cache lock. Two threads with new inputs may both get here, and open() gives
  // them the same object for the same path.
  auto store = open(standardFile());
  std::lock_guard lock(mutex);
  // If two threads update the cache at once, the later one's inputs and store are the ones kept.
  lastInputs = std::move(inputs);
  last = store;
  return store;
}

std::shared_ptr<UserDefaults> UserDefaults::open(const fs::path& databaseFile) {
  std::error_code ec;
  // An absolute, lexically normal key makes "a/./b/../c.db" and "<cwd>/a/c.db" share one store.
  // Symlinks are not resolved, so two links to one file get two objects.
  fs::path key = fs::absolute(databaseFile, ec);
  if (ec) key = databaseFile;
  key = key.lexically_normal();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& slot = r.stores[key];
  if (!slot) slot = std::make_shared<UserDefaults>(key);
  return slot;
}

UserDefaults::UserDefaults(fs::path databaseFile)
    : file_(std::move(databaseFile)), db_(std::make_unique<detail::UserDefaultsDatabase>(file_)) {}

UserDefaults::~UserDefaults() = default;

std::optional<PlistValue> UserDefaults::value(std::string_view key) const {
  const auto lock = lockConnection();
  std::optional<PlistValue> out;
  // out is assigned only when the read succeeds, so a failed run leaves it nullopt and callers use
  // their default.
  db_->run([&] { out = db_->get(key); });
  return out;
}

// Returns false when run could not reach the database; the failure is printed once.
bool UserDefaults::set(std::string_view key, const PlistValue& value) {
  const auto lock = lockConnection();
  return db_->run([&] { db_->put(key, value); });
}

bool UserDefaults::remove(std::string_view key) {
  const auto lock = lockConnection();
  return db_->run([&] { db_->del(key); });
}

PlistValue::Dictionary UserDefaults::dictionaryRepresentation() const {
  const auto lock = lockConnection();
  PlistValue::Dictionary out;
  db_->run([&] { out = db_->all(); });
  return out;
}

// Only the string kind counts; a URL or any other kind gives the default.
std::string UserDefaults::string(std::string_view key, std::string_view defaultValue) const {
  const auto v = value(key);
  if (v && v->asString() != nullptr) return *v->asString();
  return std::string(defaultValue);
}

// Only the signed integer kind counts: unsignedInteger, real and boolean values give the default,
// since asInteger accepts nothing else.
std::int64_t UserDefaults::integer(std::string_view key, std::int64_t defaultValue) const {
  const auto v = value(key);
  if (v) {
    if (auto i = v->asInteger()) return *i;
  }
  return defaultValue;
}

// Accepts reals and both integer kinds, since asDouble widens integers.
double UserDefaults::real(std::string_view key, double defaultValue) const {
  const auto v = value(key);
  if (v) {
    if (auto d = v->asDouble()) return *d;
  }
  return defaultValue;
}

bool UserDefaults::boolean(std::string_view key, bool defaultValue) const {
  const auto v = value(key);
  if (v) {
    if (auto b = v->asBool()) return *b;
    // An integer counts as true only when it is exactly 1, so 2 gives false; other kinds give the
    // default.
    if (auto i = v->asInteger()) return *i == 1;
  }
  return defaultValue;
}

// Reads and writes inside one write transaction, so concurrent adds from other processes are not
// lost. A missing key counts as 0, so stored 5 with delta -7 gives -2. A non-integer value or an
// overflow prints a message, writes nothing, and returns nullopt.
std::optional<std::int64_t> UserDefaults::addInteger(std::string_view key, std::int64_t delta) {
  const auto lock = lockConnection();
  std::optional<std::int64_t> result;
  db_->run([&] {
    // run may call this body twice after a recovery, so a result from the first attempt must not
    // survive.
    result.reset();
    db_->transaction([&] {
      const auto current = db_->get(key);
      std::int64_t base = 0;
      if (current) {
        const auto i = current->asInteger();
        if (!i) {
          print("UserDefaults: cannot add to key \"" + std::string(key) + "\": it holds no integer");
          // Returning rather than throwing lets the transaction commit with nothing written.
          return;
        }
        base = *i;
      }
      std::int64_t sum = 0;
      // For example, base INT64_MAX with delta 1 overflows, so nothing is stored and the result
      // stays nullopt.
      if (__builtin_add_overflow(base, delta, &sum)) {
        print("UserDefaults: adding to key \"" + std::string(key) + "\" would overflow");
        return;
      }
      db_->put(key, PlistValue(sum));
      result = sum;
    });
  });
  return result;
}

// Calls fn with the current value inside a write transaction. A returned value is stored, and
// nullopt deletes the key; the function returns fn's result. *ok reports whether the store was
// reached. If fn throws, the transaction rolls back, and an exception other than DbError leaves
// update.
std::optional<PlistValue> UserDefaults::update(std::string_view key, const UpdateFunction& fn, bool* ok) {
  const auto lock = lockConnection();
  std::optional<PlistValue> result;
  const bool done = db_->run([&] {
    result.reset();
    db_->transaction([&] {
      const auto current = db_->get(key);
      // Calls back into this store from `fn` would deadlock on the connection lock: refuse them.
      struct InsideUpdate {
        // Keeping the previous store restores it correctly when fn updates a different store in
        // turn, and the destructor restores it on exceptions too.
        const UserDefaults* previous = g_updating;
        explicit InsideUpdate(const UserDefaults* self) { g_updating = self; }
        ~InsideUpdate() { g_updating = previous; }
        InsideUpdate(const InsideUpdate&) = delete;
        InsideUpdate& operator=(const InsideUpdate&) = delete;
      } inside(this);
      const auto next = fn(current);
      if (next) {
        db_->put(key, *next);
      } else {
        db_->del(key);
      }
      result = next;
    });
  });
  if (ok != nullptr) *ok = done;
  // When run fails, no result is returned even if fn produced one, because nothing was stored.
  if (!done) result.reset();
  return result;
}

// Makes a passive WAL checkpoint; a busy database still counts as success.
bool UserDefaults::synchronize() {
  const auto lock = lockConnection();
  return db_->run([&] { db_->checkpoint(); });
}

}  // namespace ktv
