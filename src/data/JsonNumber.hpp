// Numbers of the data types in JSON, NaN and the infinities included. JSON has no literal for
// them (nlohmann writes them as null, which would read back as nothing or fail), so:
// NaN is written as null; +infinity and -infinity as the strings "Infinity" and "-Infinity".
// Reading accepts any JSON number, null and the strings "NaN", "Infinity" and "-Infinity".
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace ktv::detail {

[[nodiscard]] nlohmann::ordered_json jsonNumber(double value);
// The number j stands for; nothing when it is none of the forms above.
[[nodiscard]] std::optional<double> numberFromJson(const nlohmann::ordered_json& j);
// The number at j[key]; throws nlohmann::json::exception when the key is missing or holds
// something else.
[[nodiscard]] double readJsonNumber(const nlohmann::ordered_json& j, const char* key);

}  // namespace ktv::detail
