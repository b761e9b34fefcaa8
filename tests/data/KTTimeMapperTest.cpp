/*
 * Tests KTTimeMapper, which lays source time ranges end to end in output time, leaving a gap
 * (inBetween) between them and starting at a given offset. map converts a source time to output
 * time and reverseMap converts back. BoundTo picks the neighbouring range when a time falls
 * between or outside the ranges. The tests also cover BoundTo's string names, JSON, and the "ktv
 * timemap" command-line tool run through runTool, which is skipped when the tool is missing.
 */
#include "ktvantor/data/KTTimeMapper.hpp"

#include "support/RunTool.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using ktv::KTTimeMapper;
using ktv::KTTimeRange;
using Bound = KTTimeMapper::BoundTo;

// Source ranges (10, 20) and (30, 35), a gap of 2, starting at 1: outputs (1, 11) and (13, 18).
KTTimeMapper sampleMapper() {
  // The arguments are the source ranges, the gap and the start. The 10 s range fills 1 to 11, and
  // after a gap of 2 the 5 s range fills 13 to 18.
  return KTTimeMapper({{10, 20}, {30, 35}}, 2, 1);
}

TEST(KTTimeMapper, LaysRangesEndToEnd) {
  const auto mapper = sampleMapper();
  ASSERT_EQ(mapper.mapList.size(), 2u);
  EXPECT_EQ(mapper.mapList[0], (ktv::KTTimeRangeMapper{{10, 20}, {1, 11}}));
  EXPECT_EQ(mapper.mapList[1], (ktv::KTTimeRangeMapper{{30, 35}, {13, 18}}));
  EXPECT_EQ(mapper.inBetween, 2);
  EXPECT_TRUE(KTTimeMapper({}, 2, 1).mapList.empty());
  // display prints one line per range, with two decimals, and nothing when there are no ranges.
  EXPECT_EQ(mapper.display(), "[10.00 -> 20.00] -> [1.00 -> 11.00]\n[30.00 -> 35.00] -> [13.00 -> 18.00]\n");
  EXPECT_EQ(KTTimeMapper().display(), "");
}

TEST(KTTimeMapper, MapsSourceTimes) {
  const auto mapper = sampleMapper();
  struct Case {
    double t;
    Bound bound;
    double expected;
  };
  const Case cases[] = {
      {15, Bound::next, 6},  {10, Bound::next, 1},      {20, Bound::previous, 11}, {32.5, Bound::next, 15.5},
      {25, Bound::next, 13}, {25, Bound::previous, 11}, {5, Bound::next, 1},       {5, Bound::previous, 1},
      {40, Bound::next, 18}, {40, Bound::previous, 18},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mapper.map(c.t, c.bound), c.expected) << c.t << " " << KTTimeMapper::rawValue(c.bound);
  }
  // A mapper with no ranges maps every time to 0.
  EXPECT_EQ(KTTimeMapper().map(7, Bound::next), 0);
  EXPECT_EQ(KTTimeMapper().map(7, Bound::previous), 0);
}

TEST(KTTimeMapper, ReverseMapsWithHalfGapWidening) {
  const auto mapper = sampleMapper();
  struct Case {
    double t;
    Bound bound;
    double expected;
  };
  const Case cases[] = {
      {6, Bound::next, 15},
      {12, Bound::next, 21},      // first output range widened to [0, 12]: extrapolated
      {12.5, Bound::next, 29.5},  // second widened to [12, 19]
      {30, Bound::next, 34},      // nothing after: last source end - 1
      {30, Bound::previous, 36},  // last ending before: its source end + 1
      {-3, Bound::next, 9},       // first starting after: its source start - 1
      {-3, Bound::previous, 11},  // none ending before: first source start + 1
      {0, Bound::next, 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mapper.reverseMap(c.t, c.bound), c.expected) << c.t << " " << KTTimeMapper::rawValue(c.bound);
  }
  // With no ranges, reverse mapping gives 1 for previous and -1 for next.
  EXPECT_EQ(KTTimeMapper({}, 2, 0).reverseMap(5, Bound::previous), 1);
  EXPECT_EQ(KTTimeMapper({}, 2, 0).reverseMap(5, Bound::next), -1);

  // Range ends map separately: 6 gives 15 and 15.5 gives 32.5.
  EXPECT_EQ(mapper.reverseMap(KTTimeRange(6, 15.5)), KTTimeRange(15, 32.5));
  EXPECT_EQ(mapper.reverseMap(std::vector<KTTimeRange>{{1, 11}, {13, 18}}),
            (std::vector<KTTimeRange>{{10, 20}, {30, 35}}));
}

TEST(KTTimeMapper, ZeroLengthRangesMapToTheirStart) {
  // The empty range (5, 5) maps to (0, 0), and with no gap the next range also starts at 0.
  const KTTimeMapper mapper({{5, 5}, {10, 20}}, 0, 0);
  EXPECT_EQ(mapper.map(5, Bound::next), 0);
  EXPECT_EQ(mapper.reverseMap(0, Bound::next), 5);
  // The zero-length range must give a finite value, not the NaN a 0/0 proportion would produce.
  EXPECT_FALSE(std::isnan(mapper.map(5, Bound::previous)));
}

