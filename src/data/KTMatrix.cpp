/*
 * Stores values in flat lists of entries keyed by two or three strings, in any-valued, Bool and
 * Date variants, and converts the Bool and Date kinds to JSON. Setting updates every entry with
 * the key or appends one; reading takes the first match, so both are linear in the number of
 * entries. Dates are written as seconds since a fixed reference date, and reading rejects seconds
 * that the Date type cannot hold.
 */
#include "ktvantor/data/KTMatrix.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace ktv {
namespace detail {
namespace {

// 2001-01-01 00:00:00 UTC in seconds since 1970.
constexpr double kReferenceDateOffset = 978307200.0;

// Updates every entry matched by `matches` with `update`; appends `make()` when none matched.
template <typename Items, typename Matches, typename Update, typename Make>
void setEntry(Items& items, Matches matches, Update update, Make make) {
  // Every matching entry is updated, not only the first, so entries that share a key keep one
  // value.
  bool found = false;
  for (auto& item : items) {
    if (matches(item)) {
      update(item);
      found = true;
    }
  }
  // make runs only when nothing matched, so one call appends at most one entry.
  if (!found) items.push_back(make());
}

template <typename Items, typename Matches>
auto findEntry(const Items& items, Matches matches) -> const typename Items::value_type* {
  // The first match wins; the returned pointer points into items and stays valid only until items
  // changes.
  for (const auto& item : items) {
    if (matches(item)) return &item;
  }
  return nullptr;
}

// The date that many seconds after the reference date; nothing for NaN, an infinity or a time
// outside what Date holds (converting those would be undefined behaviour).
std::optional<Date> dateFromSeconds(double seconds) {
  // The seconds are moved to the Unix epoch before converting. Example: 0 becomes 978307200
  // seconds since 1970.
  const std::chrono::duration<double> sinceEpoch(seconds + kReferenceDateOffset);
  // The bound is checked in Date's own ticks, because a double duration can hold counts that the
  // integer rep cannot.
  const double ticks = std::chrono::duration<double, Date::period>(sinceEpoch).count();
  // 2^63 (exact in a double); the doubles below it are whole numbers near it, so rounding stays
  // below it too.
  constexpr double kLimit = static_cast<double>(std::numeric_limits<Date::rep>::max());
  // Written as a negated in-range test so that NaN, which fails every comparison, is rejected too;
  // infinities fall outside the limits.
  if (!(ticks >= -kLimit && ticks < kLimit)) return std::nullopt;
  // Rounded to the nearest tick rather than truncated.
  return Date(std::chrono::round<Date::duration>(sinceEpoch));
}

std::optional<Date> readOptionalDate(const nlohmann::ordered_json& j) {
  auto it = j.find("date");
  // A missing or null date means no date, not an error.
  if (it == j.end() || it->is_null()) return std::nullopt;
  // get<double> throws when the value is not a number.
  const auto date = dateFromSeconds(it->get<double>());
  // Seconds out of range fail decoding with a nlohmann out_of_range error, carrying the offending
  // JSON.
  if (!date) throw nlohmann::json::out_of_range::create(406, "\"date\" is out of range: " + it->dump(), &*it);
  return date;
}

}  // namespace
}  // namespace detail

double secondsSinceReferenceDate(Date date) {
  // The inverse of dateFromReferenceSeconds, up to rounding to Date ticks and double precision.
  return std::chrono::duration<double>(date.time_since_epoch()).count() - detail::kReferenceDateOffset;
}

Date dateFromReferenceSeconds(double seconds) {
  const auto date = detail::dateFromSeconds(seconds);
  // Unlike the JSON path, this throws std::out_of_range with the value in the message.
  if (!date)
    throw std::out_of_range("dateFromReferenceSeconds: " + std::to_string(seconds) + " is out of range");
  return *date;
}

// KTMatrix2

void KTMatrix2::set(const std::string& x, const std::string& y, std::any object) {
  // object is copied into the entry whether it updates an entry or appends one, as both lambdas
  // capture it by reference.
  detail::setEntry(
      items, [&](const KTMatrix2Item& e) { return e.x == x && e.y == y; },
      [&](KTMatrix2Item& e) { e.object = object; },
      [&] {
        return KTMatrix2Item{x, y, object};
      });
}

std::any KTMatrix2::get(const std::string& x, const std::string& y, std::any defaultValue) const {
  const auto* e = detail::findEntry(items, [&](const KTMatrix2Item& e) { return e.x == x && e.y == y; });
  // An entry whose object is empty counts as missing, so defaultValue is returned for it as well.
  if (e == nullptr || !e->object.has_value()) return defaultValue;
  return e->object;
}

// KTMatrix2Bool

void KTMatrix2Bool::set(const std::string& x, const std::string& y, bool value) {
  detail::setEntry(
      items, [&](const KTMatrix2BoolItem& e) { return e.x == x && e.y == y; },
      [&](KTMatrix2BoolItem& e) { e.value = value; },
      [&] {
        return KTMatrix2BoolItem{x, y, value};
      });
}

