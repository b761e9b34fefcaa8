/*
 * Converts doubles to JSON and back so that NaN and the infinities survive a round trip. It also
 * reads a number under a key, failing with a nlohmann error when the value has none of the
 * accepted forms.
 */
#include "data/JsonNumber.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace ktv::detail {

nlohmann::ordered_json jsonNumber(double value) {
  if (std::isnan(value)) return nullptr;
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return value;
}

std::optional<double> numberFromJson(const nlohmann::ordered_json& j) {
  // Any JSON number, integer or float, is read as a double.
  if (j.is_number()) return j.get<double>();
  if (j.is_null()) return std::numeric_limits<double>::quiet_NaN();
  if (!j.is_string()) return std::nullopt;
  const auto& text = j.get_ref<const std::string&>();
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

double readJsonNumber(const nlohmann::ordered_json& j, const char* key) {
  const auto& value = j.at(key);
  const auto number = numberFromJson(value);
  if (!number) {
    // Thrown as a nlohmann type_error, so callers that catch json exceptions handle it like any
    // other decoding failure.
    throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" is not a number", &value);
  }
  return *number;
}

}  // namespace ktv::detail
