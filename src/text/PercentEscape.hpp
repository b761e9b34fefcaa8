// Percent-escaping of chosen characters, for names that must not carry them (header parameters,
// file names).
#pragma once

#include <string>
#include <string_view>

namespace ktv::detail {

// The text with each of `characters` written as "%" and two upper-case hexadecimal digits.
inline std::string percentEscaped(std::string_view text, std::string_view characters) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (characters.find(c) == std::string_view::npos) {
      out.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

}  // namespace ktv::detail
