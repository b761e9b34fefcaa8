/*
 * A KTIndexRange is the object {"i", "o"} of integers; a missing key or non-integer throws.
 */
#include "ktvantor/data/KTIndexRange.hpp"

namespace ktv {

void to_json(nlohmann::ordered_json& j, const KTIndexRange& range) {
  j = nlohmann::ordered_json{{"i", range.i}, {"o", range.o}};
}

void from_json(const nlohmann::ordered_json& j, KTIndexRange& range) {
  range = KTIndexRange{j.at("i").get<std::int64_t>(), j.at("o").get<std::int64_t>()};
}

}  // namespace ktv
