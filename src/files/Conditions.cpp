// Name rules of the folder watch: lower-cased comparisons of a file's name or extension.
#include "ktvantor/files/Conditions.hpp"

#include "FileSupport.hpp"
#include "ktvantor/text/KTId.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <stdexcept>

namespace ktv {
namespace {

// Unicode lower-casing (root locale); plain ASCII text takes the quick path.
std::string lowercasedText(std::string_view text) {
  // Every byte below 0x80 means plain ASCII, so the ICU conversion is skipped; an empty text also
  // takes this path.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return detail::lowercased(text);
  }
  // UTF-8 is converted to ICU's UTF-16 string, lower-cased with the root locale so no
  // language-specific rule applies, then converted back.
  auto unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// Answers the positive form of each operation; a negated operation shares its case with its
// positive twin and `Condition::satisfies` flips the answer.
bool positive(Condition::Operation operation, std::string_view subject, std::string_view text) {
  using O = Condition::Operation;
  switch (operation) {
    case O::contains:
    case O::doesntContain:
      return subject.find(text) != std::string_view::npos;
    case O::startsWith:
    case O::doesntStartWith:
      return subject.starts_with(text);
    case O::endsWith:
    case O::doesntEndWith:
      return subject.ends_with(text);
    case O::is_:
    case O::isNot:
      return subject == text;
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

bool isNegation(Condition::Operation operation) {
  using O = Condition::Operation;
  return operation == O::doesntContain || operation == O::doesntStartWith || operation == O::doesntEndWith ||
         operation == O::isNot;
}

std::string newConditionId() {
  return KTId::newId({}, {}, true);
}

}  // namespace

namespace detail {
void throwUnknownRawValue(std::string_view what, const std::string& text) {
  throw std::invalid_argument("unknown " + std::string(what) + " \"" + text + "\"");
}
}  // namespace detail

using detail::enumFromJson;
using detail::enumToJson;

// The rule text is stored lower-cased once, so each later comparison only has to lower-case the
// subject.
Condition::Condition(Subject subject, Operation operation, std::string_view text)
    : id(newConditionId()), subject(subject), operation(operation), text_(lowercasedText(text)) {}

// Goes through the same lower-casing as the constructor, so `text_` is always lower-case.
void Condition::setText(std::string_view text) {
  text_ = lowercasedText(text);
}

bool Condition::satisfies(const std::filesystem::path& url) const {
  return satisfiesFileName(detail::lastComponent(url));
}

// A rule on `Subject::name` looks at the stem; any other subject looks at the extension.
bool Condition::satisfiesFileName(std::string_view fileName) const {
  return satisfies(subject == Subject::name ? detail::stemOfName(fileName)
                                            : detail::extensionOfName(fileName));
}

// Case-insensitive because both sides are lower-cased; e.g. subject "IMG_01", text "img",
// `contains` gives true and `doesntContain` gives false.
bool Condition::satisfies(std::string_view string) const {
  const bool holds = positive(operation, lowercasedText(string), text_);
  return isNegation(operation) ? !holds : holds;
}

Conditions::Conditions() : id(newConditionId()) {}

bool Conditions::satisfies(const std::filesystem::path& url) const {
  return satisfiesFileName(detail::lastComponent(url));
}

// With `and_`, an empty list holds, since `all_of` of nothing is true; any other operator also
// holds on an empty list, and otherwise needs one matching rule.
bool Conditions::satisfiesFileName(std::string_view fileName) const {
  const auto holds = [&](const Condition& condition) { return condition.satisfiesFileName(fileName); };
  if (booleanOperator == BooleanOperator::and_) {
    return std::all_of(conditionsList.begin(), conditionsList.end(), holds);
  }
  return conditionsList.empty() || std::any_of(conditionsList.begin(), conditionsList.end(), holds);
}

void to_json(nlohmann::ordered_json& j, Condition::Subject value) {
  enumToJson(j, value);
}
void from_json(const nlohmann::ordered_json& j, Condition::Subject& value) {
  enumFromJson(j, value, "subject");
}
void to_json(nlohmann::ordered_json& j, Condition::Operation value) {
  enumToJson(j, value);
}
void from_json(const nlohmann::ordered_json& j, Condition::Operation& value) {
  enumFromJson(j, value, "operation");
}
void to_json(nlohmann::ordered_json& j, Conditions::BooleanOperator value) {
  enumToJson(j, value);
}
void from_json(const nlohmann::ordered_json& j, Conditions::BooleanOperator& value) {
  enumFromJson(j, value, "boolean operator");
}

void to_json(nlohmann::ordered_json& j, const Condition& value) {
  j = nlohmann::ordered_json::object();
  j["id"] = value.id;
  j["subject"] = value.subject;
  j["operation"] = value.operation;
  j["text_"] = value.text();
}

void from_json(const nlohmann::ordered_json& j, Condition& value) {
  j.at("id").get_to(value.id);
  j.at("subject").get_to(value.subject);
  j.at("operation").get_to(value.operation);
  // Read through `setText`, so upper-case text in stored JSON is lower-cased again and still
  // compares case-insensitively.
  value.setText(j.at("text_").get<std::string>());
}

void to_json(nlohmann::ordered_json& j, const Conditions& value) {
  j = nlohmann::ordered_json::object();
  j["id"] = value.id;
  j["conditionsList"] = value.conditionsList;
  j["booleanOperator"] = value.booleanOperator;
}

void from_json(const nlohmann::ordered_json& j, Conditions& value) {
  // Overwrites the fresh id made by the default constructor with the stored one.
  j.at("id").get_to(value.id);
  j.at("conditionsList").get_to(value.conditionsList);
  j.at("booleanOperator").get_to(value.booleanOperator);
}

}  // namespace ktv
