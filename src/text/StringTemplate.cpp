#include "ktvantor/text/StringTemplate.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

namespace ktv {
namespace detail {
namespace {

// A UTF-8 text as case-folded code points, with the byte offset where each one starts.
struct FoldedText {
  std::vector<UChar32> codePoints;
  std::vector<std::size_t> offsets;  // one more than codePoints: the text's length last
};

// Bytes that are not valid UTF-8 become values above the code point range, so that they only
// ever match the same byte.
constexpr UChar32 kInvalidByteBase = 0x110000;

FoldedText foldText(std::string_view text) {
  FoldedText folded;
  folded.codePoints.reserve(text.size());
  folded.offsets.reserve(text.size() + 1);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    folded.offsets.push_back(static_cast<std::size_t>(start));
    folded.codePoints.push_back(c < 0 ? kInvalidByteBase + bytes[start] : u_foldCase(c, U_FOLD_CASE_DEFAULT));
  }
  folded.offsets.push_back(text.size());
  return folded;
}

struct Placeholder {
  std::vector<UChar32> folded;
  const std::string* value;
};

}  // namespace
}  // namespace detail

std::pair<std::string, std::string> KTStringTemplate::delimiters(TokenType tokenType) {
  switch (tokenType) {
    case TokenType::percentage:
      return {"%", "%"};
    case TokenType::doublePercentage:
      return {"%%", "%%"};
    case TokenType::squareBracket:
      return {"[", "]"};
  }
  return {"%", "%"};
}

std::string KTStringTemplate::fillText(const std::map<std::string, std::string>& values) const {
  if (values.empty()) return template_;
  const auto [open, close] = delimiters(tokenType);
  std::vector<detail::Placeholder> placeholders;
  placeholders.reserve(values.size());
  for (const auto& [key, value] : values) {
    std::string placeholder;
    placeholder.reserve(open.size() + key.size() + close.size());
    placeholder.append(open).append(key).append(close);
    placeholders.push_back({detail::foldText(placeholder).codePoints, &value});
  }
  // Longest first, so that a placeholder is never cut short by one that is a prefix of it.
  std::stable_sort(placeholders.begin(), placeholders.end(),
                   [](const auto& a, const auto& b) { return a.folded.size() > b.folded.size(); });

  const detail::FoldedText text = detail::foldText(template_);
  const UChar32 opening = detail::foldText(open).codePoints.front();
  const std::size_t n = text.codePoints.size();
  std::string result;
  result.reserve(template_.size());
  std::size_t k = 0;
  while (k < n) {
    const detail::Placeholder* match = nullptr;
    if (text.codePoints[k] == opening) {
      for (const auto& p : placeholders) {
        if (p.folded.size() <= n - k &&
            std::equal(p.folded.begin(), p.folded.end(),
                       text.codePoints.begin() + static_cast<std::ptrdiff_t>(k))) {
          match = &p;
          break;
        }
      }
    }
    if (match != nullptr) {
      result += *match->value;
      k += match->folded.size();
    } else {
      result.append(template_, text.offsets[k], text.offsets[k + 1] - text.offsets[k]);
      ++k;
    }
  }
  return result;
}

std::string KTPrefixSuffixString::extendedString(std::string_view text) const {
  std::string result;
  if (prefix.enable) result += prefix.string;
  result += text;
  if (suffix.enable) result += suffix.string;
  return result;
}

void to_json(nlohmann::ordered_json& j, const KTEnableString& value) {
  j = nlohmann::ordered_json{{"enable", value.enable}, {"string", value.string}};
}

void from_json(const nlohmann::ordered_json& j, KTEnableString& value) {
  KTEnableString decoded;
  j.at("enable").get_to(decoded.enable);
  j.at("string").get_to(decoded.string);
  value = std::move(decoded);
}

void to_json(nlohmann::ordered_json& j, const KTPrefixSuffixString& value) {
  j = nlohmann::ordered_json{{"prefix", value.prefix}, {"suffix", value.suffix}};
}

void from_json(const nlohmann::ordered_json& j, KTPrefixSuffixString& value) {
  KTPrefixSuffixString decoded;
  j.at("prefix").get_to(decoded.prefix);
  j.at("suffix").get_to(decoded.suffix);
  value = std::move(decoded);
}

void to_json(nlohmann::ordered_json& j, const KTComposableString& value) {
  j = nlohmann::ordered_json{
      {"defaultText", value.defaultText}, {"prefix", value.prefix}, {"suffix", value.suffix}};
}

void from_json(const nlohmann::ordered_json& j, KTComposableString& value) {
  KTComposableString decoded;
  j.at("defaultText").get_to(decoded.defaultText);
  j.at("prefix").get_to(decoded.prefix);
  j.at("suffix").get_to(decoded.suffix);
  value = std::move(decoded);
}

}  // namespace ktv
