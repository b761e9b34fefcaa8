/*
 * Tests KTIndexRange, an inclusive index range with fields i and o. generate splits an array into
 * runs of similar neighbours and maps each run's range to the run's first element; by default
 * neighbours must be equal, or a predicate can decide. The tests also cover the ordering operator,
 * the isAdjacentTo check and JSON under keys "i" and "o". Runs is an unordered_map keyed by
 * KTIndexRange, so a std::hash for it must be visible through the header.
 */
#include "ktvantor/data/KTIndexRange.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using ktv::KTIndexRange;
using Runs = std::unordered_map<KTIndexRange, std::string>;

TEST(KTIndexRange, GenerateStoresEveryRunIncludingTheLast) {
  struct Case {
    std::vector<std::string> array;
    Runs expected;
  };
  // Ranges are inclusive, so a single-element run is {5, 5}. A value that comes back after another
  // value starts a new run, as with the second "a", and an empty array gives no runs.
  const Case cases[] = {
      {{"a", "a", "b", "b", "b", "c"}, {{{0, 1}, "a"}, {{2, 4}, "b"}, {{5, 5}, "c"}}},
      {{"a", "a"}, {{{0, 1}, "a"}}},
      {{"a"}, {{{0, 0}, "a"}}},
      {{"a", "b", "a"}, {{{0, 0}, "a"}, {{1, 1}, "b"}, {{2, 2}, "a"}}},
      {{}, {}},
  };
  // Streaming the array size labels which case failed.
  for (const auto& c : cases) EXPECT_EQ(KTIndexRange::generate(c.array), c.expected) << c.array.size();
}

TEST(KTIndexRange, GenerateComparesWithTheRunsFirstElement) {
  // Similar when within 2 of the run's first element: 1, 2, 3 join 1; 4 is 3 away from 1.
  const std::vector<int> values = {1, 2, 3, 4, 5, 9};
  const auto runs =
      KTIndexRange::generate(values, [](int element, int first) { return std::abs(element - first) <= 2; });
  // Each run maps to its first element: 4 starts the run {3, 4} because it is 3 away from 1, and 5
  // joins it.
  const std::unordered_map<KTIndexRange, int> expected = {{{0, 2}, 1}, {{3, 4}, 4}, {{5, 5}, 9}};
  EXPECT_EQ(runs, expected);
}

TEST(KTIndexRange, OrderingAndAdjacency) {
  struct Case {
    KTIndexRange a;
    KTIndexRange b;
    bool less;
  };
  const Case cases[] = {
      {{0, 5}, {1, 3}, true},  // i smaller
      {{1, 3}, {0, 5}, true},  // o smaller: either field counts
      {{1, 3}, {1, 3}, false}, {{2, 6}, {1, 5}, false}, {{1, 4}, {1, 5}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.a < c.b, c.less) << c.a.i << "," << c.a.o << " < " << c.b.i << "," << c.b.o;
  // Adjacency means the second range starts right after the first one ends: 1 + 1 = 2. A gap of
  // one index, or the reverse order, does not count.
  EXPECT_TRUE(KTIndexRange::isAdjacentTo({0, 1}, {2, 4}));
  EXPECT_FALSE(KTIndexRange::isAdjacentTo({0, 1}, {3, 4}));
  EXPECT_FALSE(KTIndexRange::isAdjacentTo({2, 4}, {0, 1}));
}

TEST(KTIndexRange, Json) {
  EXPECT_EQ(nlohmann::ordered_json(KTIndexRange{2, 4}).dump(), R"({"i":2,"o":4})");
  // Negative indices decode as they are.
  EXPECT_EQ(nlohmann::ordered_json::parse(R"({"i":-1,"o":7})").get<KTIndexRange>(), (KTIndexRange{-1, 7}));
}

}  // namespace
