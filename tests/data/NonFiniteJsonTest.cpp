// NaN and infinities in the data types' JSON: whatever is saved loads again.
#include "ktvantor/data/KTKeyframe.hpp"
#include "ktvantor/data/KTTimeMapper.hpp"
#include "ktvantor/data/KTTimeRange.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using Json = nlohmann::ordered_json;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Saved as text, loaded, saved again: the same text.
template <typename T>
std::string roundTrip(const T& value) {
  // Saving, loading and saving again has to give the same text, so each non-finite value has to
  // survive both directions; a load that throws is reported with the saved text.
  const std::string saved = Json(value).dump();
  T loaded{};
  EXPECT_NO_THROW(loaded = Json::parse(saved).get<T>()) << saved;
  return Json(loaded).dump();
}

TEST(NonFiniteJson, EveryDocumentLoadsAgain) {
  // Each case pairs the expected text with one save-load-save: NaN is written as null and
  // infinities as the strings "Infinity" and "-Infinity".
  const std::pair<const char*, std::function<std::string()>> cases[] = {
      {R"({"i":null,"o":"Infinity"})", [] { return roundTrip(ktv::KTTimeRange(kNaN, kInf)); }},
      {R"({"i":"-Infinity","o":null})",
       [] {
         return roundTrip(ktv::KTFloatRange{-INFINITY, NAN});
       }},
      {R"({"time":"Infinity","value":null})",
       [] {
         return roundTrip(ktv::KTKeyframe{kInf, kNaN});
       }},
      {R"({"keyframeList":[{"time":0.0,"value":"-Infinity"}],"defaultValue":null})",
       [] {
         return roundTrip(ktv::KTKeyframeManager{{{0, -kInf}}, kNaN});
       }},
      {R"({"mapList":[{"source":{"i":0.0,"o":"Infinity"},"mapTo":{"i":1.0,"o":"Infinity"}}],"inBetween":null})",
       [] {
         // The expected text shows the same infinite out point on both the source range and the
         // mapped range.
         return roundTrip(ktv::KTTimeMapper({{0, kInf}}, kNaN, 1));
       }},
  };
  for (const auto& [expected, saveLoadSave] : cases) EXPECT_EQ(saveLoadSave(), expected);
}

TEST(NonFiniteJson, ValuesComeBackAsTheyWere) {
  // The string "NaN" is accepted on load as well, although saving writes NaN as null.
  const auto range = Json::parse(R"({"i":"-Infinity","o":"NaN"})").get<ktv::KTTimeRange>();
  EXPECT_EQ(range.i, -kInf);
  EXPECT_TRUE(std::isnan(range.o));
  const auto keyframes =
      Json::parse(Json(ktv::KTKeyframeManager{{{kInf, 1}}, -kInf}).dump()).get<ktv::KTKeyframeManager>();
  EXPECT_EQ(keyframes.keyframeList.at(0).time, kInf);
  EXPECT_EQ(keyframes.defaultValue, -kInf);
  // Infinities pass through AETimeRange's archive and through its quantising unarchive unchanged.
  const auto archived =
      ktv::AETimeRange::unarchive(Json::parse(ktv::AETimeRange(kInf, -kInf).archive().dump()));
  ASSERT_NE(archived, nullptr);
  EXPECT_EQ(archived->i, kInf);
  EXPECT_EQ(archived->o, -kInf);
  // Other texts are not numbers.
  EXPECT_THROW((void)Json::parse(R"({"i":"inf","o":0})").get<ktv::KTTimeRange>(), nlohmann::json::exception);
  EXPECT_THROW((void)Json::parse(R"({"time":0,"value":"1"})").get<ktv::KTKeyframe>(),
               nlohmann::json::exception);
  // For a key whose text is not a number, unarchive returns nullptr instead of throwing.
  EXPECT_EQ(ktv::AETimeRange::unarchive(Json{{"i", "Inf"}}), nullptr);
}

}  // namespace
