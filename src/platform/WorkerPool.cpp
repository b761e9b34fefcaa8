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
// How long an out-of-work worker spins before it sleeps.
constexpr auto kSpinTime = std::chrono::microseconds(50);

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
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
  queued_.fetch_add(1, std::memory_order_relaxed);
  wakeOrSpawnLocked();
}

void WorkerPool::wakeOrSpawnLocked() {
  if (spinning_) return;  // the spinning worker takes it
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
      queued_.fetch_sub(1, std::memory_order_relaxed);
      ++progress_;
      return true;
    }
  }
  return false;
}

void WorkerPool::workerLoop() {
  t_poolThread = true;
  std::unique_lock lock(mutex_);
  bool spunSinceWork = false;
  for (;;) {
    PoolJob job;
    if (popLocked(job)) {
      spunSinceWork = false;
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
    if (!spunSinceWork && !spinning_) {
      spunSinceWork = true;
      spinning_ = true;
      lock.unlock();
      const bool found = spinForWork();
      lock.lock();
      spinning_ = false;
      // Submissions made while this worker spun woke nobody: share what is left.
      if (found && queued_.load(std::memory_order_relaxed) > 1) wakeOrSpawnLocked();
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

bool WorkerPool::spinForWork() {
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (queued_.load(std::memory_order_relaxed) > 0) return true;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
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
  return {workers_, idle_, blocked_, queued_.load(std::memory_order_relaxed)};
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
