// Grouping of day-stamped objects into sorted sections (one per day or per month) with a title per
// section, in the shape a sectioned table view asks for; and a few plain records for other
// clustering and counting needs.
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <any>
#include <cstddef>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace ktv {

// A calendar day without time of day: day of month `d` (1-31), month `m` (1-12), year `y`.
struct Date0 {
  int d = 1;
  int m = 1;
  int y = 2001;

  // The day of date in the local time zone.
  [[nodiscard]] static Date0 from(Date date);
  // Midnight at the start of this day in the local time zone (Gregorian calendar); out-of-range
  // fields roll over as the C library's mktime does (32 January is 1 February).
  [[nodiscard]] Date toDate() const;

  bool operator==(const Date0&) const = default;
};

// One object stamped with a day. For a section record of KTDate0Aggregator, `object` holds the
// section's items as a KTDate0AggregatorItem::List.
// Not synchronised: share it between threads only when nobody changes it.
class KTDate0AggregatorItem {
 public:
  using List = std::vector<std::shared_ptr<KTDate0AggregatorItem>>;

  // date defaults to midnight of date0 in the local time zone.
  KTDate0AggregatorItem(Date0 date0, std::any object, std::optional<Date> date = std::nullopt);

  Date0 date0;
  std::any object;
  Date date;
};

// Objects stamped with days, kept sorted by day and grouped into sections.
//
// Sorting compares the days (year, month, day), newest first for `discending` (the default) and
// oldest first for `ascending`; items of the same day keep no defined order. Sections come out in
// sort order. Items may be changed in place through items(): sort() and group() always reflect
// the items as they are now (sort() checks the order in one pass and sorts only when it is
// broken; group() rebuilds every section). An addition puts the item in its place when the items
// are still in order (else it sorts them), then regroups: linear in the number of items.
// Sections and rows are counted from 0; an index outside the lists throws std::out_of_range.
// Titles: by day, the section's day formatted with `dateFormat` (default "dd MMM y", for example
// "05 Mar 2024"); by month, the stand-alone month name ("LLLL") and the year ("March 2024"); both
// in `locale` (empty: the user's locale, see DateFormat.hpp). The day is formatted as its
// midnight; fields of a custom format that name a time zone show UTC.
// Not synchronised: use one aggregator from one thread at a time.
class KTDate0Aggregator {
 public:
  enum class GroupBy { day, month };
  enum class SortBy { ascending, discending };

  KTDate0Aggregator() = default;

  GroupBy groupBy = GroupBy::month;
  std::string dateFormat = "dd MMM y";
  SortBy sortBy = SortBy::discending;
  // ICU locale id of the titles; empty for the user's locale.
  std::string locale;

  // The added items, sorted as of the last sort or addition.
  [[nodiscard]] const KTDate0AggregatorItem::List& items() const { return items_; }
  // The section records, in section order.
  [[nodiscard]] const KTDate0AggregatorItem::List& groupedItems() const { return groupedItems_; }

  // Appends an item (date defaults to midnight of date0), sorts, and regroups by `groupBy`.
  void addItem(Date0 date0, std::any object, std::optional<Date> date = std::nullopt);
  void sort();
  void group();
  void groupByDay();
  void groupByMonth();

  [[nodiscard]] std::size_t getGroupsCount() const { return groupedItems_.size(); }
  [[nodiscard]] std::size_t getGroupCount(std::size_t section) const;
  [[nodiscard]] KTDate0AggregatorItem::List getList(std::size_t section) const;
  // The object of the item at that section and row (an empty std::any when it holds none).
  [[nodiscard]] std::any getObject(std::size_t section, std::size_t index) const;
  [[nodiscard]] std::string getGroupTitle(std::size_t section) const;

  // Empties the items and the sections.
  void clear();

 private:
  [[nodiscard]] const KTDate0AggregatorItem::List& sectionList(std::size_t section) const;
  void regroup(bool byMonth);

  KTDate0AggregatorItem::List items_;
  KTDate0AggregatorItem::List groupedItems_;
  // How groupedItems_ was last built, for the titles.
  GroupBy groupedBy_ = GroupBy::month;
};

// Plain records kept for the applications; they have no operations of their own.
struct CDItem {
  Date date;
  Date dateDay;
  Date dateMonth;
  std::any object;
};

enum class CDSortBy { ascending, descending };
enum class CDGroupBy { date, month };

struct CDCluster {
  std::vector<std::shared_ptr<CDItem>> objects;
  CDSortBy sortBy = CDSortBy::ascending;
  CDGroupBy groupBy = CDGroupBy::date;
  std::vector<Date> dates;
  std::vector<Date> months;
};

struct KTAggregateItem {
  std::string commonId;
  std::vector<std::string> variableIds;
};

struct KTAggregateCounter {
  std::vector<std::shared_ptr<KTAggregateItem>> items;
};

namespace detail {
template <typename T>
concept StdHashable = requires(const T& value) {
  { std::hash<T>{}(value) } -> std::convertible_to<std::size_t>;
};
}  // namespace detail

// The elements of a sequence with later duplicates removed, each kept at its first occurrence's
// position. Linear for hashable elements, quadratic for those that only compare equal.
template <std::ranges::input_range R>
requires std::equality_comparable<std::ranges::range_value_t<R>>
[[nodiscard]] std::vector<std::ranges::range_value_t<R>> uniqueElements(R&& sequence) {
  using T = std::ranges::range_value_t<R>;
  std::vector<T> result;
  if constexpr (detail::StdHashable<T>) {
    std::unordered_set<T> seen;
    for (auto&& element : sequence) {
      if (seen.insert(element).second) result.push_back(element);
    }
  } else {
    for (auto&& element : sequence) {
      bool found = false;
      for (const auto& kept : result) {
        if (kept == element) {
          found = true;
          break;
        }
      }
      if (!found) result.push_back(element);
    }
  }
  return result;
}

}  // namespace ktv
