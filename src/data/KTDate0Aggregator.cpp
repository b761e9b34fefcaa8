#include "ktvantor/data/KTDate0Aggregator.hpp"

#include "ktvantor/platform/DateFormat.hpp"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <tuple>

namespace ktv {
namespace detail {
namespace {

// Midnight of the day in UTC. Titles are formatted from it in UTC, which shows the same day and
// month whatever the local time zone (and whenever ICU and the C library learnt it).
Date utcMidnight(const Date0& day) {
  using namespace std::chrono;
  const year_month start = year{day.y} / January + months{day.m - 1};
  return sys_days{start / 1} + days{day.d - 1};
}

std::tuple<int, int, int> dayKey(const Date0& day) {
  return {day.y, day.m, day.d};
}

// Orders items by day in the aggregator's direction.
struct DayOrder {
  KTDate0Aggregator::SortBy sortBy;
  bool operator()(const std::shared_ptr<KTDate0AggregatorItem>& a,
                  const std::shared_ptr<KTDate0AggregatorItem>& b) const {
    return sortBy == KTDate0Aggregator::SortBy::ascending ? dayKey(a->date0) < dayKey(b->date0)
                                                          : dayKey(b->date0) < dayKey(a->date0);
  }
};

}  // namespace
}  // namespace detail

Date0 Date0::from(Date date) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return Date0{local.tm_mday, local.tm_mon + 1, local.tm_year + 1900};
}

Date Date0::toDate() const {
  std::tm local{};
  local.tm_mday = d;
  local.tm_mon = m - 1;
  local.tm_year = y - 1900;
  local.tm_isdst = -1;  // let the C library decide whether summer time applies
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

KTDate0AggregatorItem::KTDate0AggregatorItem(Date0 date0, std::any object, std::optional<Date> date)
    : date0(date0), object(std::move(object)), date(date ? *date : date0.toDate()) {}

void KTDate0Aggregator::addItem(Date0 date0, std::any object, std::optional<Date> date) {
  auto item = std::make_shared<KTDate0AggregatorItem>(date0, std::move(object), date);
  const detail::DayOrder order{sortBy};
  if (std::is_sorted(items_.begin(), items_.end(), order)) {
    // Where a stable sort would put it: after the items of its day.
    items_.insert(std::upper_bound(items_.begin(), items_.end(), item, order), std::move(item));
  } else {
    items_.push_back(std::move(item));
    sort();
  }
  group();
}

void KTDate0Aggregator::sort() {
  // Items can be changed in place through items(), so their order is checked, never assumed. A
  // stable sort leaves sorted items as they are.
  const detail::DayOrder order{sortBy};
  if (!std::is_sorted(items_.begin(), items_.end(), order))
    std::stable_sort(items_.begin(), items_.end(), order);
}

void KTDate0Aggregator::group() {
  if (groupBy == GroupBy::day)
    groupByDay();
  else
    groupByMonth();
}

void KTDate0Aggregator::groupByDay() {
  regroup(false);
}

void KTDate0Aggregator::groupByMonth() {
  regroup(true);
}

void KTDate0Aggregator::regroup(bool byMonth) {
  sort();
  groupedItems_.clear();
  groupedBy_ = byMonth ? GroupBy::month : GroupBy::day;
  // Items of one day or month are next to each other once sorted, so an item either joins the
  // last section or opens a new one.
  std::vector<KTDate0AggregatorItem::List> lists;
  for (const auto& item : items_) {
    if (!groupedItems_.empty()) {
      const Date0& open = groupedItems_.back()->date0;
      if (open.y == item->date0.y && open.m == item->date0.m && (byMonth || open.d == item->date0.d)) {
        lists.back().push_back(item);
        continue;
      }
    }
    groupedItems_.push_back(std::make_shared<KTDate0AggregatorItem>(item->date0, std::any(), item->date));
    lists.push_back({item});
  }
  for (std::size_t k = 0; k < groupedItems_.size(); ++k) groupedItems_[k]->object = std::move(lists[k]);
}

const KTDate0AggregatorItem::List& KTDate0Aggregator::sectionList(std::size_t section) const {
  const auto& record = groupedItems_.at(section);
  const auto* list = std::any_cast<KTDate0AggregatorItem::List>(&record->object);
  if (list == nullptr) throw std::out_of_range("KTDate0Aggregator: section record without items");
  return *list;
}

std::size_t KTDate0Aggregator::getGroupCount(std::size_t section) const {
  return sectionList(section).size();
}

KTDate0AggregatorItem::List KTDate0Aggregator::getList(std::size_t section) const {
  return sectionList(section);
}

std::any KTDate0Aggregator::getObject(std::size_t section, std::size_t index) const {
  return sectionList(section).at(index)->object;
}

std::string KTDate0Aggregator::getGroupTitle(std::size_t section) const {
  const Date0& day = groupedItems_.at(section)->date0;
  const DateFormatOptions options{.locale = locale, .timeZone = "UTC"};
  const Date midnight = detail::utcMidnight(day);
  if (groupedBy_ == GroupBy::day) return formatDate(midnight, dateFormat, options);
  return formatDate(midnight, "LLLL", options) + " " + std::to_string(day.y);
}

void KTDate0Aggregator::clear() {
  items_.clear();
  groupedItems_.clear();
  groupedBy_ = groupBy;
}

}  // namespace ktv
