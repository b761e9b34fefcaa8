#include "platform/WorkerPool.hpp"

#include "platform/QueueImpl.hpp"

#include <chrono>
#include <thread>

namespace ktv::detail {
namespace {
thread_local bool t_poolThread = false;
thread_local int t_blockingDepth = 0;

int bandOf(QoS qos) {
  switch (qos) {
    case QoS::userInteractive:
    case QoS::userInitiated:
      return 0;
    case QoS::standard:
    case QoS::unspecified:
      return 1;
    case QoS::utility:
    case QoS::background:
      return 2;
  }
  return 1;
}

constexpr auto kIdleRetirement = std::chrono::seconds(5);
constexpr auto kWatchdogTick = std::chrono::milliseconds(250);
constexpr int kStallTicks = 4;  // about a second without progress
}  // namespace

WorkerPool& WorkerPool::instance() {
  // Never destroyed: detached workers may still be waiting when the process exits.
  static WorkerPool* pool = new WorkerPool;
  return *pool;
}

WorkerPool::WorkerPool() {
  const unsigned cores = std::thread::hardware_concurrency();
  target_ = cores == 0 ? 2 : static_cast<int>(cores);
  std::thread([this] { watchdogLoop(); }).detach();
}

bool WorkerPool::onPoolThread() {
  return t_poolThread;
}

void WorkerPool::submit(PoolJob job, QoS qos) {
  std::lock_guard lock(mutex_);
  bands_[bandOf(qos)].push_back(std::move(job));
  ++queued_;
  wakeOrSpawnLocked();
}

void WorkerPool::wakeOrSpawnLocked() {
  if (idle_ > pendingWakes_) {
    ++pendingWakes_;
    workAvailable_.notify_one();
    return;
  }
  const int running = workers_ - idle_ - blocked_;
  if (running + pendingWakes_ < target_ && workers_ < kMaxWorkers) spawnLocked();
}

void WorkerPool::spawnLocked() {
  ++workers_;
  std::thread([this] { workerLoop(); }).detach();
}

bool WorkerPool::popLocked(PoolJob& job) {
  for (auto& band : bands_) {
    if (!band.empty()) {
      job = std::move(band.front());
      band.pop_front();
      --queued_;
      ++progress_;
      return true;
    }
  }
  return false;
}

void WorkerPool::workerLoop() {
  t_poolThread = true;
  std::unique_lock lock(mutex_);
  for (;;) {
    PoolJob job;
    if (popLocked(job)) {
      lock.unlock();
      {
        // The job (and whatever its block captured) is destroyed here, before the pool's lock is
        // taken again: a destructor may itself submit work.
        PoolJob running = std::move(job);
        running.queue->runPoolJob(std::move(running));
      }
      lock.lock();
      continue;
    }
    ++idle_;
    const bool woke = workAvailable_.wait_for(lock, kIdleRetirement) == std::cv_status::no_timeout;
    --idle_;
    if (pendingWakes_ > 0) --pendingWakes_;
    if (!woke && queued_ == 0) {
      --workers_;
      return;
    }
  }
}

void WorkerPool::watchdogLoop() {
  unsigned long long lastProgress = 0;
  int stalledTicks = 0;
  for (;;) {
    std::this_thread::sleep_for(kWatchdogTick);
    std::lock_guard lock(mutex_);
    if (queued_ == 0 || progress_ != lastProgress) {
      lastProgress = progress_;
      stalledTicks = 0;
      continue;
    }
    // Work is queued and nobody took any for a while: every worker is busy or blocked in a wait
    // the pool was not told about. Add one.
    if (++stalledTicks >= kStallTicks && workers_ < kMaxWorkers && idle_ <= pendingWakes_) {
      spawnLocked();
      stalledTicks = 0;
    }
  }
}

void WorkerPool::enterBlocking() {
  std::lock_guard lock(mutex_);
  ++blocked_;
  if (queued_ > 0) {
    if (idle_ > pendingWakes_) {
      ++pendingWakes_;
      workAvailable_.notify_one();
    } else if (workers_ < kMaxWorkers) {
      spawnLocked();
    }
  }
}

void WorkerPool::leaveBlocking() {
  std::lock_guard lock(mutex_);
  --blocked_;
}

WorkerPoolStats WorkerPool::stats() {
  std::lock_guard lock(mutex_);
  return {workers_, idle_, blocked_, queued_};
}

}  // namespace ktv::detail

namespace ktv {

ScopedBlockingWait::ScopedBlockingWait() : counted_(detail::t_poolThread && detail::t_blockingDepth == 0) {
  ++detail::t_blockingDepth;
  if (counted_) detail::WorkerPool::instance().enterBlocking();
}

ScopedBlockingWait::~ScopedBlockingWait() {
  --detail::t_blockingDepth;
  if (counted_) detail::WorkerPool::instance().leaveBlocking();
}

WorkerPoolStats workerPoolStats() {
  return detail::WorkerPool::instance().stats();
}

}  // namespace ktv
