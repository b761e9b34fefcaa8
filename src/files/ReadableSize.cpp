// Readable file sizes in decimal units: long ("1.5 kbytes"), short ("1.5 kB") and super-short
// ("1k") forms.
#include "ktvantor/files/Files.hpp"

#include <charconv>
#include <cstdio>

namespace ktv {
namespace detail {

enum class SizeUnit { bytes, kilo, mega, giga, tera };

SizeUnit unitOf(std::int64_t n) {
  // Each upper bound is inclusive, so exactly 1000 is still shown in bytes. Likewise 1000000 stays
  // kilo and prints as "1000.0 kbytes". All units are powers of 1000.
  if (n <= 1000) return SizeUnit::bytes;
  if (n <= 1000000) return SizeUnit::kilo;
  if (n <= 1000000000) return SizeUnit::mega;
  if (n <= 1000000000000) return SizeUnit::giga;
  return SizeUnit::tera;
}

std::string formatDecimals(double value, int digits) {
  // For digits 1 this builds "%.1f", which snprintf rounds to one decimal: 1550 bytes gives "1.6
  // kbytes".
  const std::string pattern = "%." + std::to_string(digits) + "f";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern.c_str(), value);
  return buffer;
}

// The shortest decimal text that reads back as `value`, always with a decimal point ("1.0").
std::string shortestFloat(float value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // to_chars gives "1" for 1.0f. When the text has no '.', no exponent 'e' and no 'n' (as in "inf"
  // or "nan"), ".0" is appended, making "1.0".
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

}  // namespace detail

std::string fu_getReadableFileSizeBySize(std::int64_t size) {
  const auto n = static_cast<double>(size);
  switch (detail::unitOf(size)) {
    case detail::SizeUnit::bytes:
      return std::to_string(size) + " bytes";
    case detail::SizeUnit::kilo:
      return detail::formatDecimals(n / 1000, 1) + " kbytes";
    case detail::SizeUnit::mega:
      return detail::formatDecimals(n / 1000000, 1) + " Mbytes";
    case detail::SizeUnit::giga:
      return detail::formatDecimals(n / 1000000000, 1) + " Gbytes";
    case detail::SizeUnit::tera:
      // Terabytes are the only unit shown with two decimals.
      return detail::formatDecimals(n / 1000000000000, 2) + " Tbytes";
  }
  return {};
}

std::string fu_getReadableFileSizeBySizeShort(std::int64_t size) {
  const auto n = static_cast<float>(size);
  float v = 0;
  std::string unit;
  switch (detail::unitOf(size)) {
    case detail::SizeUnit::bytes:
      return std::to_string(size) + " B";
    case detail::SizeUnit::kilo:
      v = n / 1000.0F;
      unit = " kB";
      break;
    case detail::SizeUnit::mega:
      v = n / 1000000.0F;
      unit = " MB";
      break;
    case detail::SizeUnit::giga:
      v = n / 1000000000.0F;
      unit = " GB";
      break;
    case detail::SizeUnit::tera:
      // Divides in two steps. 1e9 and 1e3 are both exact floats, while 1e12 is not.
      v = n / 1000000000.0F / 1000.0F;
      unit = " TB";
      break;
  }
  // From 10 upwards the value is truncated to a whole number, not rounded: 15700 bytes gives 15.7
  // and then "15 kB". Below 10, one truncated decimal is kept: 1590 gives 1.59, then 15.9, then
  // 15, then "1.5 kB".
  if (v >= 10) return std::to_string(static_cast<std::int64_t>(v)) + unit;
  const float tenths = static_cast<float>(static_cast<std::int64_t>(v * 10.0F)) / 10.0F;
  return detail::shortestFloat(tenths) + unit;
}

std::string fu_getReadableFileSizeBySizeSuperShort(std::int64_t size) {
  switch (detail::unitOf(size)) {
    case detail::SizeUnit::bytes:
      return std::to_string(size) + "b";
    case detail::SizeUnit::kilo:
      // Integer division truncates: 1999 gives "1k", and 1000000, which is still kilo, gives
      // "1000k".
      return std::to_string(size / 1000) + "k";
    case detail::SizeUnit::mega:
      return std::to_string(size / 1000000) + "M";
    case detail::SizeUnit::giga:
      return std::to_string(size / 1000000000) + "G";
    case detail::SizeUnit::tera:
      return std::to_string(size / 1000000000000) + "T";
  }
  return {};
}

}  // namespace ktv
