/*
 * Tests KTKeyframe, a time and value pair, and KTKeyframeManager, which reads a value at any time
 * from a list of keyframes and a default value. Between two keyframes the value is interpolated
 * linearly. Before the first and after the last it stays at the end values. An empty list or a NaN
 * time yields the default. JSON uses keys "keyframeList", "time", "value" and "defaultValue".
 */
#include "ktvantor/data/KTKeyframe.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using ktv::KTKeyframe;
using ktv::KTKeyframeManager;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(KTKeyframe, Constants) {
  // The brace order is time, then value, as the JSON test confirms: zero(v) is a keyframe at time
  // 0 with value v, and one(v) is one at time 1.
  EXPECT_EQ(KTKeyframe::zeroZero, (KTKeyframe{0, 0}));
  EXPECT_EQ(KTKeyframe::zeroOne, (KTKeyframe{0, 1}));
  EXPECT_EQ(KTKeyframe::oneZero, (KTKeyframe{1, 0}));
  EXPECT_EQ(KTKeyframe::oneOne, (KTKeyframe{1, 1}));
  EXPECT_EQ(KTKeyframe::zero(0.5), (KTKeyframe{0, 0.5}));
  EXPECT_EQ(KTKeyframe::one(0.5), (KTKeyframe{1, 0.5}));
}

TEST(KTKeyframeManager, InterpolatesBetweenKeyframes) {
  // -7 is the default for every manager here, so a case returning -7 shows the default was used.
  const KTKeyframeManager ramp{{{0, 0}, {10, 100}}, -7};
  const KTKeyframeManager steps{{{0, 0}, {10, 100}, {20, 50}}, -7};
  const KTKeyframeManager single{{{3, 42}}, -7};
  const KTKeyframeManager empty{{}, -7};
  struct Case {
    const KTKeyframeManager* manager;
    double t;
    double expected;
  };
  const Case cases[] = {
      {&ramp, -1, 0},     {&ramp, 0, 0},     {&ramp, 5, 50},    {&ramp, 10, 100}, {&ramp, 11, 100},
      {&steps, 15, 75},   {&steps, 10, 100}, {&steps, 20, 50},  {&steps, 25, 50}, {&single, -100, 42},
      {&single, 100, 42}, {&empty, 5, -7},   {&ramp, kNaN, -7},
  };
  for (const auto& c : cases) EXPECT_EQ(c.manager->getValue(c.t), c.expected) << c.t;
}

TEST(KTKeyframeManager, Json) {
  const KTKeyframeManager manager{{{0, 1}, {2.5, 3}}, 0.5};
  const auto j = nlohmann::ordered_json(manager);
  EXPECT_EQ(j.dump(),
            R"({"keyframeList":[{"time":0.0,"value":1.0},{"time":2.5,"value":3.0}],"defaultValue":0.5})");
  EXPECT_EQ(j.get<KTKeyframeManager>(), manager);
  // A keyframe without "value" makes decoding throw instead of filling in a value.
  EXPECT_THROW((void)nlohmann::ordered_json::parse(R"({"keyframeList":[{"time":1}],"defaultValue":0})")
                   .get<KTKeyframeManager>(),
               nlohmann::json::exception);
}

}  // namespace