TEST(KTTimeMapper, BoundToRawValues) {
  EXPECT_EQ(KTTimeMapper::rawValue(Bound::previous), "previous");
  EXPECT_EQ(KTTimeMapper::rawValue(Bound::next), "next");
  EXPECT_EQ(KTTimeMapper::boundTo("previous"), Bound::previous);
  EXPECT_EQ(KTTimeMapper::boundTo("next"), Bound::next);
  // Names match exactly, including case, and an empty string matches nothing.
  EXPECT_EQ(KTTimeMapper::boundTo("Next"), std::nullopt);
  EXPECT_EQ(KTTimeMapper::boundTo(""), std::nullopt);
  EXPECT_EQ(nlohmann::ordered_json(Bound::previous).dump(), R"("previous")");
  // An unknown name makes JSON decoding throw.
  EXPECT_THROW((void)nlohmann::ordered_json("later").get<Bound>(), nlohmann::json::exception);
}

TEST(KTTimeMapper, Json) {
  const auto mapper = sampleMapper();
  const auto j = nlohmann::ordered_json(mapper);
  EXPECT_EQ(j.dump(), R"({"mapList":[{"source":{"i":10.0,"o":20.0},"mapTo":{"i":1.0,"o":11.0}},)"
                      R"({"source":{"i":30.0,"o":35.0},"mapTo":{"i":13.0,"o":18.0}}],"inBetween":2.0})");
  EXPECT_EQ(j.get<KTTimeMapper>(), mapper);
  // The offset is not stored on its own, since mapTo holds it, but "inBetween" is required, and
  // decoding without it throws.
  EXPECT_THROW((void)nlohmann::ordered_json::parse(R"({"mapList":[]})").get<KTTimeMapper>(),
               nlohmann::json::exception);
}

class TimemapTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test with an empty tool path is skipped, not failed.
    if (ktvtest::toolPath().empty()) GTEST_SKIP() << "ktv was not built";
  }
};

TEST_F(TimemapTool, PrintsTheMappedTime) {
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
  };
  // These arguments build the same mapper as sampleMapper.
  const std::vector<std::string> base = {"timemap", "--gap", "2", "--pad", "1", "10:20", "30:35"};
  const Case cases[] = {
      {{"--map", "15"}, "6\n"},
      {{"--map", "25"}, "13\n"},
      {{"--map", "25", "--bound", "previous"}, "11\n"},
      {{"--reverse", "12"}, "21\n"},
      {{"--reverse", "12.5", "--bound", "next"}, "29.5\n"},
      {{"--reverse", "30", "--bound", "previous"}, "36\n"},
  };
  for (const auto& c : cases) {
    auto arguments = base;
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const auto result = ktvtest::runTool(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, c.output) << c.arguments[0] << " " << c.arguments[1];
  }
  // A range that starts below zero is read as one, not as an option.
  const auto negative = ktvtest::runTool({"timemap", "--gap", "0", "--pad", "1", "-5:3", "--map", "1"});
  // Output (1, 9) for source (-5, 3) maps 1 to 1 + (1 - (-5)) = 7.
  EXPECT_EQ(negative.output, "7\n");
  const auto table =
      ktvtest::runTool({"timemap", "--gap", "2", "--pad", "1", "10:20", "--map", "15", "--table"});
  // --table prints the range table before the mapped value.
  EXPECT_EQ(table.output, "[10.00 -> 20.00] -> [1.00 -> 11.00]\n6\n");
}

TEST_F(TimemapTool, RejectsBadArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"timemap", "--gap", "2", "--pad", "1", "10:20"},  // neither --map nor --reverse
      {"timemap", "--gap", "2", "--pad", "1", "10:20", "--map", "1", "--reverse", "2"},  // both
      {"timemap", "--gap", "2", "--pad", "1", "10-20", "--map", "1"},                    // not IN:OUT
      {"timemap", "--gap", "2", "--pad", "1", "10:x", "--map", "1"},
      {"timemap", "--gap", "2", "--pad", "1", "10:20", "--map", "1", "--bound", "later"},
      {"timemap", "--pad", "1", "10:20", "--map", "1"},                 // no gap
      {"timemap", "--gap", "2", "--pad", "1", "20:10", "--map", "1"},   // reversed range
      {"timemap", "--gap", "-1", "--pad", "1", "10:20", "--map", "1"},  // negative gap
      {"timemap", "--gap", "2", "--pad", "1", "10:nan", "--map", "1"},  // not finite
      {"timemap", "--gap", "2", "--pad", "1", "10:20", "--map", "inf"},
  };
  for (const auto& arguments : cases) {
    // Each bad call must exit with status 2.
    const auto result = ktvtest::runTool(arguments);
    EXPECT_EQ(result.exitCode, 2) << arguments.back() << ": " << result.output;
    // rfind with position 0 matches only at the start, so this checks that the output begins with
    // "ktv timemap: ".
    EXPECT_EQ(result.output.rfind("ktv timemap: ", 0), 0u) << result.output;
  }
}

}  // namespace
