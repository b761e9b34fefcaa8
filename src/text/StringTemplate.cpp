#include "ktvantor/text/StringTemplate.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ktv {
namespace detail {
namespace {

// A UTF-8 text as case-folded code points, with the byte offset where each one starts.
struct FoldedText {
  std::u32string codePoints;
  std::vector<std::size_t> offsets;  // one more than codePoints: the text's length last
};

// Bytes that are not valid UTF-8 become values above the code point range, so that they only
// ever match the same byte.
constexpr char32_t kInvalidByteBase = 0x110000;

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
    folded.codePoints.push_back(c < 0 ? kInvalidByteBase + bytes[start]
                                      : static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
  }
  folded.offsets.push_back(text.size());
  return folded;
}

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
  const std::u32string opening = detail::foldText(open).codePoints;
  const std::u32string closing = detail::foldText(close).codePoints;

  // The folded keys, looked up by the text between an opening and a closing delimiter. Among keys
  // that fold alike the first in the dictionary's order is kept.
  std::vector<std::u32string> foldedKeys;
  foldedKeys.reserve(values.size());  // the views below point into these strings
  std::unordered_map<std::u32string_view, const std::string*> byKey;
  byKey.reserve(values.size());
  std::size_t longestKey = 0;
  bool closingInKey = false;  // then a placeholder may end at a later closing delimiter
  for (const auto& [key, value] : values) {
    foldedKeys.push_back(detail::foldText(key).codePoints);
    const std::u32string& folded = foldedKeys.back();
    byKey.try_emplace(folded, &value);
    longestKey = std::max(longestKey, folded.size());
    closingInKey = closingInKey || folded.find(closing) != std::u32string::npos;
  }

  const detail::FoldedText text = detail::foldText(template_);
  const std::u32string_view folded = text.codePoints;
  const std::size_t n = folded.size();
  // nextClosing[k]: the first position at or after k where a closing delimiter starts (n: none).
  std::vector<std::size_t> nextClosing(n + 1, n);
  for (std::size_t k = n; k-- > 0;) {
    nextClosing[k] = folded.substr(k, closing.size()) == closing ? k : nextClosing[k + 1];
  }
  // The placeholder starting at k: the key between the opening delimiter and a closing one. The
  // longest wins; only when some key holds the closing delimiter can a later one end it.
  const auto placeholderAt = [&](std::size_t k) -> std::pair<const std::string*, std::size_t> {
    std::pair<const std::string*, std::size_t> longest{nullptr, 0};
    if (folded.substr(k, opening.size()) != opening) return longest;
    const std::size_t keyStart = k + opening.size();
    for (std::size_t end = nextClosing[keyStart]; end < n && end - keyStart <= longestKey;
         end = nextClosing[end + 1]) {
      const auto found = byKey.find(folded.substr(keyStart, end - keyStart));
      if (found != byKey.end()) longest = {found->second, end + closing.size()};
      if (!closingInKey) break;
    }
    return longest;
  };

  std::string result;
  result.reserve(template_.size());
  std::size_t k = 0;
  while (k < n) {
    const auto [value, after] = placeholderAt(k);
    if (value != nullptr) {
      result += *value;
      k = after;  // the inserted value is never scanned again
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
