// The user-defaults store: a persistent per-user map from text keys to property-list values.
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace ktv {

// A URL kept in the store: its text ("file:///home/a/b%20c", "https://host/x"). File locations
// convert to and from "file://" URLs with percent-encoding.
struct Url {
  std::string text;

  [[nodiscard]] static Url fromFile(const std::filesystem::path& path);
  // The local path of a "file://" URL (empty host or "localhost"); nothing for other URLs or for
  // malformed percent-escapes.
  [[nodiscard]] std::optional<std::filesystem::path> filePath() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// A property-list value: text, integer, double, boolean, date, URL, bytes, a list of values or a
// map from text keys to values, nested like JSON. A value semantic type; copies are deep.
//
// Unsigned integers that fit in a signed 64-bit integer are kept as integers (so 5u and 5 are the
// same value); larger ones keep their own kind. Accessors return nothing when the value holds
// another kind; they never convert between kinds, except asUInt64 (a non-negative integer) and
// asDouble (also accepts integers).
class PlistValue {
 public:
  using Array = std::vector<PlistValue>;
  using Dictionary = std::map<std::string, PlistValue>;

  enum class Kind : std::uint8_t {
    string,
    integer,
    unsignedInteger,
    real,
    boolean,
    date,
    url,
    data,
    array,
    dictionary
  };

  PlistValue() : v_(std::string()) {}
  PlistValue(std::string s) : v_(std::move(s)) {}         // NOLINT(google-explicit-constructor)
  PlistValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  PlistValue(const char* s) : v_(std::string(s)) {}       // NOLINT(google-explicit-constructor)
  PlistValue(bool b) : v_(b) {}                           // NOLINT(google-explicit-constructor)
  PlistValue(double d) : v_(d) {}                         // NOLINT(google-explicit-constructor)
  PlistValue(float d) : v_(static_cast<double>(d)) {}     // NOLINT(google-explicit-constructor)
  PlistValue(Date d) : v_(d) {}                           // NOLINT(google-explicit-constructor)
  PlistValue(Url u) : v_(std::move(u)) {}                 // NOLINT(google-explicit-constructor)
  PlistValue(Data d) : v_(std::move(d)) {}                // NOLINT(google-explicit-constructor)
  PlistValue(Array a) : v_(std::move(a)) {}               // NOLINT(google-explicit-constructor)
  PlistValue(Dictionary d) : v_(std::move(d)) {}          // NOLINT(google-explicit-constructor)
  // Any integer type except bool and the character types.
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
           !std::is_same_v<I, char8_t> && !std::is_same_v<I, char16_t> && !std::is_same_v<I, char32_t> &&
           !std::is_same_v<I, wchar_t>) PlistValue(I i) {  // NOLINT(google-explicit-constructor)
    if (std::is_signed_v<I> || static_cast<std::uint64_t>(i) <=
                                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }

  [[nodiscard]] const std::string* asString() const { return std::get_if<std::string>(&v_); }
  [[nodiscard]] std::optional<std::int64_t> asInteger() const;
  [[nodiscard]] std::optional<std::uint64_t> asUInt64() const;
  [[nodiscard]] std::optional<double> asDouble() const;
  [[nodiscard]] std::optional<bool> asBool() const;
  [[nodiscard]] std::optional<Date> asDate() const;
  [[nodiscard]] const Url* asUrl() const { return std::get_if<Url>(&v_); }
  [[nodiscard]] const Data* asData() const { return std::get_if<Data>(&v_); }
  [[nodiscard]] const Array* asArray() const { return std::get_if<Array>(&v_); }
  [[nodiscard]] const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&v_); }

  // A compact, readable JSON-like rendering for diagnostics (bytes as their count).
  [[nodiscard]] std::string description() const;

  friend bool operator==(const PlistValue& a, const PlistValue& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Date, Url, Data, Array, Dictionary> v_;
};

namespace detail {
class UserDefaultsDatabase;
}

// The user-defaults store of one application: a SQLite database, by default
// <preferences folder>/ktvantor/<application identity>.defaults.sqlite (see Folders.hpp).
//
// - Every read goes to the database, so a write by another thread, another UserDefaults object or
//   another process is seen by the next read. Every write is durable when the call returns.
// - Thread-safe: one object may be used from any number of threads (calls are serialised on the
//   object's connection). Several processes may use one database at once: writes to one key leave
//   the value of the later write; addInteger and update are atomic read-modify-writes across
//   threads and processes. Calls block while another process holds the write lock (up to ~10 s).
// - Failures never throw: a database that cannot be opened or read gives "absent" to every read,
//   makes writes return false and prints one line (ktv::print) until it works again. A damaged
//   database file is moved aside (to "<file>.damaged-<time>") and the store starts empty, with
//   one printed line.
// - Keys are bound as parameters, never put into SQL text; any text is a valid key.
class UserDefaults {
 public:
  // The store of the current application identity under the current preferences folder, shared
  // by all callers asking for the same file. Both are read at each call.
  [[nodiscard]] static std::shared_ptr<UserDefaults> standard();
  // The file standard() uses now.
  [[nodiscard]] static std::filesystem::path standardFile();
  // The store kept in `databaseFile` (created with its folder when missing), shared by all
  // callers asking for the same file.
  [[nodiscard]] static std::shared_ptr<UserDefaults> open(const std::filesystem::path& databaseFile);

  // A separate object (own connection) on the file. Prefer open().
  explicit UserDefaults(std::filesystem::path databaseFile);
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

  // The value under `key`, or nothing when absent or unreadable.
  [[nodiscard]] std::optional<PlistValue> value(std::string_view key) const;
  // Stores `value` under `key`. Returns false when it could not be stored.
  bool set(std::string_view key, const PlistValue& value);
  // Removes `key` (nothing happens when it is absent). Returns false when the store failed.
  bool remove(std::string_view key);
  // All keys and values.
  [[nodiscard]] PlistValue::Dictionary dictionaryRepresentation() const;

  // Typed reads: the stored value when it is of the kind asked for (integer for boolean: 1 is
  // true, any other integer false), else the default.
  [[nodiscard]] std::string string(std::string_view key, std::string_view defaultValue = {}) const;
  [[nodiscard]] std::int64_t integer(std::string_view key, std::int64_t defaultValue = 0) const;
  [[nodiscard]] double real(std::string_view key, double defaultValue = 0) const;
  [[nodiscard]] bool boolean(std::string_view key, bool defaultValue = false) const;

  // Atomically adds `delta` to the integer under `key` (an absent key counts as 0) and returns the
  // new value; no two calls, in any threads or processes, see the same result for a positive
  // delta. Returns nothing, storing nothing, when the key holds something else than an integer,
  // when the sum would overflow, or when the store failed.
  std::optional<std::int64_t> addInteger(std::string_view key, std::int64_t delta);

  // Atomic read-modify-write of one key: `fn` gets the current value (nothing when absent) and
  // returns the new one (nothing removes the key). Runs inside a write transaction that excludes
  // every other writer of the database, so `fn` must be quick; a call on this store from inside
  // `fn` throws std::logic_error.
  // Returns the value now stored, or nothing when the key was removed or the store failed
  // (`ok`, when given, tells the two apart). An exception from `fn` rolls back and propagates.
  using UpdateFunction = std::function<std::optional<PlistValue>(const std::optional<PlistValue>&)>;
  std::optional<PlistValue> update(std::string_view key, const UpdateFunction& fn, bool* ok = nullptr);

  // Folds the write-ahead log into the main database file. Writes are durable without it; it
  // keeps the log small. Returns false when the store failed.
  bool synchronize();

 private:
  // Takes the connection; throws std::logic_error when called from this store's update function.
  [[nodiscard]] std::unique_lock<std::mutex> lockConnection() const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::unique_ptr<detail::UserDefaultsDatabase> db_;
};

}  // namespace ktv
