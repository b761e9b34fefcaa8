// Small value types for building user-visible strings: a template with named placeholders, and
// codable records for an optional prefix and suffix around a text. The codable records are stored
// in settings and documents, so their JSON keys are a format.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace ktv {

// A text with placeholders such as %name%, %%name%% or [name], filled from a dictionary.
//
// Filling scans the template once from the start: at each opening delimiter the text up to the
// next closing delimiter is looked up among the keys (ignoring case: %NAME% is filled by the key
// "name"), one hash look-up however many keys there are (a later closing delimiter is tried too
// only when some key holds the closing delimiter itself). A match is
// replaced by the key's value and scanning continues after the placeholder, so an inserted value
// is never scanned again (a value that contains a placeholder keeps it literally). Placeholders of
// missing keys stay as they are; there is no escape for a literal delimiter. When several keys
// match at one place the longest placeholder wins; among keys that differ only in case, the first
// in the dictionary's order.
// A plain value: copyable, safe to use from several threads as long as none modifies it.
class KTStringTemplate {
 public:
  enum class TokenType {
    percentage,        // %name%
    doublePercentage,  // %%name%%
    squareBracket,     // [name]
  };

  // The opening and closing delimiter of a token type.
  [[nodiscard]] static std::pair<std::string, std::string> delimiters(TokenType tokenType);

  KTStringTemplate(std::string templateText, TokenType tokenType)
      : template_(std::move(templateText)), tokenType(tokenType) {}

  // The template text (`template` is a C++ keyword).
  std::string template_;
  TokenType tokenType;

  // The template with every placeholder of a key of values replaced by that key's value.
  // Keys and values are UTF-8; case is folded per character (simple Unicode case folding).
  [[nodiscard]] std::string fillText(const std::map<std::string, std::string>& values) const;

  bool operator==(const KTStringTemplate&) const = default;
};

// A text with a switch; a disabled text keeps its string so that the user can switch it back on.
// JSON: {"enable": bool, "string": text}.
struct KTEnableString {
  bool enable = false;
  std::string string;

  bool operator==(const KTEnableString&) const = default;
};

// An optional prefix and suffix around a text. JSON: {"prefix": ..., "suffix": ...}.
struct KTPrefixSuffixString {
  KTEnableString prefix;
  KTEnableString suffix;

  // The enabled prefix, then text, then the enabled suffix.
  [[nodiscard]] std::string extendedString(std::string_view text) const;

  bool operator==(const KTPrefixSuffixString&) const = default;
};

// A default text with an optional prefix and suffix.
// JSON: {"defaultText": text, "prefix": ..., "suffix": ...}.
struct KTComposableString {
  std::string defaultText;
  KTEnableString prefix;
  KTEnableString suffix;

  bool operator==(const KTComposableString&) const = default;
};

// A text and the share it stands for.
struct KTPercentageSliceString {
  std::string string;
  double percentageSlice = 0;

  bool operator==(const KTPercentageSliceString&) const = default;
};

// JSON coding. Decoding throws nlohmann::json::exception when a key is missing or has the wrong
// type, and leaves the target unchanged then.
void to_json(nlohmann::ordered_json& j, const KTEnableString& value);
void from_json(const nlohmann::ordered_json& j, KTEnableString& value);
void to_json(nlohmann::ordered_json& j, const KTPrefixSuffixString& value);
void from_json(const nlohmann::ordered_json& j, KTPrefixSuffixString& value);
void to_json(nlohmann::ordered_json& j, const KTComposableString& value);
void from_json(const nlohmann::ordered_json& j, KTComposableString& value);

namespace detail {
inline std::size_t textHashCombine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
}  // namespace detail

}  // namespace ktv

template <>
struct std::hash<ktv::KTEnableString> {
  std::size_t operator()(const ktv::KTEnableString& v) const noexcept {
    return ktv::detail::textHashCombine(std::hash<bool>{}(v.enable), std::hash<std::string>{}(v.string));
  }
};

template <>
struct std::hash<ktv::KTPrefixSuffixString> {
  std::size_t operator()(const ktv::KTPrefixSuffixString& v) const noexcept {
    const std::hash<ktv::KTEnableString> h;
    return ktv::detail::textHashCombine(h(v.prefix), h(v.suffix));
  }
};

template <>
struct std::hash<ktv::KTComposableString> {
  std::size_t operator()(const ktv::KTComposableString& v) const noexcept {
    const std::hash<ktv::KTEnableString> h;
    return ktv::detail::textHashCombine(
        ktv::detail::textHashCombine(std::hash<std::string>{}(v.defaultText), h(v.prefix)), h(v.suffix));
  }
};
