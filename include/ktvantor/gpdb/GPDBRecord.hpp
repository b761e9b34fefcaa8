// GPDBRecord: one row of the remote table service as it answers a select, with its JSON form.
#pragma once

#include "ktvantor/gpdb/GPDBWire.hpp"
#include "ktvantor/platform/Types.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace ktv {

// One row. The text fields are the wire forms; num0()..num2() and date0()/date1() read and write
// them as integers and dates. A plain value type: not synchronised.
class GPDBRecord {
 public:
  std::string appId;   // "APPIDF"
  std::string userId;  // "USERIDF"
  std::string table;   // "TABLEF"
  std::string id;      // "ID"
  std::string str0, str1, str2, str3, str4;
  std::string num0s = "0", num1s = "0", num2s = "0";  // decimal integers
  std::string url;
  std::optional<std::string> date0s, date1s;  // whole seconds since 1970-01-01 UTC
  std::optional<std::string> meta64;
  std::optional<std::string> valid;     // "VALID"
  std::optional<std::string> username;  // "U"
  std::optional<std::string> password;  // "P", the password digest
  bool expanded = false;                // for display; never sent

  // The integer forms: 0 when the text is not a decimal integer.
  [[nodiscard]] std::int64_t num0() const;
  [[nodiscard]] std::int64_t num1() const;
  [[nodiscard]] std::int64_t num2() const;
  void setNum0(std::int64_t value) { num0s = std::to_string(value); }
  void setNum1(std::int64_t value) { num1s = std::to_string(value); }
  void setNum2(std::int64_t value) { num2s = std::to_string(value); }
  // The date forms: nothing when absent or not a number.
  [[nodiscard]] std::optional<Date> date0() const;
  [[nodiscard]] std::optional<Date> date1() const;
  void setDate0(std::optional<Date> value);
  void setDate1(std::optional<Date> value);

  // The columns as an insert writes them (for the VALID check).
  [[nodiscard]] gpdb::RowValues rowValues() const;
  // True when VALID is absent or matches the row's digest.
  [[nodiscard]] bool passesRowCheck() const;

  friend bool operator==(const GPDBRecord&, const GPDBRecord&) = default;
};

// JSON with the keys "APPIDF", "USERIDF", "TABLEF", "ID", "STR0".."STR4", "NUM0".."NUM2", "URL",
// "DATE0", "DATE1", "META64", "VALID", "U", "P" in this order, absent optional keys left out.
// from_json throws nlohmann::json::exception when a required key is missing or not a text.
void to_json(nlohmann::ordered_json& j, const GPDBRecord& r);
void from_json(const nlohmann::ordered_json& j, GPDBRecord& r);
void from_json(const nlohmann::json& j, GPDBRecord& r);

namespace gpdb {
// Whole seconds since 1970 of a date, rounded to the nearest second.
[[nodiscard]] std::int64_t secondsOf(Date date);
[[nodiscard]] Date dateOf(std::int64_t seconds);
}  // namespace gpdb

}  // namespace ktv
