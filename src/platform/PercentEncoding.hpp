// Percent-encoding of file paths for file URLs and trash records (private to platform).
#pragma once

#include <string>
#include <string_view>

namespace ktv::detail {

// Keeps unreserved characters (A-Z a-z 0-9 - . _ ~) and "/"; every other byte becomes %XX.
inline std::string percentEncodePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace ktv::detail