std::optional<bool> KTMatrix2Bool::get(const std::string& x, const std::string& y) const {
  const auto* e = detail::findEntry(items, [&](const KTMatrix2BoolItem& e) { return e.x == x && e.y == y; });
  // Nothing when no entry matches; a matched entry holding no value also gives nothing.
  if (e == nullptr) return std::nullopt;
  return e->value;
}

bool KTMatrix2Bool::get(const std::string& x, const std::string& y, bool defaultValue) const {
  // A matched entry with no value falls back to defaultValue as well.
  return get(x, y).value_or(defaultValue);
}

std::vector<KTMatrix2BoolItem> KTMatrix2Bool::filterFounds(const std::vector<KTMatrix2BoolItem>& itemsFound,
                                                           std::optional<bool> filterBy) {
  // Without a filter, every entry found is kept, even those with no value.
  if (!filterBy) return itemsFound;
  std::vector<KTMatrix2BoolItem> kept;
  for (const auto& e : itemsFound) {
    // Both sides are optionals: an entry with no value never equals the filter, which is set here.
    if (e.value == filterBy) kept.push_back(e);
  }
  return kept;
}

// The y of each entry with this x, in list order, optionally only those with the given value; a y
// appears once for each entry that holds it.
std::vector<std::string> KTMatrix2Bool::getByX(const std::string& x, std::optional<bool> filterBy) const {
  std::vector<KTMatrix2BoolItem> found;
  for (const auto& e : items) {
    if (e.x == x) found.push_back(e);
  }
  std::vector<std::string> ys;
  for (const auto& e : filterFounds(found, filterBy)) ys.push_back(e.y);
  return ys;
}

// The mirror of getByX: the x of each entry with this y, filtered the same way.
std::vector<std::string> KTMatrix2Bool::getByY(const std::string& y, std::optional<bool> filterBy) const {
  std::vector<KTMatrix2BoolItem> found;
  for (const auto& e : items) {
    if (e.y == y) found.push_back(e);
  }
  std::vector<std::string> xs;
  for (const auto& e : filterFounds(found, filterBy)) xs.push_back(e.x);
  return xs;
}

// KTMatrix2Date

void KTMatrix2Date::set(const std::string& x, const std::string& y, std::optional<Date> date) {
  detail::setEntry(
      items, [&](const KTMatrix2DateItem& e) { return e.x == x && e.y == y; },
      [&](KTMatrix2DateItem& e) { e.date = date; },
      [&] {
        return KTMatrix2DateItem{x, y, date};
      });
}

std::optional<Date> KTMatrix2Date::get(const std::string& x, const std::string& y) const {
  const auto* e = detail::findEntry(items, [&](const KTMatrix2DateItem& e) { return e.x == x && e.y == y; });
  if (e == nullptr) return std::nullopt;
  return e->date;
}

// Entries without a date are dropped. subsequent keeps dates strictly after filterBy, otherwise
// strictly before, so a date equal to filterBy is never kept.
std::vector<KTMatrix2DateItem> KTMatrix2Date::filterFounds(const std::vector<KTMatrix2DateItem>& itemsFound,
                                                           Date filterBy, bool subsequent) {
  std::vector<KTMatrix2DateItem> kept;
  for (const auto& e : itemsFound) {
    if (!e.date) continue;
    if (subsequent ? *e.date > filterBy : *e.date < filterBy) kept.push_back(e);
  }
  return kept;
}

std::vector<std::string> KTMatrix2Date::getByX(const std::string& x, Date filterBy, bool subsequent) const {
  std::vector<KTMatrix2DateItem> found;
  for (const auto& e : items) {
    if (e.x == x) found.push_back(e);
  }
  std::vector<std::string> ys;
  for (const auto& e : filterFounds(found, filterBy, subsequent)) ys.push_back(e.y);
  return ys;
}

std::vector<std::string> KTMatrix2Date::getByY(const std::string& y, Date filterBy, bool subsequent) const {
  std::vector<KTMatrix2DateItem> found;
  for (const auto& e : items) {
    if (e.y == y) found.push_back(e);
  }
  std::vector<std::string> xs;
  for (const auto& e : filterFounds(found, filterBy, subsequent)) xs.push_back(e.x);
  return xs;
}

// KTMatrix3

void KTMatrix3::set(const std::string& x, const std::string& y, const std::string& z, std::any object) {
  detail::setEntry(
      items, [&](const KTMatrix3Item& e) { return e.x == x && e.y == y && e.z == z; },
      [&](KTMatrix3Item& e) { e.object = object; },
      [&] {
        return KTMatrix3Item{x, y, z, object};
      });
}

std::any KTMatrix3::get(const std::string& x, const std::string& y, const std::string& z,
                        std::any defaultValue) const {
  const auto* e =
      detail::findEntry(items, [&](const KTMatrix3Item& e) { return e.x == x && e.y == y && e.z == z; });
  // As in KTMatrix2, an entry whose object is empty answers with defaultValue.
  if (e == nullptr || !e->object.has_value()) return defaultValue;
  return e->object;
}

