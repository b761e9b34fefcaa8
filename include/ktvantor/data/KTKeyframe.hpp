// A value over time, interpolated linearly between keyframes.
#pragma once

#include <nlohmann/json.hpp>

#include <vector>

namespace ktv {

// A value at a time. JSON: {"time": number, "value": number}; NaN is written as null, an infinity
// as the string "Infinity" or "-Infinity", so that every keyframe reads back.
struct KTKeyframe {
  double time = 0;
  double value = 0;

  [[nodiscard]] static constexpr KTKeyframe zero(double value) { return {0, value}; }
  [[nodiscard]] static constexpr KTKeyframe one(double value) { return {1, value}; }
  static const KTKeyframe zeroZero;  // (0, 0)
  static const KTKeyframe zeroOne;   // (0, 1)
  static const KTKeyframe oneZero;   // (1, 0)
  static const KTKeyframe oneOne;    // (1, 1)

  bool operator==(const KTKeyframe&) const = default;
};

inline constexpr KTKeyframe KTKeyframe::zeroZero{0, 0};
inline constexpr KTKeyframe KTKeyframe::zeroOne{0, 1};
inline constexpr KTKeyframe KTKeyframe::oneZero{1, 0};
inline constexpr KTKeyframe KTKeyframe::oneOne{1, 1};

// Keyframes in ascending time (the manager never sorts them) and the value used without any.
// JSON: {"keyframeList": [...], "defaultValue": number} (numbers as for KTKeyframe).
// A plain value: copy freely, use from any thread.
struct KTKeyframeManager {
  std::vector<KTKeyframe> keyframeList;
  double defaultValue = 0;

  // No keyframes: defaultValue. Before the first keyframe (or with only one): the first value.
  // After the last: the last value. Between two consecutive keyframes a and b with
  // a.time <= t < b.time: linear interpolation. At the last keyframe's time: its value. A time
  // that fits none of these (NaN) gives defaultValue.
  [[nodiscard]] double getValue(double atTime) const;

  bool operator==(const KTKeyframeManager&) const = default;
};

void to_json(nlohmann::ordered_json& j, const KTKeyframe& keyframe);
void from_json(const nlohmann::ordered_json& j, KTKeyframe& keyframe);
void to_json(nlohmann::ordered_json& j, const KTKeyframeManager& manager);
void from_json(const nlohmann::ordered_json& j, KTKeyframeManager& manager);

}  // namespace ktv
