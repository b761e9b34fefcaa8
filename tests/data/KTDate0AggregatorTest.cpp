/*
 * Tests the date-keyed aggregator that buckets items into day or month sections, orders them
 * newest-first (discending) or oldest-first (ascending), and builds localized section titles. It
 * also tests the uniqueElements helper. Items enter through addItem, which leaves the sections
 * current; sort() and group() rebuild them from the item list. Several tests check that the
 * results of additions equal a full regroup. Titles are formatted when read from the current
 * locale and dateFormat, so changing those shows at once, while a new groupBy or sortBy takes
 * effect only at the next grouping or addition. The helpers sectionObjects and snapshot read
 * sections back through getGroupCount, getObject, getList and groupedItems.
 */
#include "ktvantor/data/KTDate0Aggregator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>

namespace {

using ktv::Date0;
using ktv::KTDate0Aggregator;
using ktv::KTDate0AggregatorItem;

// The string objects of one section, in row order.
std::vector<std::string> sectionObjects(const KTDate0Aggregator& aggregator, std::size_t section) {
  // std::any_cast by value throws std::bad_any_cast when a row holds anything but a std::string,
  // so use this only on aggregators filled with strings.
  std::vector<std::string> objects;
  for (std::size_t row = 0; row < aggregator.getGroupCount(section); ++row) {
    objects.push_back(std::any_cast<std::string>(aggregator.getObject(section, row)));
  }
  return objects;
}

// Fixes the locale to en_US so that titles come out as English names such as "March 2024".
KTDate0Aggregator englishAggregator() {
  KTDate0Aggregator aggregator;
  aggregator.locale = "en_US";
  return aggregator;
}

TEST(KTDate0Aggregator, DefaultsGroupByMonthNewestFirst) {
  const KTDate0Aggregator aggregator;
  EXPECT_EQ(aggregator.groupBy, KTDate0Aggregator::GroupBy::month);
  EXPECT_EQ(aggregator.sortBy, KTDate0Aggregator::SortBy::discending);
  EXPECT_EQ(aggregator.dateFormat, "dd MMM y");
  EXPECT_EQ(aggregator.getGroupsCount(), 0u);
}

// Month sections come out newest first: March 2024 (holding 10 and 3 March), then February 2024,
// then March 2023, which has the same month but an older year.
TEST(KTDate0Aggregator, GroupsByMonthWithTitles) {
  auto aggregator = englishAggregator();
  aggregator.addItem({3, 3, 2024}, std::string("3 Mar"));
  aggregator.addItem({1, 2, 2024}, std::string("1 Feb"));
  aggregator.addItem({10, 3, 2024}, std::string("10 Mar"));
  aggregator.addItem({20, 3, 2023}, std::string("20 Mar 2023"));
  ASSERT_EQ(aggregator.getGroupsCount(), 3u);
  EXPECT_EQ(aggregator.getGroupTitle(0), "March 2024");
  EXPECT_EQ(sectionObjects(aggregator, 0), (std::vector<std::string>{"10 Mar", "3 Mar"}));
  EXPECT_EQ(aggregator.getGroupTitle(1), "February 2024");
  EXPECT_EQ(sectionObjects(aggregator, 1), (std::vector<std::string>{"1 Feb"}));
  EXPECT_EQ(aggregator.getGroupTitle(2), "March 2023");
  // A month section keeps the day of the item that opened it.
  EXPECT_EQ(aggregator.groupedItems()[0]->date0, (Date0{10, 3, 2024}));
  // getList returns the section's items, so its size matches the two rows read through getObject.
  EXPECT_EQ(aggregator.getList(0).size(), 2u);
}

// With day grouping in ascending order, the two items dated 5 March share one section ahead of 1
// January 2025, and the default "dd MMM y" gives the zero-padded title "05 Mar 2024".
TEST(KTDate0Aggregator, GroupsByDayOldestFirst) {
  auto aggregator = englishAggregator();
  aggregator.groupBy = KTDate0Aggregator::GroupBy::day;
  aggregator.sortBy = KTDate0Aggregator::SortBy::ascending;
  aggregator.addItem({5, 3, 2024}, std::string("a"));
  aggregator.addItem({1, 1, 2025}, std::string("c"));
  aggregator.addItem({5, 3, 2024}, std::string("b"));
  ASSERT_EQ(aggregator.getGroupsCount(), 2u);
  EXPECT_EQ(aggregator.getGroupTitle(0), "05 Mar 2024");
  auto first = sectionObjects(aggregator, 0);
  std::sort(first.begin(), first.end());  // rows of one day keep no defined order
  EXPECT_EQ(first, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(aggregator.getGroupTitle(1), "01 Jan 2025");

  // The format is applied when a title is read, so no regroup is needed, and "yy" shortens 2025 to
  // "25".
  aggregator.dateFormat = "ddMMMyy";
  EXPECT_EQ(aggregator.getGroupTitle(1), "01Jan25");
}

TEST(KTDate0Aggregator, TitlesFollowTheLocale) {
  KTDate0Aggregator aggregator;
  aggregator.locale = "de_DE";
  aggregator.addItem({5, 3, 2024}, std::string("a"));
  // A German locale gives the localized month name "März".
  EXPECT_EQ(aggregator.getGroupTitle(0), "März 2024");
  aggregator.locale = "ru_RU";
  EXPECT_EQ(aggregator.getGroupTitle(0), "март 2024");  // stand-alone month name
  aggregator.groupBy = KTDate0Aggregator::GroupBy::day;
  // group() must run after changing groupBy before day titles appear. The day title then uses
  // dateFormat with the locale's abbreviated month, "mar" in Italian.
  aggregator.group();
  aggregator.locale = "it_IT";
  EXPECT_EQ(aggregator.getGroupTitle(0), "05 mar 2024");
}

TEST(KTDate0Aggregator, SwitchingGroupByTakesEffectAtTheNextGrouping) {
  auto aggregator = englishAggregator();
  aggregator.addItem({5, 3, 2024}, std::string("a"));
  aggregator.addItem({6, 3, 2024}, std::string("b"));
  EXPECT_EQ(aggregator.getGroupsCount(), 1u);
  aggregator.groupBy = KTDate0Aggregator::GroupBy::day;
  // Setting groupBy alone leaves the existing month section and its month title in place.
  EXPECT_EQ(aggregator.getGroupsCount(), 1u);
  EXPECT_EQ(aggregator.getGroupTitle(0), "March 2024");
  // The full regroup splits the items into 6 and 5 March, newest first.
  aggregator.group();
  EXPECT_EQ(aggregator.getGroupsCount(), 2u);
  EXPECT_EQ(aggregator.getGroupTitle(0), "06 Mar 2024");

  aggregator.groupBy = KTDate0Aggregator::GroupBy::month;
  // The addition regroups under the current month setting: 5 and 6 March merge into one section,
  // and April opens a new section that sorts first.
  aggregator.addItem({7, 4, 2024}, std::string("c"));
  EXPECT_EQ(aggregator.getGroupsCount(), 2u);
  EXPECT_EQ(aggregator.getGroupTitle(0), "April 2024");
}

TEST(KTDate0Aggregator, ClearEmptiesEverything) {
  auto aggregator = englishAggregator();
  aggregator.addItem({5, 3, 2024}, std::string("a"));
  aggregator.clear();
  EXPECT_EQ(aggregator.getGroupsCount(), 0u);
  EXPECT_TRUE(aggregator.items().empty());
  // On an empty aggregator there is no section 0, so reading a title throws instead of returning
  // an empty string.
  EXPECT_THROW((void)aggregator.getGroupTitle(0), std::out_of_range);
  // After clear the aggregator accepts new items as if it were new.
  aggregator.addItem({1, 1, 2020}, std::string("b"));
  EXPECT_EQ(aggregator.getGroupsCount(), 1u);
}

TEST(KTDate0Aggregator, IndicesOutsideTheListsThrow) {
  auto aggregator = englishAggregator();
  aggregator.addItem({5, 3, 2024}, std::string("a"));
  // Only section 0 with a single row exists, so section 1, row 1 and list 3 are all out of range.
  EXPECT_THROW((void)aggregator.getGroupCount(1), std::out_of_range);
  EXPECT_THROW((void)aggregator.getObject(0, 1), std::out_of_range);
  EXPECT_THROW((void)aggregator.getList(3), std::out_of_range);
}

TEST(KTDate0Aggregator, ItemDatesDefaultToLocalMidnight) {
  const ktv::KTDate0AggregatorItem item({5, 3, 2024}, {});
  // 5 March from the stored date, together with 4 March from one second earlier, pins the stored
  // date to the first instant of 5 March as Date0::from reads it.
  EXPECT_EQ(Date0::from(item.date), (Date0{5, 3, 2024}));
  EXPECT_EQ(Date0::from(item.date - std::chrono::seconds(1)), (Date0{4, 3, 2024}));
  const ktv::Date given = std::chrono::sys_days{std::chrono::year{2000} / 1 / 1};
  // A date passed as the third argument is stored exactly as given, even when it falls on a
  // different day than date0.
  EXPECT_EQ(ktv::KTDate0AggregatorItem({5, 3, 2024}, {}, given).date, given);
}

// Many additions in both orders, checked against sections built independently.
TEST(KTDate0Aggregator, ManyAdditionsStaySortedAndGrouped) {
  // A fixed seed keeps the 2000 random dates the same on every run.
  std::mt19937 random(7);
  for (auto sortBy : {KTDate0Aggregator::SortBy::discending, KTDate0Aggregator::SortBy::ascending}) {
    KTDate0Aggregator aggregator;
    aggregator.sortBy = sortBy;
    // Counts items per (year, month). std::map orders these keys ascending by year, then month, so
    // reversing them gives the discending section order.
    std::map<std::pair<int, int>, int> perMonth;
    for (int k = 0; k < 2000; ++k) {
      // Days stop at 28 so that every generated day is valid in every month; dates fall in 60
      // possible months across 2020 to 2024.
      const Date0 day{1 + static_cast<int>(random() % 28), 1 + static_cast<int>(random() % 12),
                      2020 + static_cast<int>(random() % 5)};
      ++perMonth[{day.y, day.m}];
      aggregator.addItem(day, k);
    }
    // The expected section count comes from perMonth.size(), so the test does not rely on every
    // one of the 60 months being drawn.
    ASSERT_EQ(aggregator.getGroupsCount(), perMonth.size());
    std::vector<std::pair<int, int>> months;
    for (const auto& [month, count] : perMonth) months.push_back(month);
    if (sortBy == KTDate0Aggregator::SortBy::discending) std::reverse(months.begin(), months.end());
    for (std::size_t s = 0; s < months.size(); ++s) {
      const auto& list = aggregator.getList(s);
      // Each section must hold exactly the items counted for its month, with none lost or put in
      // the wrong section.
      ASSERT_EQ(static_cast<int>(list.size()), perMonth[months[s]]);
      for (std::size_t r = 0; r < list.size(); ++r) {
        EXPECT_EQ(std::make_pair(list[r]->date0.y, list[r]->date0.m), months[s]);
        if (r > 0) {
          // Several items can share a day, so the order within a section is checked non-strictly
          // (<= or >=).
          const bool ordered = sortBy == KTDate0Aggregator::SortBy::ascending
                                   ? list[r - 1]->date0.d <= list[r]->date0.d
                                   : list[r - 1]->date0.d >= list[r]->date0.d;
          EXPECT_TRUE(ordered) << s << ":" << r;
        }
      }
    }
  }
}

// What a sectioned view sees: each section's day and date and its items.
using Snapshot = std::vector<std::tuple<int, int, int, ktv::Date, KTDate0AggregatorItem::List>>;
// Records each section's opening record, with its date0 parts and exact date, plus the section's
// item list, so two states can be compared with ==.
Snapshot snapshot(const KTDate0Aggregator& aggregator) {
  Snapshot sections;
  for (std::size_t s = 0; s < aggregator.getGroupsCount(); ++s) {
    const auto& record = aggregator.groupedItems()[s];
    sections.emplace_back(record->date0.y, record->date0.m, record->date0.d, record->date,
                          aggregator.getList(s));
  }
  return sections;
}

// Additions leave exactly the sections that regrouping everything gives, section days included.
TEST(KTDate0Aggregator, AdditionsMatchAFullRegroup) {
  std::mt19937 random(11);
  for (auto groupBy : {KTDate0Aggregator::GroupBy::day, KTDate0Aggregator::GroupBy::month}) {
    for (auto sortBy : {KTDate0Aggregator::SortBy::discending, KTDate0Aggregator::SortBy::ascending}) {
      KTDate0Aggregator aggregator;
      aggregator.groupBy = groupBy;
      aggregator.sortBy = sortBy;
      for (int k = 0; k < 300; ++k) {
        // Only 6 days across 3 months of 2024 receive 300 items, so most additions land in an
        // existing section and equal dates are common.
        const Date0 day{1 + static_cast<int>(random() % 6), 1 + static_cast<int>(random() % 3), 2024};
        // Item k is dated k seconds after the epoch, so every item has a distinct date. Comparing
        // record dates then also checks which item each section kept as its record.
        aggregator.addItem(day, k, ktv::Date(std::chrono::seconds(k)));
      }
      const auto incremental = snapshot(aggregator);
      // group() rebuilds every section from the items, giving the reference that the incremental
      // state must equal.
      aggregator.group();
      EXPECT_EQ(incremental, snapshot(aggregator));
    }
  }
}

TEST(KTDate0Aggregator, ChangingSortOrderResorts) {
  KTDate0Aggregator aggregator;
  // Under the default discending order, the items stand as 2 then 1.
  aggregator.addItem({1, 1, 2024}, 1);
  aggregator.addItem({1, 2, 2024}, 2);
  aggregator.sortBy = KTDate0Aggregator::SortBy::ascending;
  // The addition re-sorts the whole list in the new ascending order, not only the new item: the
  // result is 1, 2, 3 rather than an insertion into the old 2, 1 order.
  aggregator.addItem({1, 3, 2024}, 3);
  std::vector<int> order;
  for (const auto& item : aggregator.items()) order.push_back(std::any_cast<int>(item->object));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Items handed out by items() can be changed in place; sorting and grouping follow them.
TEST(KTDate0Aggregator, ItemsChangedInPlaceAreResortedAndRegrouped) {
  auto aggregator = englishAggregator();
  aggregator.groupBy = KTDate0Aggregator::GroupBy::day;
  for (int d : {1, 2, 3}) aggregator.addItem({d, 1, 2024}, std::to_string(d));
  // Newest first: 3, 2, 1. The 3 January item moves to 1 January.
  aggregator.items().front()->date0 = {1, 1, 2024};
  // Editing date0 in place leaves the order and sections stale, so both sort() and group() are
  // called. The result is 2 January, then a 1 January section holding two items.
  aggregator.sort();
  aggregator.group();
  ASSERT_EQ(aggregator.getGroupsCount(), 2u);
  EXPECT_EQ(aggregator.getGroupTitle(0), "02 Jan 2024");
  EXPECT_EQ(aggregator.getGroupTitle(1), "01 Jan 2024");
  EXPECT_EQ(aggregator.getGroupCount(1), 2u);

  // A change that keeps the order but moves an item to another day, then an addition.
  aggregator.items().front()->date0 = {5, 1, 2024};  // was 2 January
  aggregator.addItem({4, 1, 2024}, std::string("4"));
  std::vector<std::string> titles;
  for (std::size_t s = 0; s < aggregator.getGroupsCount(); ++s) titles.push_back(aggregator.getGroupTitle(s));
  EXPECT_EQ(titles, (std::vector<std::string>{"05 Jan 2024", "04 Jan 2024", "01 Jan 2024"}));
  // The 5 January section holds only the item that was moved there, which shows the addition
  // regrouped every item and not only the new one.
  EXPECT_EQ(sectionObjects(aggregator, 0), std::vector<std::string>{"2"});
}

TEST(UniqueElements, KeepsFirstOccurrences) {
  // Duplicates are dropped and the first occurrence of each value keeps its position; an empty
  // input gives an empty output.
  EXPECT_EQ(ktv::uniqueElements(std::vector<int>{3, 1, 3, 2, 1, 4}), (std::vector<int>{3, 1, 2, 4}));
  EXPECT_EQ(ktv::uniqueElements(std::vector<std::string>{}), std::vector<std::string>{});
  // Equatable but not hashable.
  struct Point {
    int x;
    bool operator==(const Point&) const = default;
  };
  // Point has only operator==, so uniqueElements must work by equality comparison alone. The
  // second kept element is {2}, because the later {1} was dropped.
  const auto points = ktv::uniqueElements(std::vector<Point>{{1}, {2}, {1}});
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].x, 2);
}

}  // namespace
