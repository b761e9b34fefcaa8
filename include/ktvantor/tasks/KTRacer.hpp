// KTRacer<Input, Output>: computations with an input and a result, for requests that replace one
// another quickly (a search field that changes at every keystroke).
//
// perform(input, ...):
// - A request for the input that is already waiting is ignored.
// - Otherwise it clears a previous abort(), calls statusUpdate("") and displayCallback(input).
// - A cached result (the racer's KTUniversalPrecalc, bounded by cacheSize and ttlInSeconds) is
//   answered at once on the caller's thread: displayCallback(absent), then completionCallback
//   with the result and the seconds since the request (rounded to milliseconds). Any waiting
//   request is dropped.
// - Otherwise the request waits `timeBeforeActivation` seconds; if no newer request came in that
//   time, it is computed on a background queue (task(input, statusUpdate)) and its result cached.
//   A request that becomes due while another computation runs starts when that one ends.
// - The newest request wins: a result is delivered only when no newer request was made since its
//   own, so a stale result never reaches completionCallback after a newer request. Results are
//   cached all the same.
// - abort() suppresses the completion of every request made before it.
// Callbacks run on the caller's thread (cached answers) or on a background thread, never under the
// racer's lock, so they may call perform() again. Thread-safe; the racer may be dropped at any
// time (pending requests then do nothing).
#pragma once

#include "ktvantor/cache/KTUniversalPrecalc.hpp"
#include "ktvantor/core/detail/FreshQueue.hpp"
#include "ktvantor/core/detail/Guarded.hpp"
#include "ktvantor/platform/Print.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ktv {

template <class Input, class Output, class Hash = std::hash<Input>>
class KTRacer {
 public:
  using StatusUpdate = std::function<void(const std::string&)>;
  using DisplayCallback = std::function<void(const std::optional<Input>&)>;
  using Task = std::function<Output(const Input&, const StatusUpdate&)>;
  using CompletionCallback = std::function<void(const Output&, double elapsedSeconds)>;

  KTRacer(double timeBeforeActivation, int cacheSize, std::optional<int> ttlInSeconds = std::nullopt)
      : state_(std::make_shared<State>(timeBeforeActivation, cacheSize, ttlInSeconds)) {}
  KTRacer(const KTRacer&) = delete;
  KTRacer& operator=(const KTRacer&) = delete;

  void perform(Input input, DisplayCallback displayCallback, Task task, StatusUpdate statusUpdate,
               CompletionCallback completionCallback) {
    State::perform(state_,
                   NextTask{std::move(input), Clock::now(), std::move(displayCallback), std::move(task),
                            std::move(statusUpdate), std::move(completionCallback), 0});
  }

  void abort() {
    std::lock_guard lock(state_->lock);  // "KTRacer.abort"
    state_->abort = true;
  }

  [[nodiscard]] double timeBeforeActivation() const {
    std::lock_guard lock(state_->lock);
    return state_->timeBeforeActivation;
  }
  void setTimeBeforeActivation(double seconds) {
    std::lock_guard lock(state_->lock);
    state_->timeBeforeActivation = seconds;
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct NextTask {
    Input input;
    Clock::time_point requestTime;
    DisplayCallback displayCallback;
    Task task;
    StatusUpdate statusUpdate;
    CompletionCallback completionCallback;
    unsigned long long generation;
  };

  static double secondsSince(Clock::time_point start) {
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return std::round(s * 1000.0) / 1000.0;
  }

  struct State : std::enable_shared_from_this<State> {
    State(double activation, int cacheSize, std::optional<int> ttl)
        : timeBeforeActivation(activation), precalc(cacheSize, ttl) {}

    std::mutex lock;  // the "KTRacer" locker
    double timeBeforeActivation;
    KTUniversalPrecalc<Input, Output, Hash> precalc;
    std::optional<NextTask> nextTask;
    unsigned long long generation = 0;  // bumped by every request: identifies the newest
    bool performing = false;
    bool dueWhilePerforming = false;  // the waiting request's time came during a computation
    bool abort = false;

    static void perform(const std::shared_ptr<State>& self, NextTask request) {
      {
        std::lock_guard guard(self->lock);
        if (self->nextTask && self->nextTask->input == request.input) return;  // duplicate
        self->abort = false;
        request.generation = ++self->generation;
      }
      if (request.statusUpdate)
        detail::invokeGuarded("KTRacer statusUpdate", request.statusUpdate, std::string());
      if (request.displayCallback) {
        detail::invokeGuarded("KTRacer displayCallback", request.displayCallback,
                              std::optional<Input>(request.input));
      }

      if (auto cached = self->precalc.getUnit(request.input)) {
        bool deliver = false;
        {
          std::lock_guard guard(self->lock);
          const bool newest = request.generation == self->generation;
          if (newest) {
            self->nextTask.reset();
            self->dueWhilePerforming = false;
          }
          deliver = !self->abort && newest;
        }
        if (request.displayCallback) {
          detail::invokeGuarded("KTRacer displayCallback", request.displayCallback, std::optional<Input>());
        }
        if (deliver && request.completionCallback) {
          detail::invokeGuarded("KTRacer completionCallback", request.completionCallback, *cached,
                                secondsSince(request.requestTime));
        }
        return;
      }

      double wait = 0;
      const auto generation = request.generation;
      {
        std::lock_guard guard(self->lock);
        if (generation != self->generation) return;  // a newer request already replaced it
        self->nextTask = std::move(request);
        self->dueWhilePerforming = false;
        wait = self->timeBeforeActivation;
      }
      detail::executeOnFreshQueueAfter(wait, true, [weak = self->weak_from_this(), generation] {
        if (auto self = weak.lock()) self->activate(generation);
      });
    }

    // The start check of the request with this generation.
    void activate(unsigned long long expected) {
      std::optional<NextTask> task;
      {
        std::lock_guard guard(lock);
        if (!nextTask || nextTask->generation != expected) return;  // replaced meanwhile
        if (performing) {
          dueWhilePerforming = true;  // starts when the running computation ends
          return;
        }
        performing = true;
        task = std::move(nextTask);
        nextTask.reset();
      }
      compute(std::move(*task));
    }

    void compute(NextTask task) {
      detail::executeOnFreshQueue(true, [weak = this->weak_from_this(), task = std::move(task)] {
        auto self = weak.lock();
        if (!self) return;
        std::optional<Output> result;
        try {  // "KTRacer.internalPerform"
          result = task.task(task.input,
                             task.statusUpdate ? task.statusUpdate : StatusUpdate([](const std::string&) {}));
        } catch (const std::exception& e) {
          print(std::string("KTRacer.internalPerform (") + e.what() + ")");
        } catch (...) {  // whatever was thrown, the computation ends and later requests go on
          print("KTRacer.internalPerform (an unknown exception)");
        }
        if (result) self->precalc.addValue(task.input, *result);
        bool deliver = false;
        std::optional<NextTask> next;
        {
          std::lock_guard guard(self->lock);
          self->performing = false;
          deliver = result && !self->abort && task.generation == self->generation;
          if (self->dueWhilePerforming && self->nextTask) {
            self->dueWhilePerforming = false;
            self->performing = true;
            next = std::move(self->nextTask);
            self->nextTask.reset();
          }
        }
        if (deliver && task.completionCallback) {
          detail::invokeGuarded("KTRacer completionCallback", task.completionCallback, *result,
                                secondsSince(task.requestTime));
        }
        if (next) self->compute(std::move(*next));
      });
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace ktv
