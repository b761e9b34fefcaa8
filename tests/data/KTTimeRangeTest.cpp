/*
 * Checks the value rules of KTTimeRange, a pair of an in point i and an out point o. The tests
 * cover construction, half-open containment with an optional margin, overlap, intersection,
 * subtraction, moving, scaling, clamped sliding and bounding, text display, JSON and hashing. They
 * also check KTFloatRange's length and JSON, and AETimeRange, whose values are cut to a multiple
 * of 1/128 when decoded or copied but not when constructed. Most tests are tables of cases, and a
 * failing row streams the range's display() text so it names itself.
 */
#include "ktvantor/data/KTTimeMapper.hpp"
#include "ktvantor/data/KTTimeRange.hpp"

#include "CommaLocale.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_set>

namespace {

using ktv::KTTimeRange;
using Ranges = std::vector<KTTimeRange>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(KTTimeRange, Construction) {
  // fromDuration takes an in point and a length, so 2 and 3 end at 5; fromCenter takes a center
  // and the total length, so 10 and 4 span 8 to 12.
  EXPECT_EQ(KTTimeRange::fromDuration(2, 3), KTTimeRange(2, 5));
  EXPECT_EQ(KTTimeRange::fromCenter(10, 4), KTTimeRange(8, 12));
  EXPECT_EQ(KTTimeRange(8, 12).center(), 10);
}

// contains(t) holds for i <= t < o, so 10 is outside; NaN compares false with both ends and is
// never contained.
TEST(KTTimeRange, ContainsIsHalfOpen) {
  const KTTimeRange r(0, 10);
  struct Case {
    double t;
    bool contains;
  };
  for (const auto& c :
       {Case{0, true}, Case{9.999, true}, Case{10, false}, Case{-0.001, false}, Case{kNaN, false}}) {
    EXPECT_EQ(r.contains(c.t), c.contains) << c.t;
  }
  // With a margin: [i + d, o - d), and nothing unless the margin is below the length.
  EXPECT_TRUE(r.contains(2, 2));
  // 1.9 lies below the shrunk in point 0 + 2.
  EXPECT_FALSE(r.contains(1.9, 2));
  // 8 is the shrunk out point 10 - 2, and it is excluded just as o is.
  EXPECT_FALSE(r.contains(8, 2));
  // A margin equal to the length of 10 leaves no range at all, not even the midpoint 5.
  EXPECT_FALSE(r.contains(5, 10));
  EXPECT_FALSE(r.contains(5, 12));
}

TEST(KTTimeRange, OverlapsNeedsAnEndInside) {
  const KTTimeRange r(2, 5);
  struct Case {
    KTTimeRange other;
    bool overlaps;
  };
  // r overlaps other only when other.i or other.o falls in r's half-open range; a wider range with
  // both ends outside does not count, and an end equal to r's out point 5 misses.
  const Case cases[] = {
      {{0, 10}, false},  // covers r without an end inside
      {{4, 10}, true},  {{0, 3}, true}, {{2, 2}, true},  {{5, 9}, false},
      {{0, 5}, false},  {{0, 2}, true}, {{6, 7}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(r.overlaps(c.other), c.overlaps) << c.other.display();

  const KTTimeRange wide(0, 10);
  EXPECT_TRUE(wide.overlaps({8, 20}, 1));   // 8 in [1, 9)
  EXPECT_FALSE(wide.overlaps({9, 20}, 1));  // 9 not in [1, 9)
  // Neither end, -5 or 0.5, lies in [1, 9).
  EXPECT_FALSE(wide.overlaps({-5, 0.5}, 1));
  EXPECT_FALSE(wide.overlaps({4, 6}, 10));  // margin not below the length
}

TEST(KTTimeRange, Intersection) {
  // Ranges that touch meet in a zero-length range rather than nullopt; only a gap, as with 6 to 8,
  // gives none.
  EXPECT_EQ(KTTimeRange(0, 5).intersection({5, 8}), KTTimeRange(5, 5));
  EXPECT_EQ(KTTimeRange(0, 5).intersection({6, 8}), std::nullopt);
  EXPECT_EQ(KTTimeRange(0, 5).intersection({-1, 3}), KTTimeRange(0, 3));
  EXPECT_EQ(KTTimeRange(0, 5).intersection({1, 3}), KTTimeRange(1, 3));
}

TEST(KTTimeRange, SubtractCoversTheFiveCases) {
  const KTTimeRange r(2, 5);
  struct Case {
    KTTimeRange minus;
    Ranges expected;
  };
  // The piece before minus comes first, then the piece after; a side is dropped when minus reaches
  // past r's end there, but is kept with zero length when minus ends exactly on it, so r minus
  // itself gives {2,2} and {5,5}.
  const Case cases[] = {
      {{3, 4}, {{2, 3}, {4, 5}}}, {{2, 3}, {{2, 2}, {3, 5}}},  // zero-length piece kept
      {{4, 9}, {{2, 4}}},         {{0, 3}, {{3, 5}}},         {{0, 9}, {}},
      {{6, 7}, {{2, 5}}},         {{0, 2}, {{2, 5}}},  // touching is no overlap
      {{5, 7}, {{2, 5}}},         {{2, 5}, {{2, 2}, {5, 5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(r.subtract(c.minus), c.expected) << c.minus.display();
}

TEST(KTTimeRange, MovingAndScaling) {
  KTTimeRange r(2, 5);
  // setInPoint moves the whole range and keeps its length of 3.
  r.setInPoint(10);
  EXPECT_EQ(r, KTTimeRange(10, 13));
  // magnified(f) keeps the center and divides the length by f: 8 / 2 = 4 around center 4 gives 2
  // to 6, and 0.5 doubles it back.
  EXPECT_EQ(KTTimeRange(0, 8).magnified(2), KTTimeRange(2, 6));
  EXPECT_EQ(KTTimeRange(2, 6).magnified(0.5), KTTimeRange(0, 8));
  KTTimeRange m(0, 8);
  // magnify changes the range in place: length 8 / 4 = 2 around center 4 gives 3 to 5.
  m.magnify(4);
  EXPECT_EQ(m, KTTimeRange(3, 5));
  EXPECT_EQ(KTTimeRange(1, 2).shifted(-3), KTTimeRange(-2, -1));
}

TEST(KTTimeRange, SlideClampsInThenOut) {
  struct Case {
    KTTimeRange start;
    double delta;
    bool boundIn;
    std::optional<double> boundOut;
    KTTimeRange expected;
  };
  // slide adds delta to both ends, then shifts the range up to start at 0 if boundIn, then shifts
  // it down to end at boundOut; for example, {2,5} + 10 = {12,15} is shifted down to {7,10}, and
  // {0,12} - 1 goes to {0,12} and then to {-2,10}.
  const Case cases[] = {
      {{2, 5}, 1, false, std::nullopt, {3, 6}},
      {{2, 5}, -4, false, std::nullopt, {-2, 1}},
      {{2, 5}, -4, true, std::nullopt, {0, 3}},
      {{2, 5}, 10, true, 10.0, {7, 10}},
      {{2, 5}, 4, true, 10.0, {6, 9}},
      // The in point is not clamped again after the out bound: it may go below 0.
      {{0, 12}, -1, true, 10.0, {-2, 10}},
  };
  for (const auto& c : cases) {
    KTTimeRange r = c.start;
    r.slide(c.delta, c.boundIn, c.boundOut);
    EXPECT_EQ(r, c.expected) << c.start.display() << " by " << c.delta;
  }
}

TEST(KTTimeRange, SetBoundedRange) {
  struct Case {
    KTTimeRange r;
    double upperBound;
    KTTimeRange expected;
  };
  // The range is fitted into [0, upperBound] by shifting it, keeping its length, and it becomes
  // exactly [0, upperBound] when longer than the bound; for example, {3,20} has length 17 > 10.
  const Case cases[] = {
      {{2, 5}, 10, {2, 5}},   {{-2, 3}, 10, {0, 5}},
      {{8, 12}, 10, {6, 10}}, {{-2, 13}, 10, {0, 10}},  // longer than the bound: shortened
      {{3, 20}, 10, {0, 10}},
  };
  for (const auto& c : cases) {
    // Starting from an unrelated range shows that the result depends only on the arguments.
    KTTimeRange r(100, 200);
    r.setBoundedRange(c.r, c.upperBound);
    EXPECT_EQ(r, c.expected) << c.r.display();
  }
}

TEST(KTTimeRange, Display) {
  // Each end is printed with two decimals; NaN prints as "-" and infinities as "inf".
  EXPECT_EQ(KTTimeRange(1, kNaN).display(), "1.00 -> -");
  EXPECT_EQ(KTTimeRange(kNaN, kNaN).display(), "- -> -");
  // The two-decimal rounding sends 0.125 to 0.12 and 12.3456 to 12.35.
  EXPECT_EQ(KTTimeRange(0.125, 12.3456).display(), "0.12 -> 12.35");
  EXPECT_EQ(KTTimeRange(-1.5, 1e6).display(), "-1.50 -> 1000000.00");
  EXPECT_EQ(KTTimeRange(-kInfinity, kInfinity).display(), "-inf -> inf");
}

// The text is data: a point whatever the process locale, and every digit of a huge value.
TEST(KTTimeRange, DisplayIgnoresTheLocaleAndKeepsEveryDigit) {
  // The expected text is built before the comma locale is installed, so it uses a point; 400 bytes
  // has room for all 313 characters.
  std::string huge(400, '\0');
  huge.resize(static_cast<std::size_t>(std::snprintf(huge.data(), huge.size(), "%.2f", -1.7e308)));
  ASSERT_EQ(huge.size(), 313u);
  // From here on the process prints a comma, as the probe confirms, so display() has to produce
  // its point without the locale.
  ktvtest::CommaDecimalLocale comma;
  ASSERT_TRUE(comma.active());
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.2f", 1.5);
  ASSERT_STREQ(probe, "1,50");
  EXPECT_EQ(KTTimeRange(1.5, 2.25).display(), "1.50 -> 2.25");
  EXPECT_EQ(KTTimeRange(-1.7e308, 0).display(), huge + " -> 0.00");
  // The mapper prints its source and target ranges in brackets, with the same locale-free format.
  const ktv::KTTimeRangeMapper mapper{{1.5, 2.5}, {0.25, 1.25}};
  EXPECT_EQ(mapper.display(), "[1.50 -> 2.50] -> [0.25 -> 1.25]");
}

TEST(KTTimeRange, JsonAndHashing) {
  const KTTimeRange r(1.5, 2.25);
  // ordered_json writes the keys as i then o, while parsing accepts either order.
  EXPECT_EQ(nlohmann::ordered_json(r).dump(), R"({"i":1.5,"o":2.25})");
  EXPECT_EQ(nlohmann::ordered_json::parse(R"({"o":4,"i":3})").get<KTTimeRange>(), KTTimeRange(3, 4));
  // NaN travels as null and comes back as NaN.
  const auto withNaN = nlohmann::ordered_json(KTTimeRange(1, kNaN));
  EXPECT_EQ(withNaN.dump(), R"({"i":1.0,"o":null})");
  EXPECT_TRUE(std::isnan(withNaN.get<KTTimeRange>().o));
  // A missing key throws, and so does a number given as a string; neither is read as 0 or
  // converted.
  EXPECT_THROW((void)nlohmann::ordered_json::parse(R"({"i":1})").get<KTTimeRange>(),
               nlohmann::json::exception);
  EXPECT_THROW((void)nlohmann::ordered_json::parse(R"({"i":1,"o":"2"})").get<KTTimeRange>(),
               nlohmann::json::exception);

  // {0.0,1} and {-0.0,1} compare equal, so their hashes have to match for the set to find the
  // range.
  const std::unordered_set<KTTimeRange> set{{0.0, 1}, {1, 2}};
  EXPECT_TRUE(set.contains(KTTimeRange(-0.0, 1)));
  EXPECT_FALSE(set.contains(KTTimeRange(0, 2)));
}

TEST(KTFloatRange, LengthAndJson) {
  const ktv::KTFloatRange r{0.1f, 2.6f};
  EXPECT_FLOAT_EQ(r.length(), 2.5f);
  // The floats are written as 0.1 and 2.6 rather than their wider double forms, and they read back
  // equal.
  EXPECT_EQ(nlohmann::ordered_json(r).dump(), R"({"i":0.1,"o":2.6})");
  EXPECT_EQ(nlohmann::ordered_json(r).get<ktv::KTFloatRange>(), r);
}

// quantise cuts toward zero to a multiple of 1/128: 2.999 × 128 = 383.87 gives 383/128 =
// 2.9921875, and 0.0078 × 128 < 1 gives 0; 1e300 and the non-finite values come back unchanged.
TEST(AETimeRange, QuantisesOnDecodingAndCopyingOnly) {
  struct Case {
    double value;
    double quantised;
  };
  const Case cases[] = {
      {0.01, 0.0078125},
      {-0.01, -0.0078125},
      {1.0 / 128, 1.0 / 128},
      {0.0078, 0},
      {2.999, 2.9921875},
      {-2.999, -2.9921875},
      {5, 5},
      {1e300, 1e300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ktv::AETimeRange::quantise(c.value), c.quantised) << c.value;
    // unarchive applies quantise to both keys.
    const auto decoded = ktv::AETimeRange::unarchive(nlohmann::ordered_json{{"i", c.value}, {"o", c.value}});
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->i, c.quantised) << c.value;
    EXPECT_EQ(decoded->o, c.quantised) << c.value;
  }
  EXPECT_TRUE(std::isnan(ktv::AETimeRange::quantise(kNaN)));
  EXPECT_EQ(ktv::AETimeRange::quantise(std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::infinity());

  const ktv::AETimeRange plain(0.01, -0.01);
  EXPECT_EQ(plain.i, 0.01);  // construction keeps the values
  // copy() returns a new quantised object through a pointer and leaves the source's 0.01 as it
  // was.
  const auto copy = plain.copy();
  EXPECT_EQ(copy->i, 0.0078125);
  EXPECT_EQ(copy->o, -0.0078125);
  EXPECT_EQ(plain.i, 0.01);
}

TEST(AETimeRange, Archive) {
  const ktv::AETimeRange r(1.5, 3);
  // A double out point of 3 is written as 3.0.
  EXPECT_EQ(r.archive().dump(), R"({"i":1.5,"o":3.0})");
  // A missing key reads as 0 rather than failing, while a non-object or a non-number key makes
  // unarchive return nullptr.
  const auto missing = ktv::AETimeRange::unarchive(nlohmann::ordered_json{{"o", 2.0}});
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->i, 0);  // a missing key reads as 0
  EXPECT_EQ(missing->o, 2);
  EXPECT_EQ(ktv::AETimeRange::unarchive(nlohmann::ordered_json::array()), nullptr);
  EXPECT_EQ(ktv::AETimeRange::unarchive(nlohmann::ordered_json{{"i", "x"}, {"o", 1}}), nullptr);
}

}  // namespace
