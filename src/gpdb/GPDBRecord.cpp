/*
 * Models one GPDB row as text fields and converts it to and from JSON using two key tables: one
 * for keys that must be present and one for keys that may be missing or null. Numeric and date
 * columns are kept as text, and accessors parse them on demand, with numbers defaulting to 0 and
 * dates to nothing. rowValues rebuilds the values the row digest covers, and passesRowCheck
 * compares that digest with the stored VALID value.
 */
#include "ktvantor/gpdb/GPDBRecord.hpp"

#include <charconv>
#include <cmath>

namespace ktv {

namespace {

// Accepts only text that is wholly an integer: "42" gives 42, while "", "42x" or an out-of-range
// value give nullopt.
std::optional<std::int64_t> integerOf(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Dates are stored as whole seconds since the epoch; unparsable text reads as no date.
std::optional<Date> dateOfText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto seconds = integerOf(*text);
  if (!seconds) return std::nullopt;
  return gpdb::dateOf(*seconds);
}

std::optional<std::string> textOfDate(std::optional<Date> date) {
  if (!date) return std::nullopt;
  return std::to_string(gpdb::secondsOf(*date));
}

// The keys in their order: the required texts, then the optional ones.
const std::pair<const char*, std::string GPDBRecord::*> kRequired[] = {
    {"APPIDF", &GPDBRecord::appId}, {"USERIDF", &GPDBRecord::userId}, {"TABLEF", &GPDBRecord::table},
    {"ID", &GPDBRecord::id},        {"STR0", &GPDBRecord::str0},      {"STR1", &GPDBRecord::str1},
    {"STR2", &GPDBRecord::str2},    {"STR3", &GPDBRecord::str3},      {"STR4", &GPDBRecord::str4},
    {"NUM0", &GPDBRecord::num0s},   {"NUM1", &GPDBRecord::num1s},     {"NUM2", &GPDBRecord::num2s},
    {"URL", &GPDBRecord::url}};
// These keys may be absent or null in the input, and both cases read as nullopt; on output they
// are written only when set.
const std::pair<const char*, std::optional<std::string> GPDBRecord::*> kOptional[] = {
    {"DATE0", &GPDBRecord::date0s}, {"DATE1", &GPDBRecord::date1s}, {"META64", &GPDBRecord::meta64},
    {"VALID", &GPDBRecord::valid},  {"U", &GPDBRecord::username},   {"P", &GPDBRecord::password}};

template <class Json>
void readRecord(const Json& j, GPDBRecord& r) {
  // at throws when a required key is missing, so input without, say, URL fails instead of leaving
  // that field unchanged.
  for (const auto& [key, field] : kRequired) r.*field = j.at(key).template get<std::string>();
  for (const auto& [key, field] : kOptional) {
    auto it = j.find(key);
    r.*field = it == j.end() || it->is_null() ? std::nullopt : std::optional(it->template get<std::string>());
  }
}

}  // namespace

namespace gpdb {
std::int64_t secondsOf(Date date) {
  // Rounds to the nearest second, so a date 1.6 s after the epoch gives 2.
  return std::llround(std::chrono::duration<double>(date.time_since_epoch()).count());
}
Date dateOf(std::int64_t seconds) {
  return Date(std::chrono::seconds(seconds));
}
}  // namespace gpdb

std::int64_t GPDBRecord::num0() const {
  return integerOf(num0s).value_or(0);
}
std::int64_t GPDBRecord::num1() const {
  return integerOf(num1s).value_or(0);
}
std::int64_t GPDBRecord::num2() const {
  return integerOf(num2s).value_or(0);
}
std::optional<Date> GPDBRecord::date0() const {
  return dateOfText(date0s);
}
std::optional<Date> GPDBRecord::date1() const {
  return dateOfText(date1s);
}
void GPDBRecord::setDate0(std::optional<Date> value) {
  date0s = textOfDate(value);
}
void GPDBRecord::setDate1(std::optional<Date> value) {
  date1s = textOfDate(value);
}

gpdb::RowValues GPDBRecord::rowValues() const {
  gpdb::RowValues v;
  v.id = id;
  v.str = {str0, str1, str2, str3, str4};
  // Unparsable number texts count as 0 here, while an unparsable date becomes nullopt, which
  // valuesText writes as NULL.
  v.num = {num0(), num1(), num2()};
  v.meta64 = meta64.value_or("");
  v.url = url;
  v.date0 = date0s ? integerOf(*date0s) : std::nullopt;
  v.date1 = date1s ? integerOf(*date1s) : std::nullopt;
  v.username = username.value_or("");
  v.password = password.value_or("");
  return v;
}

bool GPDBRecord::passesRowCheck() const {
  // A record with no VALID value passes; otherwise VALID must equal the digest over appId, userId
  // and rowValues.
  return !valid || gpdb::digestsEqual(*valid, gpdb::rowDigest(appId, userId, rowValues()));
}

void to_json(nlohmann::ordered_json& j, const GPDBRecord& r) {
  j = nlohmann::ordered_json::object();
  // Required keys are always written, in table order, so the output key order is fixed.
  for (const auto& [key, field] : kRequired) j[key] = r.*field;
  for (const auto& [key, field] : kOptional) {
    if (r.*field) j[key] = *(r.*field);
  }
}

// Both JSON flavours share readRecord, so ordered and plain input are parsed by the same rules.
void from_json(const nlohmann::ordered_json& j, GPDBRecord& r) {
  readRecord(j, r);
}
void from_json(const nlohmann::json& j, GPDBRecord& r) {
  readRecord(j, r);
}

}  // namespace ktv
