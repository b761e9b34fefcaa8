// KTMassiveParallelTaskManager: runs one operation over a long list of items with at most
// `maxThreads` items at once, a time limit per item, abort and pause conditions, and an admission
// gate that starts new work only while the processor has at least 10% idle time and the machine
// is not thermally throttled (serious or critical, see platform/SystemLoad.hpp).
//
// - perform() (or performV2(), which starts through a fresh fire-and-forget queue) starts a tick
//   every 0.1 s on the manager's timer. A tick starts at most one item: when more than half of the
//   slots are free it starts one only if the oldest running item has used less than half of its
//   time limit; when 1..maxThreads/2 slots are free it starts one.
// - Items whose identifier was already taken from the list are dropped (each identifier runs once).
// - Each started item runs `idPerform` on a global queue; a waiter on the "com.yourapp.background"
//   concurrent queue waits at most `timeout` seconds (default 180) for it. In time: the item is
//   completed and `completionCallback` runs. Too late: `timeoutCallback` runs and the slot is
//   freed, but the item's work is NOT stopped; it keeps running in the background.
// - When the list is empty and nothing is performing, `finalCallback` runs once (on the timer's
//   queue) and the ticks stop. An `abortCondition` that turns true calls `abortCallback` once; no
//   new item starts, running items finish, and the ticks stop once none is performing (the final
//   callback is not called after an abort).
// - The manager keeps itself alive while it runs; callbacks run on worker threads and must not
//   block on the manager. Create it with create(); it runs once.
// The load and thermal samplers can be replaced (tests, or applications with their own policy).
#pragma once

#include "ktvantor/core/Identifiable.hpp"
#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/SystemLoad.hpp"
#include "ktvantor/tasks/KTCPU.hpp"
#include "ktvantor/tasks/KTTimer.hpp"
#include "ktvantor/tasks/Queue.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

namespace ktv {

template <Identifiable Item>
class KTMassiveParallelTaskManager : public std::enable_shared_from_this<KTMassiveParallelTaskManager<Item>> {
 public:
  using ID = IdentifierOf<Item>;

  struct Options {
    int maxThreads = 1;
    std::function<void(const Item&)> idPerform;
    std::function<void(const Item&)> completionCallback;
    std::function<bool()> abortCondition;
    std::function<void()> abortCallback;
    std::function<bool()> pauseCondition;
    std::function<void(const Item&)> timeoutCallback;
    std::function<void()> finalCallback;
    // Load and thermal state used by the admission gate; the machine's own when empty.
    std::function<std::optional<KTCPU::Load>()> loadSampler;
    std::function<system::ThermalState()> thermalSampler;
  };

  [[nodiscard]] static std::shared_ptr<KTMassiveParallelTaskManager> create(std::vector<Item> items,
                                                                            Options options) {
    return std::shared_ptr<KTMassiveParallelTaskManager>(
        new KTMassiveParallelTaskManager(std::move(items), std::move(options)));
  }

  KTMassiveParallelTaskManager(const KTMassiveParallelTaskManager&) = delete;
  KTMassiveParallelTaskManager& operator=(const KTMassiveParallelTaskManager&) = delete;

  // Starts the ticks (from the manager's concurrent queue). Calling it again does nothing.
  void perform() {
    auto self = this->shared_from_this();
    concurrentQueue_.async([self] { self->startTicks(); });
  }
  // As perform(), started through a fresh fire-and-forget queue.
  void performV2() {
    auto self = this->shared_from_this();
    Queue::execute(true, [self] { self->startTicks(); });
  }

  [[nodiscard]] int maxThreads() const { return maxThreads_.load(); }
  void setMaxThreads(int n) { maxThreads_.store(std::max(1, n)); }
  [[nodiscard]] double timeout() const { return timeout_.load(); }
  void setTimeout(double seconds) { timeout_.store(seconds); }

  // Read-only views of the progress (thread-safe copies).
  [[nodiscard]] int occupiedThreads() const { return occupiedThreads_.load(); }
  [[nodiscard]] std::size_t completedCount() const {
    std::lock_guard lock(locker_);
    return completedTasks_.size();
  }
  [[nodiscard]] std::size_t timeoutedCount() const {
    std::lock_guard lock(locker_);
    return timeoutedTasks_.size();
  }
  [[nodiscard]] bool finalCallbackCalled() const {
    std::lock_guard lock(locker_);
    return finalCallbackCalled_;
  }

 private:
  using Clock = std::chrono::system_clock;

  KTMassiveParallelTaskManager(std::vector<Item> items, Options options)
      : options_(std::move(options)),
        taskStarterList_(items.begin(), items.end()),
        maxThreads_(std::max(1, options_.maxThreads)),
        concurrentQueue_("com.yourapp.background", DispatchQueue::Kind::concurrent, QoS::utility) {}

  void startTicks() {
    {
      std::lock_guard lock(locker_);
      if (started_) return;
      started_ = true;
      keepAlive_ = this->shared_from_this();
    }
    std::weak_ptr<KTMassiveParallelTaskManager> weak = this->weak_from_this();
    timer_.loop("KTMassiveParallelTaskManager", 0.1, false, [weak] {
      if (auto self = weak.lock()) self->tick();
    });
  }

