// Remaining-time estimates and their texts: ETA, LocalETA, DiscorsiveETA, the short text, and the
// `ktv eta` command run as a real program.
#include "ktvantor/text/ETA.hpp"
#include "support/RunTool.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using ktv::Date;
using ktv::DiscorsiveETA;
using ktv::ETA;
using ktv::LocalETA;
using namespace std::chrono_literals;

// The integer limits serve as the open ends of the text bands and as saturation cases; NaN and
// infinity are non-finite inputs.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A fixed moment, so that every estimate is computed against known elapsed times.
const Date t0 = Date(std::chrono::seconds(1'700'000'000));

// With elapsed whole seconds e and fraction p, the result is e / p - e, truncated. For example 7 s
// at 0.3 gives 23.33 - 7 = 16.33, so 16. Nonzero fractions below 0.00001 are raised to it, so 10 s
// gives 1,000,000 - 10 = 999990. Exactly zero gives the 12345 placeholder, and non-finite
// fractions give 0.
TEST(ETASecondsToGo, FollowsTheFractionRule) {
  const struct {
    double percentage;
    std::chrono::nanoseconds elapsed;
    std::int64_t expected;
  } cases[] = {
      // clang-format off
      {0.0, 10s, 12345},         // exactly 0: the "unknown" placeholder
      {-0.0, 10s, 12345},
      {0.0, 0s, 12345},
      {kNaN, 10s, 0},
      {kInf, 10s, 0},
      {-kInf, 10s, 0},
      {0.5, 10s, 10},
      {0.5, 10999ms, 10},        // elapsed truncated to whole seconds
      {0.5, 999ms, 0},
      {0.25, 100s, 300},
      {0.3, 7s, 16},             // 16.33 truncated
      {0.1, 60s, 540},
      {1.0, 100s, 0},
      {2.0, 10s, -5},            // above 1: negative
      {0.000001, 10s, 999990},   // raised to 0.00001
      {-0.5, 10s, 999990},
      {0.5, -10500ms, -10},      // a start in the future
      // clang-format on
  };
  for (const auto& c : cases) {
    // Subtracting from the fixed moment makes the elapsed time at t0 exactly c.elapsed, negative
    // values included.
    const Date start = t0 - c.elapsed;
    EXPECT_EQ(ETA::secondsToGo(start, c.percentage, t0), c.expected)
        << c.percentage << " after " << c.elapsed.count();
  }
}

// calc adds the same seconds to now, so 2.0 gives -5 and a date in the past. getRemaining formats
// them, so 100 s becomes 1m 40s.
TEST(ETASecondsToGo, CalcAndTextsUseTheSameSeconds) {
  const Date start = t0 - 100s;
  EXPECT_EQ(ETA::calc(start, 0.5, t0), t0 + 100s);
  EXPECT_EQ(ETA::calc(start, 0.0, t0), t0 + 12345s);
  EXPECT_EQ(ETA::calc(start, 2.0, t0), t0 - 50s);
  EXPECT_EQ(ETA::getRemaining(start, 0.5, t0), "1m 40s");
  EXPECT_EQ(ETA::getRemaining(start, 0.0, t0), "3h 25m 45s");

  // Far-apart dates saturate instead of wrapping around.
  const Date epoch{};
  // 1.7e9 elapsed seconds at 0.00001 gives 99999 times that, which still fits in 64 bits, but
  // adding it to t0 leaves the Date range, so calc saturates to Date::max().
  EXPECT_EQ(ETA::secondsToGo(epoch, 0.00001, t0), 99999LL * 1'700'000'000LL);
  EXPECT_EQ(ETA::calc(epoch, 0.00001, t0), Date::max());
  // The span from min to max overflows, so it is capped at the largest nanosecond count; kMax /
  // 10^9 is then the whole seconds.
  EXPECT_EQ(ETA::secondsToGo(Date::min(), 0.00001, Date::max()), 99999LL * (kMax / 1'000'000'000));
}

// A fresh ETA has its last estimate at the start time, no last check, a 5 s check interval, zero
// progress and an empty id. Remaining time at zero progress is the 12345 placeholder.
TEST(ETAObject, StartsNowWithNoEstimate) {
  ETA eta(t0);
  EXPECT_EQ(eta.startTime(), t0);
  EXPECT_EQ(eta.lastEta(), t0);
  EXPECT_FALSE(eta.lastCheck().has_value());
  EXPECT_EQ(eta.checkInterval(), 5);
  EXPECT_EQ(eta.percentage(), 0.0);
  EXPECT_EQ(eta.id(), "");
  EXPECT_EQ(eta.remainingTime(t0 + 10s), 12345.0);

  ETA current;
  const auto now = std::chrono::system_clock::now();
  // The default constructor starts from the system clock's current time; the 10 s window only
  // allows for a slow run.
  EXPECT_LE(current.startTime(), now);
  EXPECT_GT(current.startTime(), now - 10s);
}

TEST(ETAObject, RefreshesTheEstimateAtMostEveryCheckInterval) {
  ETA eta(t0);
  eta.setPercentage(0.5);
  // 10 s elapsed at 0.5 leaves 10 s, so the estimate is t0 + 20 s and the check time is recorded.
  EXPECT_EQ(eta.getETA(t0 + 10s), t0 + 20s);
  EXPECT_EQ(eta.lastCheck(), t0 + 10s);

  // Within 5 seconds of the last estimate the date stays, whatever the progress says.
  eta.setPercentage(0.9);
  EXPECT_EQ(eta.getETA(t0 + 12s), t0 + 20s);
  // A new estimate needs now strictly later than lastCheck + checkInterval; t0 + 15 s equals that
  // sum, so the cached date stays.
  EXPECT_EQ(eta.getETA(t0 + 15s), t0 + 20s);  // last check + 5 s is not earlier than now
  EXPECT_EQ(eta.lastCheck(), t0 + 10s);

  // Just after: a fresh estimate, 15 s elapsed at 0.9 -> 1 s to go.
  const Date later = t0 + 15s + 1ns;
  // 15 s elapsed at 0.9 gives 16.67 - 15 = 1.67, truncated to 1 s.
  EXPECT_EQ(eta.getETA(later), later + 1s);
  EXPECT_EQ(eta.lastEta(), later + 1s);
  EXPECT_EQ(eta.lastCheck(), later);

  eta.setCheckInterval(0);
  eta.setPercentage(0.75);
  EXPECT_EQ(eta.getETA(later), later + 1s) << "now is not later than last check + 0";
  EXPECT_EQ(eta.getETA(t0 + 16s), t0 + 16s + 5s);  // 16 s at 0.75 -> 5.33 -> 5
}

TEST(ETAObject, ReportsElapsedAndRemainingTime) {
  ETA eta(t0);
  eta.setPercentage(0.25);
  eta.setId("render");
  EXPECT_EQ(eta.id(), "render");
  // 100 s at 0.25 gives 400 - 100 = 300 s, which falls in the 270 to 329 band of the
  // conversational text.
  EXPECT_EQ(eta.remainingTime(t0 + 100s), 300.0);
  EXPECT_EQ(eta.readableRamaimingTime(t0 + 100s), "About 5 minutes...");
  // 1.234567891 s is truncated to whole milliseconds.
  EXPECT_DOUBLE_EQ(eta.elapsedTime(t0 + 1234567891ns), 1.234);  // whole milliseconds
  EXPECT_DOUBLE_EQ(eta.elapsedTime(t0 + 90s), 90.0);

  eta.setStartTime(t0 + 50s);
  // Moving the start 50 s later leaves 50 s elapsed, and 200 - 50 = 150.
  EXPECT_EQ(eta.remainingTime(t0 + 100s), 150.0);
  // A NaN fraction yields 0 s, which lands in the lowest text band.
  eta.setPercentage(kNaN);
  EXPECT_EQ(eta.remainingTime(t0 + 100s), 0.0);
  EXPECT_EQ(eta.readableRamaimingTime(t0 + 100s), "About 5 seconds...");
}

// LocalETA takes the fraction and the current time on each call. 125 s at 0.5 leaves 125 s, hence
// 2m 05s and the 105 to 149 band. A fraction of 1.5 after 600 s gives a negative figure, which
// falls in the lowest band.
TEST(LocalETATexts, MeasureFromTheStart) {
  const LocalETA local(t0);
  EXPECT_EQ(local.startTime(), t0);
  EXPECT_EQ(local.getRemaining(0.5, t0 + 125s), "2m 05s");
  EXPECT_EQ(local.getDiscorsiveEta(0.5, t0 + 125s), "About two minutes...");
  EXPECT_EQ(local.getRemaining(0.0, t0 + 1s), "3h 25m 45s");
  EXPECT_EQ(local.getDiscorsiveEta(0.0, t0 + 1s), "About 4 hours...");
  EXPECT_EQ(local.getDiscorsiveEta(1.5, t0 + 600s), "About 5 seconds...");  // overdue
  EXPECT_DOUBLE_EQ(local.elapsed(t0 + 2500ms), 2.5);
}

// Below a minute only seconds are shown; minutes and seconds below an hour are two-digit. Hours
// are not split into days, and negatives carry a leading minus. kMin's magnitude is one more than
// kMax's, so it reads 08 s where kMax reads 07.
TEST(ETAShortText, WritesSecondsMinutesAndHours) {
  const struct {
    std::int64_t seconds;
    const char* expected;
  } cases[] = {
      {0, "0s"},
      {5, "5s"},
      {45, "45s"},
      {59, "59s"},
      {60, "1m 00s"},
      {65, "1m 05s"},
      {125, "2m 05s"},
      {599, "9m 59s"},
      {610, "10m 10s"},
      {3599, "59m 59s"},
      {3600, "1h 00m 00s"},
      {3609, "1h 00m 09s"},
      {3660, "1h 01m 00s"},
      {3725, "1h 02m 05s"},
      {12345, "3h 25m 45s"},
      {90061, "25h 01m 01s"},
      {-45, "-45s"},
      {-60, "-1m 00s"},
      {-125, "-2m 05s"},
      {-3725, "-1h 02m 05s"},
      {kMax, "2562047788015215h 30m 07s"},
      {kMin, "-2562047788015215h 30m 08s"},
  };
  for (const auto& c : cases) EXPECT_EQ(ETA::shortText(c.seconds), c.expected) << c.seconds;
  EXPECT_EQ(ETA::shortText(125), "2m 05s");  // plain int
  // An unsigned value above kMax is clamped and printed as kMax.
  EXPECT_EQ(ETA::shortText(std::numeric_limits<std::uint64_t>::max()), "2562047788015215h 30m 07s");
}

// Every row and ladder step of the conversational text, as [first, last] seconds.
TEST(DiscorsiveETAText, CoversEveryRowAndLadderStep) {
  const struct {
    std::int64_t first;
    std::int64_t last;
    const char* text;
  } bands[] = {
      {kMin, 4, "About 5 seconds..."},
      {5, 9, "About 10 seconds..."},
      {10, 14, "About 15 seconds..."},
      {15, 19, "About 20 seconds..."},
      {20, 29, "About 30 seconds..."},
      {30, 39, "About 40 seconds..."},
      {40, 44, "About 45 seconds..."},
      {45, 49, "About 50 seconds..."},
      {50, 59, "About a minute..."},
      {60, 104, "About a minute and a half..."},
      {105, 149, "About two minutes..."},
      {150, 209, "About 3 minutes..."},
      {210, 269, "About 4 minutes..."},
      {270, 329, "About 5 minutes..."},
      {330, 389, "About 6 minutes..."},
      {390, 449, "About 7 minutes..."},
      {450, 509, "About 8 minutes..."},
      {510, 569, "About 9 minutes..."},
      {570, 629, "About 10 minutes..."},
      {630, 689, "About 11 minutes..."},
      {690, 749, "About 12 minutes..."},
      {750, 809, "About 13 minutes..."},
      {810, 869, "About 14 minutes..."},
      {870, 929, "About 15 minutes..."},
      {930, 1229, "About 20 minutes..."},
      {1230, 1529, "About 25 minutes..."},
      {1530, 1829, "About 30 minutes..."},
      {1830, 2129, "About 35 minutes..."},
      {2130, 2429, "About 40 minutes..."},
      {2430, 2729, "About 45 minutes..."},
      {2730, 3029, "About 50 minutes..."},
      {3030, 3329, "About 55 minutes..."},
      {3330, 3629, "About 60 minutes..."},
      {3630, 4079, "About 1 hour and 5 minutes..."},
      {4080, 4379, "About 1 hour and 10 minutes..."},
      {4380, 4679, "About 1 hour and 15 minutes..."},
      {4680, 4979, "About 1 hour and 20 minutes..."},
      {4980, 5279, "About 1 hour and 25 minutes..."},
      {5280, 5579, "About 1 hour and 30 minutes..."},
      {5580, 5879, "About 1 hour and 35 minutes..."},
      {5880, 6179, "About 1 hour and 40 minutes..."},
      {6180, 6479, "About 1 hour and 45 minutes..."},
      {6480, 6779, "About 1 hour and 50 minutes..."},
      {6780, 7079, "About 1 hour and 55 minutes..."},
      {7080, 8199, "About 2 hours..."},
      {8200, 11799, "About 3 hours..."},
      {11800, 15399, "About 4 hours..."},
      {15400, 18999, "About 5 hours..."},
      {19000, 22599, "About 6 hours..."},
      {22600, 26199, "About 7 hours..."},
      {26200, 29799, "About 8 hours..."},
      {29800, 33399, "About 9 hours..."},
      {33400, 36999, "About 10 hours..."},
      {37000, 40599, "About 11 hours..."},
      {40600, 44199, "About 12 hours..."},
      {44200, 47799, "About 13 hours..."},
      {47800, 51399, "About 14 hours..."},
      {51400, 54999, "About 15 hours..."},
      {55000, 58599, "About 16 hours..."},
      {58600, 62199, "About 17 hours..."},
      {62200, 65799, "About 18 hours..."},
      {65800, 69399, "About 19 hours..."},
      {69400, 72999, "About 20 hours..."},
      {73000, 76599, "About 21 hours..."},
      {76600, 80199, "About 22 hours..."},
      {80200, 83799, "About 23 hours..."},
      {83800, 87399, "About 24 hours..."},
      {87400, kMax, "It should take a lot..."},
  };
  // Bands must touch with no gap or overlap. Each band is probed at both of its ends and one step
  // inside each end.
  std::int64_t expectedFirst = kMin;
  for (const auto& band : bands) {
    EXPECT_EQ(band.first, expectedFirst) << "bands must be contiguous at " << band.text;
    for (const std::int64_t s : {band.first, band.first + 1, band.last - 1, band.last}) {
      EXPECT_EQ(DiscorsiveETA::getString(s), band.text) << s;
    }
    // The last band ends at kMax, so adding 1 there would overflow.
    expectedFirst = band.last == kMax ? kMax : band.last + 1;
  }
}

// Doubles are truncated toward zero before the band lookup, so 4.999 counts as 4 and 149.9 as 149.
// Values outside the int64 range saturate to the outer bands, and NaN falls in the lowest band.
TEST(DiscorsiveETAText, TruncatesAndSaturatesDoubles) {
  const struct {
    double seconds;
    const char* expected;
  } cases[] = {
      {4.999, "About 5 seconds..."},        {5.0, "About 10 seconds..."},
      {149.9, "About two minutes..."},      {150.0, "About 3 minutes..."},
      {3629.99, "About 60 minutes..."},     {87399.9, "About 24 hours..."},
      {87400.0, "It should take a lot..."}, {-1e300, "About 5 seconds..."},
      {1e300, "It should take a lot..."},   {kInf, "It should take a lot..."},
      {-kInf, "About 5 seconds..."},        {kNaN, "About 5 seconds..."},
  };
  for (const auto& c : cases) EXPECT_EQ(DiscorsiveETA::getString(c.seconds), c.expected) << c.seconds;
  EXPECT_EQ(DiscorsiveETA::getString(9), "About 10 seconds...");
  EXPECT_EQ(DiscorsiveETA::getString(std::numeric_limits<std::uint64_t>::max()), "It should take a lot...");
}

class KtvEtaTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests are skipped rather than failed when the tool binary was not built.
    if (ktvtest::toolPath().empty()) GTEST_SKIP() << "the ktv tool is not built";
  }
};

// --start acts as elapsed seconds and --fraction as progress. Each run prints the short text and
// then the conversational text. 10.9 is truncated to 10, which leaves 10 s. Option order does not
// matter.
TEST_F(KtvEtaTool, PrintsTheShortAndTheConversationalText) {
  const struct {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"--start", "100", "--fraction", "0.5"}, "1m 40s\nAbout a minute and a half...\n"},
      {{"--start", "10.9", "--fraction", "0.5"}, "10s\nAbout 15 seconds...\n"},
      {{"--start", "60", "--fraction", "0"}, "3h 25m 45s\nAbout 4 hours...\n"},
      {{"--start", "3725", "--fraction", "0.5"}, "1h 02m 05s\nAbout 1 hour and 5 minutes...\n"},
      {{"--start", "0", "--fraction", "0.5"}, "0s\nAbout 5 seconds...\n"},
      {{"--fraction", "1", "--start", "250"}, "0s\nAbout 5 seconds...\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"eta"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = ktvtest::runTool(args);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, c.expected);
  }
}

// Every case must exit with code 2 and an error prefixed by the command name. The tool rejects a
// fraction outside 0 to 1, and a start that is negative, non-numeric or non-finite.
TEST_F(KtvEtaTool, RejectsMissingOrBadOptions) {
  const std::vector<std::vector<std::string>> cases = {
      {"eta"},
      {"eta", "--start", "10"},
      {"eta", "--fraction", "0.5"},
      {"eta", "--start", "-1", "--fraction", "0.5"},
      {"eta", "--start", "ten", "--fraction", "0.5"},
      {"eta", "--start", "10", "--fraction", "half"},
      {"eta", "--start", "nan", "--fraction", "0.5"},
      {"eta", "--start", "inf", "--fraction", "0.5"},
      {"eta", "--start", "10", "--fraction", "2"},
      {"eta", "--start", "10", "--fraction", "-0.5"},
  };
  for (const auto& args : cases) {
    const auto result = ktvtest::runTool(args);
    EXPECT_EQ(result.exitCode, 2) << args.size() << ": " << result.output;
    // rfind at position 0 is a prefix test: it returns 0 only if the output begins with the
    // prefix.
    EXPECT_EQ(result.output.rfind("ktv eta: ", 0), 0u) << result.output;
  }
}

}  // namespace
