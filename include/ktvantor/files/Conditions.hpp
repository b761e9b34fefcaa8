// Name rules for watched files: a `Condition` tests one part of a file's name (its name without
// extension, or its extension) with one operation; `Conditions` combines a list of them with "all"
// or "at least one".
//
// Every comparison ignores letter case: the condition's text is stored lower-cased (Unicode
// lower-casing) and the file's name part is lower-cased before it is compared. An empty list is
// satisfied by every file.
//
// The enumerations are stored in JSON by their raw value, which is also the label shown to the user
// (`rawValue`, `displayName`); `fromRawValue` gives nullopt for an unknown text, and decoding an
// unknown text throws std::invalid_argument. `allCases<E>()` lists the cases in their fixed order.
// The operators `and` and `or` are spelled `and_` and `or_` (C++ reserves the plain words).
//
// Values: copyable, no shared state; safe to use from any thread as long as one value is not
// changed while another thread reads it.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ktv {

// Each enumeration's cases with their raw values, in their fixed order.
template <class E>
struct WatchEnumCases;

template <class E>
[[nodiscard]] constexpr std::string_view rawValue(E value) {
  for (const auto& [item, text] : WatchEnumCases<E>::table) {
    if (item == value) return text;
  }
  return {};
}
template <class E>
[[nodiscard]] constexpr std::string_view displayName(E value) {
  return rawValue(value);
}
template <class E>
[[nodiscard]] constexpr std::optional<E> fromRawValue(std::string_view text) {
  for (const auto& [item, raw] : WatchEnumCases<E>::table) {
    if (raw == text) return item;
  }
  return std::nullopt;
}
template <class E>
[[nodiscard]] constexpr auto allCases() {
  std::array<E, WatchEnumCases<E>::table.size()> cases{};
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = WatchEnumCases<E>::table[i].first;
  return cases;
}

namespace detail {
// JSON of an enumeration by its raw value; decoding an unknown text throws std::invalid_argument.
template <class E>
void enumToJson(nlohmann::ordered_json& j, E value) {
  j = std::string(rawValue(value));
}
void throwUnknownRawValue(std::string_view what, const std::string& text);
template <class E>
void enumFromJson(const nlohmann::ordered_json& j, E& value, std::string_view what) {
  const auto text = j.get<std::string>();
  const auto found = fromRawValue<E>(text);
  if (!found) throwUnknownRawValue(what, text);
  value = *found;
}
}  // namespace detail

// One name rule.
class Condition {
 public:
  enum class Subject { name, ext };
  enum class Operation {
    contains,
    startsWith,
    endsWith,
    is_,
    doesntContain,
    doesntStartWith,
    doesntEndWith,
    isNot
  };

  // A condition with a fresh id; `text` is stored lower-cased.
  Condition(Subject subject, Operation operation, std::string_view text);
  // An empty id, `name` `contains` "" (what decoding starts from).
  Condition() = default;

  std::string id;
  Subject subject = Subject::name;
  Operation operation = Operation::contains;

  // The stored (lower-cased) text.
  [[nodiscard]] const std::string& text() const { return text_; }
  // Stores the text lower-cased.
  void setText(std::string_view text);

  // The file's name without its extension (`name`) or its extension (`ext`), lower-cased, tested
  // against the text.
  [[nodiscard]] bool satisfies(const std::filesystem::path& url) const;
  // The same test on a file's name (its last path component).
  [[nodiscard]] bool satisfiesFileName(std::string_view fileName) const;
  // Tests `string` (lower-cased first) against the text with this condition's operation. Any text
  // argument is a name part, never a path: pass a path or a URL to test a file.
  [[nodiscard]] bool satisfies(std::string_view string) const;
  [[nodiscard]] bool satisfies(const std::string& string) const {
    return satisfies(std::string_view(string));
  }
  [[nodiscard]] bool satisfies(const char* string) const { return satisfies(std::string_view(string)); }

  friend bool operator==(const Condition&, const Condition&) = default;

 private:
  std::string text_;
};

// A list of name rules combined with one boolean operator.
struct Conditions {
  enum class BooleanOperator { and_, or_ };

  // An empty list ("all conditions") with a fresh id.
  Conditions();

  std::string id;
  std::vector<Condition> conditionsList;
  BooleanOperator booleanOperator = BooleanOperator::and_;

  // True for every file when the list is empty. With `and_` every condition must hold (stops at
  // the first that fails); with `or_` one is enough (stops at the first that holds).
  [[nodiscard]] bool satisfies(const std::filesystem::path& url) const;
  // The same test on a file's name (its last path component).
  [[nodiscard]] bool satisfiesFileName(std::string_view fileName) const;

  friend bool operator==(const Conditions&, const Conditions&) = default;
};

template <>
struct WatchEnumCases<Condition::Subject> {
  static constexpr std::array<std::pair<Condition::Subject, std::string_view>, 2> table{{
      {Condition::Subject::name, "File Name"},
      {Condition::Subject::ext, "Extension"},
  }};
};
template <>
struct WatchEnumCases<Condition::Operation> {
  using O = Condition::Operation;
  static constexpr std::array<std::pair<O, std::string_view>, 8> table{{
      {O::contains, "Contains"},
      {O::startsWith, "Starts with"},
      {O::endsWith, "Ends with"},
      {O::is_, "Is"},
      {O::doesntContain, "Doesn't Contain"},
      {O::doesntStartWith, "Doesen't Start with"},
      {O::doesntEndWith, "Doesen't End with"},
      {O::isNot, "Is not"},
  }};
};
template <>
struct WatchEnumCases<Conditions::BooleanOperator> {
  static constexpr std::array<std::pair<Conditions::BooleanOperator, std::string_view>, 2> table{{
      {Conditions::BooleanOperator::and_, "All Conditions"},
      {Conditions::BooleanOperator::or_, "At Least One Condition"},
  }};
};

// JSON: enumerations as their raw value; Condition as "id", "subject", "operation", "text_";
// Conditions as "id", "conditionsList", "booleanOperator". Decoding throws on a missing key, a
// wrong type or an unknown raw value.
void to_json(nlohmann::ordered_json& j, Condition::Subject value);
void from_json(const nlohmann::ordered_json& j, Condition::Subject& value);
void to_json(nlohmann::ordered_json& j, Condition::Operation value);
void from_json(const nlohmann::ordered_json& j, Condition::Operation& value);
void to_json(nlohmann::ordered_json& j, Conditions::BooleanOperator value);
void from_json(const nlohmann::ordered_json& j, Conditions::BooleanOperator& value);
void to_json(nlohmann::ordered_json& j, const Condition& value);
void from_json(const nlohmann::ordered_json& j, Condition& value);
void to_json(nlohmann::ordered_json& j, const Conditions& value);
void from_json(const nlohmann::ordered_json& j, Conditions& value);

}  // namespace ktv