  void finish() {
    timer_.stop();
    std::lock_guard lock(locker_);
    keepAlive_.reset();  // the last reference may go when this tick returns
  }

  void tick() {
    {
      std::unique_lock lock(locker_);
      const bool abortedAndIdle = mustAbort_ && performingTasks_.empty();
      if (finalCallbackCalled_ || abortedAndIdle) {
        lock.unlock();
        finish();
        return;
      }
    }
    const int max = maxThreads_.load();
    const int free = max - occupiedThreads_.load();
    if (free > max / 2) {
      if (oldestRunningAge() < timeout_.load() * 0.5) tryStartOne();
    } else if (free >= 1) {
      tryStartOne();
    }
  }

  double oldestRunningAge() const {
    std::lock_guard lock(locker_);
    if (activeTasksStartTimes_.empty()) return 0;
    auto oldest = Clock::time_point::max();
    for (const auto& [id, start] : activeTasksStartTimes_) oldest = std::min(oldest, start);
    const double seconds = std::chrono::duration<double>(Clock::now() - oldest).count();
    return std::round(seconds * 1000.0) / 1000.0;
  }

  void tryStartOne() {
    if (occupiedThreads_.load() >= maxThreads_.load()) return;
    {
      std::unique_lock lock(locker_);
      if (mustAbort_) return;
    }
    if (options_.abortCondition && options_.abortCondition()) {
      bool first = false;
      {
        std::lock_guard lock(locker_);
        first = !mustAbort_;
        mustAbort_ = true;
      }
      if (first && options_.abortCallback) options_.abortCallback();
      return;
    }
    if (options_.pauseCondition && options_.pauseCondition()) return;

    const auto thermal = options_.thermalSampler ? options_.thermalSampler() : system::thermalState();
    const bool throttled =
        thermal >= system::ThermalState::serious || occupiedThreads_.load() >= maxThreads_.load();
    const auto load = options_.loadSampler ? options_.loadSampler() : cpu_.cpuLoad();
    if (!options_.loadSampler) (void)cpu_.threadCount();  // sampled, but not part of the decision
    const bool idleEnough = !load || load->idle >= 0.1;
    if (!idleEnough || throttled) return;

    std::optional<Item> item;
    bool allFinished = false;
    {
      std::lock_guard lock(locker_);
      if (!taskStarterList_.empty()) {
        item = std::move(taskStarterList_.front());
        taskStarterList_.pop_front();
        const ID id = identifierOf(*item);
        std::erase_if(taskStarterList_, [&](const Item& other) { return identifierOf(other) == id; });
      } else {
        allFinished = performingTasks_.empty();
      }
      if (!item && allFinished) {
        if (finalCallbackCalled_) return;
        finalCallbackCalled_ = true;
      }
    }
    if (item) {
      start(std::move(*item));
    } else if (allFinished && options_.finalCallback) {
      options_.finalCallback();
    }
  }

  void start(Item item) {
    occupiedThreads_.fetch_add(1);
    const ID id = identifierOf(item);
    {
      std::lock_guard lock(locker_);
      performingTasks_.insert(id);
      activeTasksStartTimes_[id] = Clock::now();
    }
    auto self = this->shared_from_this();
    concurrentQueue_.async([self, item = std::move(item), id] {
      DispatchGroup group;
      auto work = std::make_shared<Item>(item);
      DispatchQueue::global(QoS::utility).async(group, [self, work] {
        if (self->options_.idPerform) self->options_.idPerform(*work);
      });
      const bool inTime = group.wait(self->timeout_.load());
      self->occupiedThreads_.fetch_sub(1);
      bool report = false;
      {
        std::lock_guard lock(self->locker_);
        const bool reported = self->completedTasks_.count(id) > 0 || self->timeoutedTasks_.count(id) > 0;
        if (!reported) {
          report = true;
          self->performingTasks_.erase(id);
          self->activeTasksStartTimes_.erase(id);
          (inTime ? self->completedTasks_ : self->timeoutedTasks_).insert(id);
        }
      }
      if (!report) return;
      if (inTime) {
        if (self->options_.completionCallback) self->options_.completionCallback(item);
      } else if (self->options_.timeoutCallback) {
        self->options_.timeoutCallback(item);
      }
    });
  }

  const Options options_;
  mutable std::mutex locker_;  // guards the lists and sets below (the "KTMassiveParallelTaskManager" locker)
  std::deque<Item> taskStarterList_;
  std::unordered_set<ID> performingTasks_, completedTasks_, timeoutedTasks_;
  std::map<ID, Clock::time_point> activeTasksStartTimes_;
  bool mustAbort_ = false;
  bool finalCallbackCalled_ = false;
  bool started_ = false;
  std::shared_ptr<KTMassiveParallelTaskManager> keepAlive_;

  std::atomic<int> maxThreads_;
  std::atomic<int> occupiedThreads_{0};
  std::atomic<double> timeout_{180.0};
  KTCPU cpu_;  // touched only by ticks, which the timer runs one at a time
  KTTimer timer_;
  DispatchQueue concurrentQueue_;
};

}  // namespace ktv
