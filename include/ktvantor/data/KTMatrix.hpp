// Sparse string-keyed tables: two- and three-key matrices of any values, booleans or dates.
//
// A matrix is a flat list of entries in insertion order; a key combination that was never set
// has no entry. Every operation searches the list from the start (linear in the number of
// entries); keys compare exactly (case-sensitive). `set` leaves exactly the given value for its
// key combination: matching entries are updated in place, otherwise one entry is appended. `get`
// answers from the first matching entry.
// The boolean and date matrices are codable: {"items": [{"x": ..., "y": ..., "value" or "date": ...}]},
// an absent value or date leaves its key out, and dates are seconds since 1 January 2001 00:00 UTC.
// Decoding throws nlohmann::json::exception on a missing key or a wrong type.
// Not synchronised: share a matrix between threads only when nobody changes it.
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <nlohmann/json.hpp>

#include <any>
#include <optional>
#include <string>
#include <vector>

namespace ktv {

struct KTMatrix2Item {
  std::string x;
  std::string y;
  std::any object;  // empty: no value
};

// Any values under two keys. Not codable.
class KTMatrix2 {
 public:
  std::vector<KTMatrix2Item> items;

  void set(const std::string& x, const std::string& y, std::any object);
  // The value of (x, y), or defaultValue when there is no entry or its value is empty.
  [[nodiscard]] std::any get(const std::string& x, const std::string& y, std::any defaultValue = {}) const;
};

struct KTMatrix2BoolItem {
  std::string x;
  std::string y;
  std::optional<bool> value;
  bool operator==(const KTMatrix2BoolItem&) const = default;
};

// Booleans under two keys.
class KTMatrix2Bool {
 public:
  std::vector<KTMatrix2BoolItem> items;

  void set(const std::string& x, const std::string& y, bool value);
  // The value of (x, y); nothing when never set.
  [[nodiscard]] std::optional<bool> get(const std::string& x, const std::string& y) const;
  // The value of (x, y), or defaultValue when there is no entry or it holds no value.
  [[nodiscard]] bool get(const std::string& x, const std::string& y, bool defaultValue) const;
  // All of itemsFound without a filter; otherwise those whose value equals filterBy.
  [[nodiscard]] static std::vector<KTMatrix2BoolItem> filterFounds(
      const std::vector<KTMatrix2BoolItem>& itemsFound, std::optional<bool> filterBy);
  // The y of every entry with this x (filtered as filterFounds does), in entry order.
  [[nodiscard]] std::vector<std::string> getByX(const std::string& x, std::optional<bool> filterBy) const;
  // The x of every entry with this y (filtered as filterFounds does), in entry order.
  [[nodiscard]] std::vector<std::string> getByY(const std::string& y, std::optional<bool> filterBy) const;

  bool operator==(const KTMatrix2Bool&) const = default;
};

struct KTMatrix2DateItem {
  std::string x;
  std::string y;
  std::optional<Date> date;
  bool operator==(const KTMatrix2DateItem&) const = default;
};

// Dates under two keys.
class KTMatrix2Date {
 public:
  std::vector<KTMatrix2DateItem> items;

  void set(const std::string& x, const std::string& y, std::optional<Date> date);
  [[nodiscard]] std::optional<Date> get(const std::string& x, const std::string& y) const;
  // The entries whose date is strictly after filterBy (subsequent) or strictly before it (not
  // subsequent); entries without a date are dropped.
  [[nodiscard]] static std::vector<KTMatrix2DateItem> filterFounds(
      const std::vector<KTMatrix2DateItem>& itemsFound, Date filterBy, bool subsequent);
  // The y of every entry with this x that passes filterFounds, in entry order.
  [[nodiscard]] std::vector<std::string> getByX(const std::string& x, Date filterBy, bool subsequent) const;
  // The x of every entry with this y that passes filterFounds, in entry order.
  [[nodiscard]] std::vector<std::string> getByY(const std::string& y, Date filterBy, bool subsequent) const;

  bool operator==(const KTMatrix2Date&) const = default;
};

struct KTMatrix3Item {
  std::string x;
  std::string y;
  std::string z;
  std::any object;  // empty: no value
};

// Any values under three keys. Not codable.
class KTMatrix3 {
 public:
  std::vector<KTMatrix3Item> items;

  void set(const std::string& x, const std::string& y, const std::string& z, std::any object);
  // The value of (x, y, z), or defaultValue when there is no entry or its value is empty.
  [[nodiscard]] std::any get(const std::string& x, const std::string& y, const std::string& z,
                             std::any defaultValue = {}) const;
};

struct KTMatrix3BoolItem {
  std::string x;
  std::string y;
  std::string z;
  bool value = false;
  bool operator==(const KTMatrix3BoolItem&) const = default;
};

// Booleans under three keys.
class KTMatrix3Bool {
 public:
  std::vector<KTMatrix3BoolItem> items;

  void set(const std::string& x, const std::string& y, const std::string& z, bool value);
  // The value of (x, y, z), or defaultValue when there is no entry.
  [[nodiscard]] bool get(const std::string& x, const std::string& y, const std::string& z,
                         bool defaultValue) const;

  bool operator==(const KTMatrix3Bool&) const = default;
};

struct KTMatrix3DateItem {
  std::string x;
  std::string y;
  std::string z;
  std::optional<Date> date;
  bool operator==(const KTMatrix3DateItem&) const = default;
};

// Dates under three keys. Not codable.
class KTMatrix3Date {
 public:
  std::vector<KTMatrix3DateItem> items;

  void set(const std::string& x, const std::string& y, const std::string& z, std::optional<Date> date);
  // The date of (x, y, z), or defaultValue when there is no entry or it holds no date.
  [[nodiscard]] std::optional<Date> get(const std::string& x, const std::string& y, const std::string& z,
                                        std::optional<Date> defaultValue = std::nullopt) const;

  bool operator==(const KTMatrix3Date&) const = default;
};

// Seconds since 1 January 2001 00:00 UTC, the matrices' coding of dates.
[[nodiscard]] double secondsSinceReferenceDate(Date date);
// The date `seconds` after the reference date, to the nearest tick of Date. Throws
// std::out_of_range for NaN, infinities and times Date cannot hold (about 292 years either side
// of 1970); decoding a matrix entry with such a "date" throws nlohmann::json::out_of_range.
[[nodiscard]] Date dateFromReferenceSeconds(double seconds);

void to_json(nlohmann::ordered_json& j, const KTMatrix2BoolItem& item);
void from_json(const nlohmann::ordered_json& j, KTMatrix2BoolItem& item);
void to_json(nlohmann::ordered_json& j, const KTMatrix2Bool& matrix);
void from_json(const nlohmann::ordered_json& j, KTMatrix2Bool& matrix);
void to_json(nlohmann::ordered_json& j, const KTMatrix2DateItem& item);
void from_json(const nlohmann::ordered_json& j, KTMatrix2DateItem& item);
void to_json(nlohmann::ordered_json& j, const KTMatrix2Date& matrix);
void from_json(const nlohmann::ordered_json& j, KTMatrix2Date& matrix);
void to_json(nlohmann::ordered_json& j, const KTMatrix3BoolItem& item);
void from_json(const nlohmann::ordered_json& j, KTMatrix3BoolItem& item);
void to_json(nlohmann::ordered_json& j, const KTMatrix3Bool& matrix);
void from_json(const nlohmann::ordered_json& j, KTMatrix3Bool& matrix);

}  // namespace ktv
