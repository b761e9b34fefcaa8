// KTPressurePrecalc<Key, Value>: computes only the newest of a burst of requests, and remembers
// recent results.
#pragma once

#include "ktvantor/core/detail/FreshQueue.hpp"
#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/platform/Types.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ktv {

// Newest request wins. perform(id, calc) supersedes every earlier request that has not started:
//
// 1. A pending computation is cancelled.
// 2. When a remembered result of this id was completed no more than `ttl` whole seconds ago
//    (truncated), it is delivered through resultCallback at once, on the caller's thread, and
//    nothing is computed; a remembered result that is too old is forgotten.
// 3. Otherwise calc(id) is scheduled to run `delay` seconds later on the store's private serial
//    queue ("works.tarvo.ktpressureprecalc.<n>"). When it runs it proceeds only if no newer
//    perform came meanwhile; its result is remembered (replacing earlier results of the id; the
//    oldest result is dropped beyond `cacheSize`) and delivered through resultCallback on that
//    queue.
// A superseded request is never computed once a newer one has been made before its work started.
// Computations never overlap (one serial queue).
//
// Status texts, through statusNotificationCallback on the thread of the step: "scheduled" (a
// computation was scheduled), "cached" (a remembered result was delivered), "computing" and
// "done" (around a computation), "failed" (calc threw; nothing is remembered or delivered, and the
// exception is printed).
// Threading: any thread; state is guarded by one mutex, never held while calc or a callback runs,
// so callbacks may call back into the store. Work scheduled by a store holds it weakly and does
// nothing once the store is gone.
template <class Key, class Value>
class KTPressurePrecalc {
 public:
  using Calc = std::function<Value(const Key&)>;
  using ResultCallback = std::function<void(const Value&)>;
  using StatusCallback = std::function<void(const std::string&)>;

  struct MetaTask {
    Key id;
    Calc task;
    std::int64_t creationIndex = 0;
    std::optional<Date> completionTime;
    std::optional<Value> result;
  };

  KTPressurePrecalc(int cacheSize, int ttl, double delay, StatusCallback statusNotificationCallback = {},
                    ResultCallback resultCallback = {})
      : state_(std::make_shared<State>(cacheSize, ttl, delay, std::move(statusNotificationCallback),
                                       std::move(resultCallback))) {}
  KTPressurePrecalc(const KTPressurePrecalc&) = delete;
  KTPressurePrecalc& operator=(const KTPressurePrecalc&) = delete;

  void perform(const Key& id, Calc calc) { State::perform(state_, id, std::move(calc)); }

  void clearCache() {
    std::lock_guard lock(state_->mutex);
    state_->cache.clear();
  }

  [[nodiscard]] ResultCallback resultCallback() const {
    std::lock_guard lock(state_->mutex);
    return state_->resultCallback;
  }
  void setResultCallback(ResultCallback callback) {
    std::lock_guard lock(state_->mutex);
    state_->resultCallback = std::move(callback);
  }

  [[nodiscard]] int cacheSize() const { return state_->cacheSize; }
  [[nodiscard]] int ttl() const { return state_->ttl; }
  [[nodiscard]] double delay() const { return state_->delay; }

 private:
  struct State {
    State(int size, int ttlSeconds, double delaySeconds, StatusCallback status, ResultCallback result)
        : cacheSize(size),
          ttl(ttlSeconds),
          delay(delaySeconds),
          statusNotificationCallback(std::move(status)),
          resultCallback(std::move(result)),
          queue("works.tarvo.ktpressureprecalc." + std::to_string(detail::nextProcessUniqueNumber())) {}

    void status(const char* text) const {
      if (statusNotificationCallback) statusNotificationCallback(text);
    }

    static void perform(const std::shared_ptr<State>& self, const Key& id, Calc calc) {
      std::optional<Value> cached;
      ResultCallback deliver;
      std::optional<DispatchWorkItem> item;
      {
        std::lock_guard lock(self->mutex);
        const std::int64_t index = ++self->lastCreationIndex;
        if (self->currentExecutingTask) {
          self->currentExecutingTask->cancel();
          self->currentExecutingTask.reset();
        }
        auto it = std::find_if(self->cache.begin(), self->cache.end(),
                               [&](const MetaTask& t) { return t.id == id; });
        if (it != self->cache.end() && it->completionTime && it->result) {
          const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                                            *it->completionTime)
                               .count();
          if (age <= self->ttl) {
            self->nextTask.reset();
            cached = it->result;
            deliver = self->resultCallback;
          } else {
            std::erase_if(self->cache, [&](const MetaTask& t) { return t.id == id; });
          }
        }
        if (!cached) {
          self->nextTask = MetaTask{id, std::move(calc), index, std::nullopt, std::nullopt};
          std::weak_ptr<State> weak = self;
          item.emplace([weak] {
            if (auto state = weak.lock()) state->run();
          });
          self->currentExecutingTask = item;
        }
      }
      if (cached) {
        self->status("cached");
        if (deliver) deliver(*cached);
        return;
      }
      self->queue.asyncAfter(self->delay, *item);
      self->status("scheduled");
    }

    // Runs on the private queue.
    void run() {
      std::optional<MetaTask> next;
      {
        std::lock_guard lock(mutex);
        if (!nextTask || nextTask->creationIndex != lastCreationIndex) return;
        next = std::move(nextTask);
        nextTask.reset();
        currentExecutingTask.reset();
      }
      MetaTask& task = *next;
      status("computing");
      try {
        task.result.emplace(task.task(task.id));
      } catch (const std::exception& e) {
        print(std::string("KTPressurePrecalc.perform (calc threw: ") + e.what() + ")");
      } catch (...) {
        print("KTPressurePrecalc.perform (calc threw an unknown exception)");
      }
      if (!task.result) {
        status("failed");
        return;
      }
      task.completionTime = std::chrono::system_clock::now();
      const Value result = *task.result;
      ResultCallback deliver;
      {
        std::lock_guard lock(mutex);
        std::erase_if(cache, [&](const MetaTask& t) { return t.id == task.id; });
        cache.push_back(std::move(task));
        if (cache.size() > static_cast<std::size_t>(std::max(cacheSize, 0))) cache.pop_front();
        deliver = resultCallback;
      }
      if (deliver) deliver(result);
      status("done");
    }

    const int cacheSize;
    const int ttl;
    const double delay;
    const StatusCallback statusNotificationCallback;
    mutable std::mutex mutex;
    ResultCallback resultCallback;                         // guarded by mutex
    std::deque<MetaTask> cache;                            // guarded by mutex; oldest first
    std::optional<MetaTask> nextTask;                      // guarded by mutex
    std::int64_t lastCreationIndex = 0;                    // guarded by mutex
    std::optional<DispatchWorkItem> currentExecutingTask;  // guarded by mutex
    DispatchQueue queue;
  };

  std::shared_ptr<State> state_;
};

}  // namespace ktv
