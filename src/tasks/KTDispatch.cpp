#include "ktvantor/tasks/KTDispatch.hpp"

#include "ktvantor/core/detail/Guarded.hpp"
#include "ktvantor/tasks/Queue.hpp"

#include <algorithm>

namespace ktv {
namespace {
constexpr double kCoalesceSeconds = 0.1;
}

KTDispatch& KTDispatch::global() {
  // Never destroyed: deliveries may still be scheduled while the process exits.
  static auto* instance = new KTDispatch();
  return *instance;
}

void KTDispatch::observe(const std::string& key, const std::string& myId, std::function<void()> callback) {
  global().addObserver(key, myId, std::move(callback));
}

void KTDispatch::remove(const std::string& key, const std::string& myId) {
  global().removeObserver(key, myId);
}

void KTDispatch::notify(const std::string& key) {
  auto& hub = global();
  bool schedule = false;
  {
    std::lock_guard guard(hub.lock_);
    schedule = hub.pendingKeys_.insert(key).second;
  }
  // Only the first notify of a burst needs a delivery: later ones find the key pending and fold
  // into it (a delivery that finds the key taken already does nothing anyway).
  if (schedule) Queue::execute(kCoalesceSeconds, true, [key] { global().deliver(key); });
}

void KTDispatch::addObserver(const std::string& key, const std::string& observerId,
                             std::function<void()> callback) {
  std::lock_guard guard(lock_);
  observerList_.push_back({observerId, key, std::move(callback)});
}

void KTDispatch::removeObserver(const std::string& key, const std::string& observerId) {
  std::lock_guard guard(lock_);
  std::erase_if(observerList_, [&](const auto& o) { return o.key == key && o.observerId == observerId; });
}

std::vector<KTDispatch::KTDispatchObserver> KTDispatch::observers(const std::string& key) const {
  std::lock_guard guard(lock_);
  std::vector<KTDispatchObserver> result;
  std::copy_if(observerList_.begin(), observerList_.end(), std::back_inserter(result),
               [&](const auto& o) { return o.key == key; });
  return result;
}

void KTDispatch::deliver(const std::string& key) {
  std::vector<KTDispatchObserver> targets;
  {
    std::lock_guard guard(lock_);
    if (pendingKeys_.erase(key) == 0) return;
    std::copy_if(observerList_.begin(), observerList_.end(), std::back_inserter(targets),
                 [&](const auto& o) { return o.key == key; });
  }
  for (const auto& observer : targets)
    detail::invokeGuarded("KTDispatch observer " + observer.observerId, observer.callback);
}

}  // namespace ktv
