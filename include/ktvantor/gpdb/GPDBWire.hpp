// The GPDB wire texts that the client and the table service must build identically: the insert
// field list, the values text, quoting of values, and the digests that sign requests and rows.
//
// Pure functions, callable from any thread. The shared secret passed in is never stored or
// printed here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ktv::gpdb {

// The "fields" text of an insert (83 characters), in the order of the values text.
inline constexpr std::string_view kInsertFields =
    "ID, STR0, STR1, STR2, STR3, STR4, NUM0, NUM1, NUM2, META64, URL, DATE0, DATE1, U, P";

// The column values of one row, as an insert writes them.
struct RowValues {
  std::string id;
  std::array<std::string, 5> str;
  std::array<std::int64_t, 3> num{};
  std::string meta64;
  std::string url;
  std::optional<std::int64_t> date0;  // seconds since 1970-01-01 UTC; "NULL" in texts when absent
  std::optional<std::int64_t> date1;
  std::string username;
  std::string password;  // the password digest ("P")

  friend bool operator==(const RowValues&, const RowValues&) = default;
};

// The value with each single quote doubled, as it goes between single quotes in a condition, an
// update string or a values text.
[[nodiscard]] std::string quoted(std::string_view value);

// The values text of an insert for these columns, in the order of kInsertFields: texts between
// single quotes (quotes doubled), integers and dates in decimal, an absent date as NULL.
[[nodiscard]] std::string valuesText(const RowValues& row);

// The "validation" parameter: base64 of the lower-case hexadecimal MD5 of (payload + secret).
// Selects and deletes sign the condition text, inserts the base64 "values" parameter, updates the
// condition text followed by the update string.
[[nodiscard]] std::string validation(std::string_view payload, std::string_view secret);

// The "VALID" digest of a stored row: lower-case hexadecimal MD5 of (appId + userId + values text).
[[nodiscard]] std::string rowDigest(std::string_view appId, std::string_view userId, const RowValues& row);

// Compares two digests in time that does not depend on where they differ.
[[nodiscard]] bool digestsEqual(std::string_view a, std::string_view b);

}  // namespace ktv::gpdb
