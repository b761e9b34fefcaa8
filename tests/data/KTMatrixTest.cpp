/*
 * Tests the flat, string-keyed tables KTMatrix2Bool, KTMatrix2Date and KTMatrix2, keyed by (x, y),
 * and their three-key forms, keyed by (x, y, z). Each stores a list of items: set updates every
 * matching entry in place or appends one, and get returns an optional or a given default. getByX
 * and getByY return the other key of matching entries in stored order, filtered by value or by
 * being strictly after or before a date. Dates go to JSON as seconds since 1 January 2001, and
 * values no Date can hold are refused.
 */
#include "ktvantor/data/KTMatrix.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using namespace std::chrono;
using Strings = std::vector<std::string>;

TEST(KTMatrix2Bool, GetSetAndDefaults) {
  ktv::KTMatrix2Bool m;
  // A missing pair gives nullopt, or the default when one is passed.
  EXPECT_EQ(m.get("a", "b"), std::nullopt);
  EXPECT_TRUE(m.get("a", "b", true));
  EXPECT_FALSE(m.get("a", "b", false));
  m.set("a", "b", true);
  m.set("a", "b", false);
  // The second set overwrote the first and did not add an entry.
  ASSERT_EQ(m.items.size(), 1u);
  EXPECT_EQ(m.get("a", "b"), false);
  EXPECT_FALSE(m.get("a", "b", true));
  EXPECT_EQ(m.get("A", "b"), std::nullopt);  // keys are case-sensitive
  // Keys are ordered: (b, a) is a different entry from (a, b).
  EXPECT_EQ(m.get("b", "a"), std::nullopt);
}

TEST(KTMatrix2Bool, Projections) {
  ktv::KTMatrix2Bool m;
  m.set("r", "c2", true);
  m.set("r", "c1", false);
  m.set("s", "c1", true);
  m.set("r", "c3", true);
  m.set("r", "c2", false);  // updated in place: keeps its position
  struct Case {
    bool byX;
    const char* key;
    std::optional<bool> filter;
    Strings expected;
  };
  const Case cases[] = {
      {true, "r", std::nullopt, {"c2", "c1", "c3"}},
      {true, "r", true, {"c3"}},
      {true, "r", false, {"c2", "c1"}},
      {true, "t", std::nullopt, {}},
      {false, "c1", std::nullopt, {"r", "s"}},
      {false, "c1", true, {"s"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.byX ? m.getByX(c.key, c.filter) : m.getByY(c.key, c.filter), c.expected) << c.key;
  }
}

TEST(KTMatrix2Bool, Json) {
  ktv::KTMatrix2Bool m;
  m.set("a", "b", true);
  // An entry with no value is placed directly in items; its JSON form omits "value", and it
  // decodes back the same.
  m.items.push_back({"c", "d", std::nullopt});
  const auto j = nlohmann::ordered_json(m);
  EXPECT_EQ(j.dump(), R"({"items":[{"x":"a","y":"b","value":true},{"x":"c","y":"d"}]})");
  EXPECT_EQ(j.get<ktv::KTMatrix2Bool>(), m);
  // An entry missing "y" makes decoding throw.
  EXPECT_THROW((void)nlohmann::ordered_json::parse(R"({"items":[{"x":"a"}]})").get<ktv::KTMatrix2Bool>(),
               nlohmann::json::exception);
}

TEST(KTMatrix2Date, FiltersStrictlyBeforeOrAfter) {
  const ktv::Date t0 = sys_days{2024y / 1 / 1};
  ktv::KTMatrix2Date m;
  m.set("r", "early", t0 - 1s);
  m.set("r", "same", t0);
  m.set("r", "late", t0 + 1s);
  m.set("r", "none", std::nullopt);
  m.set("s", "late", t0 + 1h);
  // The comparison is strict: "same" equals t0 and is excluded both ways, and "none" has no date,
  // so it is never returned.
  EXPECT_EQ(m.getByX("r", t0, true), Strings{"late"});
  EXPECT_EQ(m.getByX("r", t0, false), Strings{"early"});
  EXPECT_EQ(m.getByY("late", t0, true), (Strings{"r", "s"}));
  // At t0 + 1s, the r entry is equal, not later, so only s remains.
  EXPECT_EQ(m.getByY("late", t0 + 1s, true), Strings{"s"});
  EXPECT_EQ(m.get("r", "same"), t0);
  EXPECT_EQ(m.get("r", "none"), std::nullopt);
  EXPECT_EQ(m.get("x", "y"), std::nullopt);
}

TEST(KTMatrix2Date, JsonCodesSecondsSince2001) {
  ktv::KTMatrix2Date m;
  // 2 January 2001 plus 500 ms is 86400.5 seconds after the reference, and 31 December 2000 is
  // -86400.
  m.set("a", "b", sys_days{2001y / 1 / 2} + 500ms);
  m.set("c", "d", std::nullopt);
  m.set("e", "f", sys_days{2000y / 12 / 31});
  const auto j = nlohmann::ordered_json(m);
  EXPECT_EQ(
      j.dump(),
      R"({"items":[{"x":"a","y":"b","date":86400.5},{"x":"c","y":"d"},{"x":"e","y":"f","date":-86400.0}]})");
  EXPECT_EQ(j.get<ktv::KTMatrix2Date>(), m);
  EXPECT_EQ(ktv::dateFromReferenceSeconds(0), sys_days{2001y / 1 / 1});
}

// A "date" that no Date can hold is refused, not converted (which would be undefined behaviour).
TEST(KTMatrix2Date, RefusesDatesOutOfRange) {
  // As these cases show, 8e9 seconds decodes while 1e10 and -1e11 are refused with nlohmann's
  // out_of_range.
  for (const char* date : {"1e300", "-1e300", "1e10", "-1e11"}) {
    const auto j =
        nlohmann::ordered_json::parse(std::string(R"({"items":[{"x":"a","y":"b","date":)") + date + "}]}");
    EXPECT_THROW((void)j.get<ktv::KTMatrix2Date>(), nlohmann::json::out_of_range) << date;
  }
  for (double seconds :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e19}) {
    EXPECT_THROW((void)ktv::dateFromReferenceSeconds(seconds), std::out_of_range) << seconds;
  }
  // The far ends that a Date does hold still decode.
  const auto far =
      nlohmann::ordered_json::parse(R"({"items":[{"x":"a","y":"b","date":8e9}]})").get<ktv::KTMatrix2Date>();
  // Decoding and encoding again gives back exactly 8e9.
  EXPECT_EQ(ktv::secondsSinceReferenceDate(*far.items.at(0).date), 8e9);
}