// KTMatrix3Bool

void KTMatrix3Bool::set(const std::string& x, const std::string& y, const std::string& z, bool value) {
  detail::setEntry(
      items, [&](const KTMatrix3BoolItem& e) { return e.x == x && e.y == y && e.z == z; },
      [&](KTMatrix3BoolItem& e) { e.value = value; },
      [&] {
        return KTMatrix3BoolItem{x, y, z, value};
      });
}

bool KTMatrix3Bool::get(const std::string& x, const std::string& y, const std::string& z,
                        bool defaultValue) const {
  const auto* e =
      detail::findEntry(items, [&](const KTMatrix3BoolItem& e) { return e.x == x && e.y == y && e.z == z; });
  // A matched entry always answers with its stored value, so defaultValue applies only when no
  // entry matches.
  return e == nullptr ? defaultValue : e->value;
}

// KTMatrix3Date

void KTMatrix3Date::set(const std::string& x, const std::string& y, const std::string& z,
                        std::optional<Date> date) {
  detail::setEntry(
      items, [&](const KTMatrix3DateItem& e) { return e.x == x && e.y == y && e.z == z; },
      [&](KTMatrix3DateItem& e) { e.date = date; },
      [&] {
        return KTMatrix3DateItem{x, y, z, date};
      });
}

std::optional<Date> KTMatrix3Date::get(const std::string& x, const std::string& y, const std::string& z,
                                       std::optional<Date> defaultValue) const {
  const auto* e =
      detail::findEntry(items, [&](const KTMatrix3DateItem& e) { return e.x == x && e.y == y && e.z == z; });
  // A match with no date falls back to defaultValue, which may itself be nothing.
  if (e == nullptr || !e->date) return defaultValue;
  return e->date;
}

// JSON

void to_json(nlohmann::ordered_json& j, const KTMatrix2BoolItem& item) {
  j = nlohmann::ordered_json{{"x", item.x}, {"y", item.y}};
  // The value key is written only when set, so an entry without a value reads back as one without.
  if (item.value) j["value"] = *item.value;
}

void from_json(const nlohmann::ordered_json& j, KTMatrix2BoolItem& item) {
  // Decoded into a local and assigned only at the end, so a throw leaves item unchanged.
  KTMatrix2BoolItem decoded{j.at("x").get<std::string>(), j.at("y").get<std::string>(), std::nullopt};
  // A missing or null value decodes as no value; anything else that is not a boolean throws.
  if (auto it = j.find("value"); it != j.end() && !it->is_null()) decoded.value = it->get<bool>();
  item = std::move(decoded);
}

void to_json(nlohmann::ordered_json& j, const KTMatrix2Bool& matrix) {
  j = nlohmann::ordered_json{{"items", matrix.items}};
}

void from_json(const nlohmann::ordered_json& j, KTMatrix2Bool& matrix) {
  matrix.items = j.at("items").get<std::vector<KTMatrix2BoolItem>>();
}

void to_json(nlohmann::ordered_json& j, const KTMatrix2DateItem& item) {
  j = nlohmann::ordered_json{{"x", item.x}, {"y", item.y}};
  // Dates are written as seconds relative to the reference date; with no date, the key is left
  // out.
  if (item.date) j["date"] = secondsSinceReferenceDate(*item.date);
}

void from_json(const nlohmann::ordered_json& j, KTMatrix2DateItem& item) {
  // A missing or null date reads as no date; seconds out of range throw.
  KTMatrix2DateItem decoded{j.at("x").get<std::string>(), j.at("y").get<std::string>(),
                            detail::readOptionalDate(j)};
  item = std::move(decoded);
}

void to_json(nlohmann::ordered_json& j, const KTMatrix2Date& matrix) {
  j = nlohmann::ordered_json{{"items", matrix.items}};
}

void from_json(const nlohmann::ordered_json& j, KTMatrix2Date& matrix) {
  matrix.items = j.at("items").get<std::vector<KTMatrix2DateItem>>();
}

void to_json(nlohmann::ordered_json& j, const KTMatrix3BoolItem& item) {
  // All four keys are always written, and all are required when read.
  j = nlohmann::ordered_json{{"x", item.x}, {"y", item.y}, {"z", item.z}, {"value", item.value}};
}

void from_json(const nlohmann::ordered_json& j, KTMatrix3BoolItem& item) {
  item = KTMatrix3BoolItem{j.at("x").get<std::string>(), j.at("y").get<std::string>(),
                           j.at("z").get<std::string>(), j.at("value").get<bool>()};
}

void to_json(nlohmann::ordered_json& j, const KTMatrix3Bool& matrix) {
  j = nlohmann::ordered_json{{"items", matrix.items}};
}

void from_json(const nlohmann::ordered_json& j, KTMatrix3Bool& matrix) {
  matrix.items = j.at("items").get<std::vector<KTMatrix3BoolItem>>();
}

}  // namespace ktv
