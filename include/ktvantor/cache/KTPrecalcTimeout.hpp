// KTPrecalcTimeout: values that expire a fixed time after their computation; KTDeferredCalc:
// values computed in the background while the caller goes on with a stand-in.
#pragma once

#include "ktvantor/cache/detail/CacheSupport.hpp"
#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/tasks/Queue.hpp"

#include <any>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ktv {

// One remembered value of a KTPrecalcTimeout (immutable once made).
struct KTPrecalcTimeoutUnit {
  std::string id;
  std::optional<std::any> value;
  std::int64_t timestamp = 0;  // milliseconds since 1970 when the computation started
};

// String-keyed values that stay valid for `delay` seconds after their computation started
// (delayMS = delay x 1000, truncated). A request is served when a unit of that id exists and
// timestamp + delayMS >= now (milliseconds since 1970, rounded); otherwise, holding the
// recomputation lock, every unit of that id is dropped, the closure runs and its result is kept
// with timestamp = the request's now. No bound: one unit per id stays until forceTimeout.
// Threading: any thread. The unit list has its own short mutex, so lookups never wait for a
// computation; computations (of any id) run one at a time. A closure must not call back into
// the same object. An exception thrown by the closure reaches the caller; the id's old units are
// gone by then. The queue name is kept for callers that pass one and is not used.
class KTPrecalcTimeout {
 public:
  KTPrecalcTimeout(const std::optional<std::string>& queueName, double delay);
  KTPrecalcTimeout(const KTPrecalcTimeout&) = delete;
  KTPrecalcTimeout& operator=(const KTPrecalcTimeout&) = delete;

  // The first unit of this id (valid or not), or null.
  [[nodiscard]] std::shared_ptr<const KTPrecalcTimeoutUnit> getUnit(const std::string& id) const;
  std::optional<std::any> getValueOrCalc(const std::optional<std::string>& id,
                                         const std::function<std::optional<std::any>()>& closure);
  // Drops every unit of that id, so the next request computes again.
  void forceTimeout(const std::string& forId);

  [[nodiscard]] std::int64_t delayMS() const { return delayMS_; }

 private:
  const std::int64_t delayMS_;
  mutable std::mutex unitsMutex_;
  std::vector<std::shared_ptr<const KTPrecalcTimeoutUnit>> units_;  // guarded by unitsMutex_
  std::mutex lock_;                                                 // held while recomputing
};

// Answers at once with a cached result or a stand-in, computing the real result in the
// background.
//
// perform(id, temporaryValue, calcClosure, callback): when a cached result of this id is still
// fresh and of the caller's type, prints "F: " followed by its description and returns it.
// Otherwise starts calcClosure on a fresh background queue and returns temporaryValue at once;
// when the computation ends its result is cached (time stamp = then) and callback(id, result) is
// called on that background thread. Each such call starts a computation of its own (concurrent
// requests are not joined).
// A cached result is fresh while its time stamp + cacheTimeout (both milliseconds since 1970) is
// later than now; getCachedResult removes a stale one. The private queue
// ("works.tarvo.ktdeferredcalc.<id>", background) is created and kept; computations run elsewhere.
// Threading: any thread; the result list is guarded by a mutex. A computation keeps the cached
// results alive until it ends, also when the object is gone. An exception thrown by calcClosure
// is printed and nothing is cached or called back.
class KTDeferredCalc {
 public:
  struct CachedResult {
    std::string id;
    double timeStamp = 0;  // milliseconds since 1970
    std::any result;
  };

  KTDeferredCalc(std::string id, double cacheTimeout);
  KTDeferredCalc(const KTDeferredCalc&) = delete;
  KTDeferredCalc& operator=(const KTDeferredCalc&) = delete;

  // The first cached result of this id while fresh; a stale one is removed and nothing returned.
  [[nodiscard]] std::optional<std::any> getCachedResult(const std::string& withId);

  template <class T, class Calc, class Callback>
  T perform(const std::string& id, T temporaryValue, Calc calcClosure, Callback callback) {
    if (auto cached = getCachedResult(id)) {
      if (const T* result = std::any_cast<T>(&*cached)) {
        print("F: " + detail::describe(*result));
        return *result;
      }
    }
    Queue::execute(false, [results = results_, id, calc = std::function<T()>(std::move(calcClosure)),
                           done = std::function<void(const std::string&, const T&)>(std::move(callback))] {
      std::optional<T> result;
      try {
        result.emplace(calc());
      } catch (const std::exception& e) {
        print("KTDeferredCalc.perform (" + id + ") calculation threw: " + e.what());
        return;
      } catch (...) {
        print("KTDeferredCalc.perform (" + id + ") calculation threw an unknown exception");
        return;
      }
      results->append(CachedResult{id, nowMilliseconds(), std::any(*result)});
      if (done) done(id, *result);
    });
    return temporaryValue;
  }

  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] double cacheTimeout() const { return cacheTimeout_; }

 private:
  struct Results {
    void append(CachedResult result) {
      std::lock_guard lock(mutex);
      list.push_back(std::move(result));
    }
    std::mutex mutex;
    std::vector<CachedResult> list;  // guarded by mutex
  };

  static double nowMilliseconds();

  const std::string id_;
  const double cacheTimeout_;
  DispatchQueue queue_;
  std::shared_ptr<Results> results_;
};

}  // namespace ktv
