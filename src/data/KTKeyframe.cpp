/*
 * Interpolates a value linearly between keyframes at a given time, and converts keyframes and
 * their manager to JSON and back, NaN and infinities included.
 */
#include "ktvantor/data/KTKeyframe.hpp"

#include "data/JsonNumber.hpp"

namespace ktv {

// With keyframes in time order: the first value before the first keyframe or when there is only
// one, the last value after the last, and linear interpolation in between. Example: keyframes
// (0,10) and (2,20) at t=1 give 10 + 0.5*10 = 15.
double KTKeyframeManager::getValue(double atTime) const {
  const double t = atTime;
  if (keyframeList.empty()) return defaultValue;
  const auto& first = keyframeList.front();
  const auto& last = keyframeList.back();
  if (keyframeList.size() == 1 || t < first.time) return first.value;
  if (t > last.time) return last.value;
  for (std::size_t k = 0; k + 1 < keyframeList.size(); ++k) {
    const auto& a = keyframeList[k];
    const auto& b = keyframeList[k + 1];
    if (a.time <= t && t < b.time) return a.value + (t - a.time) / (b.time - a.time) * (b.value - a.value);
  }
  // A time equal to the last keyframe's fails the loop's half-open test, so it is answered here.
  if (t == last.time) return last.value;
  return defaultValue;
}

void to_json(nlohmann::ordered_json& j, const KTKeyframe& keyframe) {
  j = nlohmann::ordered_json{{"time", detail::jsonNumber(keyframe.time)},
                             {"value", detail::jsonNumber(keyframe.value)}};
}

void from_json(const nlohmann::ordered_json& j, KTKeyframe& keyframe) {
  keyframe = KTKeyframe{detail::readJsonNumber(j, "time"), detail::readJsonNumber(j, "value")};
}

void to_json(nlohmann::ordered_json& j, const KTKeyframeManager& manager) {
  j = nlohmann::ordered_json{{"keyframeList", manager.keyframeList},
                             {"defaultValue", detail::jsonNumber(manager.defaultValue)}};
}

void from_json(const nlohmann::ordered_json& j, KTKeyframeManager& manager) {
  // Decoded into a fresh manager and assigned only at the end, so a throw leaves manager
  // unchanged.
  KTKeyframeManager decoded;
  j.at("keyframeList").get_to(decoded.keyframeList);
  decoded.defaultValue = detail::readJsonNumber(j, "defaultValue");
  manager = std::move(decoded);
}

}  // namespace ktv
