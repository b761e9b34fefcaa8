// Byte texts: base64 in the standard alphabet with padding ("A-Z a-z 0-9 + /", "="), no line
// breaks; and lower-case hexadecimal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ktv {

// The base64 text of the bytes.
[[nodiscard]] std::string base64Encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64Encode(std::string_view text);

// The bytes of a base64 text, or nothing when the text is not strictly base64 (a length that is
// not a multiple of 4, a character outside the alphabet, padding anywhere but at the end, line
// breaks). The empty text decodes to the empty text.
[[nodiscard]] std::optional<std::string> base64Decode(std::string_view text);

// The lower-case hexadecimal text of the bytes, two digits a byte.
[[nodiscard]] std::string hexEncode(std::span<const std::uint8_t> bytes);

}  // namespace ktv
