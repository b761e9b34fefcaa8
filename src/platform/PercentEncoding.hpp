// Percent-encoding for URLs, file URLs and trash records (private to the library).
#pragma once

#include <string>
#include <string_view>

namespace ktv::detail {

// Keeps unreserved characters (A-Z a-z 0-9 - . _ ~) and the characters of `keep`; every other
// byte becomes %XX (upper-case hex).
inline std::string percentEncode(std::string_view text, std::string_view keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' ||
                       (c != 0 && keep.find(ch) != std::string_view::npos);
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Keeps unreserved characters and "/"; every other byte becomes %XX.
inline std::string percentEncodePath(std::string_view path) {
  return percentEncode(path, "/");
}

}  // namespace ktv::detail
