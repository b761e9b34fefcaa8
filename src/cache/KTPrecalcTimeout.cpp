/*
 * Provides two time-limited caches. KTPrecalcTimeout keeps shared, immutable units, each stamped
 * in milliseconds since 1970 when created. It returns a unit's value while the unit is within the
 * delay; otherwise it recomputes under a separate lock and replaces the old unit. KTDeferredCalc's
 * lookup returns a result still within its timeout and erases one that has expired.
 */
#include "ktvantor/cache/KTPrecalcTimeout.hpp"

#include <algorithm>
#include <chrono>

namespace ktv {

namespace {
std::int64_t nowMs() {
  return detail::millisecondsSince1970(std::chrono::system_clock::now());
}
}  // namespace

// The delay in seconds is truncated to whole milliseconds: 1.5 gives 1500, 0.0004 gives 0.
KTPrecalcTimeout::KTPrecalcTimeout(const std::optional<std::string>& queueName, double delay)
    : delayMS_(static_cast<std::int64_t>(delay * 1000.0)) {
  (void)queueName;
}

std::shared_ptr<const KTPrecalcTimeoutUnit> KTPrecalcTimeout::getUnit(const std::string& id) const {
  std::lock_guard lock(unitsMutex_);
  auto it = std::find_if(units_.begin(), units_.end(), [&](const auto& unit) { return unit->id == id; });
  return it == units_.end() ? nullptr : *it;
}

std::optional<std::any> KTPrecalcTimeout::getValueOrCalc(
    const std::optional<std::string>& id, const std::function<std::optional<std::any>()>& closure) {
  if (!id) return closure();
  const std::int64_t now = nowMs();
  // Fresh while timestamp + delay >= now: with a delay of 1500 and a stamp of 10000, the unit is
  // served up to and including now = 11500.
  if (auto unit = getUnit(*id); unit && unit->timestamp + delayMS_ >= now) return unit->value;

  // lock_ serializes recomputation; the fast path above takes only unitsMutex_, so a running
  // closure does not block hits.
  std::lock_guard recomputing(lock_);
  // The old unit for the id is erased before the new one is pushed, so insertions through this
  // path keep one unit per id.
  forceTimeout(*id);
  // The stamp is the time before the closure ran, so the closure's running time counts toward the
  // unit's age.
  auto unit = std::make_shared<KTPrecalcTimeoutUnit>(KTPrecalcTimeoutUnit{*id, closure(), now});
  std::lock_guard lock(unitsMutex_);
  units_.push_back(unit);
  return unit->value;
}

void KTPrecalcTimeout::forceTimeout(const std::string& forId) {
  std::lock_guard lock(unitsMutex_);
  std::erase_if(units_, [&](const auto& unit) { return unit->id == forId; });
}

KTDeferredCalc::KTDeferredCalc(std::string id, double cacheTimeout)
    : id_(std::move(id)),
      cacheTimeout_(cacheTimeout),
      queue_("works.tarvo.ktdeferredcalc." + id_, DispatchQueue::Kind::serial, QoS::background),
      results_(std::make_shared<Results>()) {}

double KTDeferredCalc::nowMilliseconds() {
  return static_cast<double>(nowMs());
}

std::optional<std::any> KTDeferredCalc::getCachedResult(const std::string& withId) {
  const double now = nowMilliseconds();
  std::lock_guard lock(results_->mutex);
  auto& list = results_->list;
  auto it = std::find_if(list.begin(), list.end(), [&](const CachedResult& r) { return r.id == withId; });
  if (it == list.end()) return std::nullopt;
  // Strict comparison: with a timeout of 1000 and a stamp of 5000, the result is served through
  // now = 5999 and dropped at 6000.
  if (it->timeStamp + cacheTimeout_ > now) return it->result;
  list.erase(it);
  return std::nullopt;
}

}  // namespace ktv