TEST(KTMatrix2, AnyValuesWithDefaults) {
  ktv::KTMatrix2 m;
  // The default is returned as a std::any of its own type, so an int default must be read back as
  // int.
  EXPECT_EQ(std::any_cast<int>(m.get("a", "b", 7)), 7);
  EXPECT_FALSE(m.get("a", "b").has_value());
  m.set("a", "b", std::string("v"));
  EXPECT_EQ(std::any_cast<std::string>(m.get("a", "b", 7)), "v");
  m.set("a", "b", std::any());  // an empty value yields the default
  EXPECT_EQ(std::any_cast<int>(m.get("a", "b", 7)), 7);
  // Storing an empty std::any still updates the one entry; it does not remove it.
  EXPECT_EQ(m.items.size(), 1u);
}

TEST(KTMatrix3, ThreeKeys) {
  ktv::KTMatrix3 any;
  any.set("x", "y", "z", 1);
  any.set("x", "y", "w", 2);
  // Setting (x, y, z) again replaces 1 with 3, so two entries remain, and the swapped key order
  // (y, x, z) finds nothing.
  any.set("x", "y", "z", 3);
  EXPECT_EQ(std::any_cast<int>(any.get("x", "y", "z")), 3);
  EXPECT_EQ(std::any_cast<int>(any.get("x", "y", "w")), 2);
  EXPECT_EQ(std::any_cast<int>(any.get("y", "x", "z", 9)), 9);
  EXPECT_EQ(any.items.size(), 2u);

  ktv::KTMatrix3Bool flags;
  flags.set("x", "y", "z", true);
  EXPECT_TRUE(flags.get("x", "y", "z", false));
  EXPECT_FALSE(flags.get("x", "y", "q", false));
  const auto j = nlohmann::ordered_json(flags);
  EXPECT_EQ(j.dump(), R"({"items":[{"x":"x","y":"y","z":"z","value":true}]})");
  EXPECT_EQ(j.get<ktv::KTMatrix3Bool>(), flags);

  ktv::KTMatrix3Date dates;
  const ktv::Date t = sys_days{2024y / 5 / 1};
  dates.set("x", "y", "z", t);
  dates.set("x", "y", "n", std::nullopt);
  EXPECT_EQ(dates.get("x", "y", "z"), t);
  // A default is used when the stored date is nullopt, not only when the key is missing.
  EXPECT_EQ(dates.get("x", "y", "n", t), t);
  EXPECT_EQ(dates.get("x", "y", "q"), std::nullopt);
}

// Entries repeated by hand (or in a stored file) are all updated: set leaves exactly one value.
TEST(KTMatrix2Bool, SetUpdatesRepeatedEntries) {
  ktv::KTMatrix2Bool m;
  m.items = {{"a", "b", true}, {"a", "b", true}};
  m.set("a", "b", false);
  // Neither repeated entry may still read true after the update.
  EXPECT_EQ(m.getByX("a", true), Strings{});
}

}  // namespace
