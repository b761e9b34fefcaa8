#include "platform/WorkerPool.hpp"

#include "platform/QueueImpl.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ktv::detail {

// What the pool and its monitor know of one worker thread (guarded by the pool's mutex).
struct PoolWorker {
  pid_t tid = 0;
  clockid_t cpuClock{};
  bool hasCpuClock = false;
  unsigned long long job = 0;  // jobs this worker has started; changes when it takes the next
  bool busy = false;           // running a job
  bool blocked = false;        // inside a ScopedBlockingWait
  bool stalled = false;        // found stalled by the monitor (counted in stalled_)
};

// The monitor's last look at a busy worker.
struct PoolSample {
  std::shared_ptr<PoolWorker> worker;
  unsigned long long job = 0;
  SteadyClock::time_point at;
  std::chrono::nanoseconds cpu{0};
};

namespace {
thread_local bool t_poolThread = false;
thread_local int t_blockingDepth = 0;
thread_local PoolWorker* t_worker = nullptr;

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
// The monitor looks every tick; a worker is stalled when over a whole window on the same job it
// used under a quarter of the time on a processor and is not runnable now.
constexpr auto kMonitorTick = std::chrono::milliseconds(5);
constexpr auto kStallWindow = std::chrono::milliseconds(10);
// Queued work that nobody takes for this long gets one more worker even when every worker is
// busy computing (long blocks that never wait).
constexpr auto kNoProgressLimit = std::chrono::seconds(1);

std::optional<std::chrono::nanoseconds> cpuTime(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return std::nullopt;
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// True when the thread is running or waiting for a processor (state R in /proc).
bool isRunnable(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // unknown: do not count it as stalled
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return true;
  buffer[n] = '\0';
  // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
  const char* close = std::strrchr(buffer, ')');
  return close == nullptr || close[1] == '\0' || close[2] == 'R';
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
  std::thread([this] { monitorLoop(); }).detach();
}

bool WorkerPool::onPoolThread() {
  return t_poolThread;
}

void WorkerPool::submit(PoolJob job, QoS qos) {
  std::lock_guard lock(mutex_);
  ordinary_[bandOf(qos)].push_back(std::move(job));
  ++queuedOrdinary_;
  fillWidthLocked();
  wakeMonitorLocked();
}

void WorkerPool::submitOvercommit(PoolJob job, QoS qos) {
  std::lock_guard lock(mutex_);
  if (idle_ <= pendingWakes_ && workers_ < kMaxWorkers) {
    spawnLocked(std::move(job));  // nobody free: this work gets a thread of its own
    return;
  }
  overcommit_[bandOf(qos)].push_back(std::move(job));
  ++queuedOvercommit_;
  if (idle_ > pendingWakes_) {
    ++pendingWakes_;
    workAvailable_.notify_one();
  }
}

void WorkerPool::fillWidthLocked() {
  std::size_t waiting = queuedOrdinary_;
  while (waiting > 0 && runningLocked() + pendingWakes_ < target_) {
    if (idle_ > pendingWakes_) {
      ++pendingWakes_;
      workAvailable_.notify_one();
    } else if (workers_ < kMaxWorkers) {
      spawnLocked({});
    } else {
      return;
    }
    --waiting;
  }
}

void WorkerPool::spawnLocked(PoolJob first) {
  ++workers_;
  auto worker = std::make_shared<PoolWorker>();
  all_.push_back(worker);
  std::thread([this, worker, first = std::move(first)]() mutable {
    workerLoop(worker, std::move(first));
  }).detach();
}

bool WorkerPool::popLocked(PoolJob& job) {
  // Ordinary work only while the width allows (this worker counts as running).
  const bool ordinaryAllowed = runningLocked() <= target_;
  for (int band = 0; band < kBands; ++band) {
    auto* from = !overcommit_[band].empty()                    ? &overcommit_[band]
                 : ordinaryAllowed && !ordinary_[band].empty() ? &ordinary_[band]
                                                               : nullptr;
    if (from == nullptr) continue;
    job = std::move(from->front());
    from->pop_front();
    --(from == &overcommit_[band] ? queuedOvercommit_ : queuedOrdinary_);
    return true;
  }
  return false;
}

void WorkerPool::setStalledLocked(PoolWorker& worker, bool stalled) {
  if (worker.stalled == stalled) return;
  worker.stalled = stalled;
  stalled_ += stalled ? 1 : -1;
}

void WorkerPool::workerLoop(const std::shared_ptr<PoolWorker>& self, PoolJob first) {
  t_poolThread = true;
  t_worker = self.get();
  std::unique_lock lock(mutex_);
  self->tid = static_cast<pid_t>(::syscall(SYS_gettid));
  self->hasCpuClock = ::pthread_getcpuclockid(::pthread_self(), &self->cpuClock) == 0;
  PoolJob job = std::move(first);
  bool haveJob = job.queue != nullptr;
  for (;;) {
    if (haveJob || popLocked(job)) {
      haveJob = false;
      ++progress_;
      ++self->job;
      self->busy = true;
      ++busy_;
      wakeMonitorLocked();
      lock.unlock();
      {
        // The job (and whatever its block captured) is destroyed here, before the pool's lock is
        // taken again: a destructor may itself submit work.
        PoolJob running = std::exchange(job, PoolJob{});
        running.queue->runPoolJob(std::move(running));
      }
      lock.lock();
      self->busy = false;
      --busy_;
      setStalledLocked(*self, false);
      continue;
    }
    ++idle_;
    const bool woke = workAvailable_.wait_for(lock, kIdleRetirement) == std::cv_status::no_timeout;
    --idle_;
    if (pendingWakes_ > 0) --pendingWakes_;
    if (!woke && queuedOrdinary_ == 0 && queuedOvercommit_ == 0) {
      --workers_;
      std::erase(all_, self);
      return;
    }
  }
}

bool WorkerPool::monitorNeededLocked() const {
  // Someone must be watched when a stall would hold work back: the pool is at its width, work is
  // waiting, or a worker is marked stalled (it may run again).
  if (busy_ == 0) return false;
  return runningLocked() >= target_ || queuedOrdinary_ > 0 || stalled_ > 0;
}

void WorkerPool::wakeMonitorLocked() {
  if (monitorSleeping_ && monitorNeededLocked()) {
    monitorSleeping_ = false;
    monitorWake_.notify_one();
  }
}

void WorkerPool::monitorLoop() {
  std::vector<PoolSample> samples;
  unsigned long long lastProgress = 0;
  auto lastProgressAt = SteadyClock::now();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!monitorNeededLocked()) {
      samples.clear();
      monitorSleeping_ = true;
      monitorWake_.wait(lock, [this] { return !monitorSleeping_; });
      continue;
    }
    monitorWake_.wait_for(lock, kMonitorTick);
    sampleWorkers(samples, lock);
    fillWidthLocked();

    // Queued work that nobody took for a long while: every worker computes. Add one.
    const auto now = SteadyClock::now();
    if (queuedOrdinary_ == 0 || progress_ != lastProgress) {
      lastProgress = progress_;
      lastProgressAt = now;
    } else if (now - lastProgressAt >= kNoProgressLimit && idle_ <= pendingWakes_ && workers_ < kMaxWorkers) {
      // Handed its first job directly: by the width rule alone it would find none to take.
      for (auto& band : ordinary_) {
        if (band.empty()) continue;
        PoolJob job = std::move(band.front());
        band.pop_front();
        --queuedOrdinary_;
        spawnLocked(std::move(job));
        break;
      }
      lastProgressAt = now;
    }
  }
}

void WorkerPool::sampleWorkers(std::vector<PoolSample>& samples, std::unique_lock<std::mutex>& lock) {
  // Who to look at: busy workers outside our waits. The clocks are read without the lock.
  struct Look {
    std::shared_ptr<PoolWorker> worker;
    unsigned long long job;
    pid_t tid;
    clockid_t clock;
  };
  std::vector<Look> looks;
  for (const auto& worker : all_) {
    if (worker->busy && !worker->blocked && worker->hasCpuClock)
      looks.push_back({worker, worker->job, worker->tid, worker->cpuClock});
  }
  lock.unlock();
  struct Verdict {
    std::shared_ptr<PoolWorker> worker;
    unsigned long long job;
    bool stalled;
  };
  std::vector<Verdict> verdicts;
  std::vector<PoolSample> next;
  const auto now = SteadyClock::now();
  for (auto& look : looks) {
    const auto cpu = cpuTime(look.clock);
    if (!cpu) continue;
    auto previous = std::find_if(samples.begin(), samples.end(), [&](const PoolSample& s) {
      return s.worker == look.worker && s.job == look.job;
    });
    if (previous == samples.end()) {  // a new job: start its window
      next.push_back({look.worker, look.job, now, *cpu});
      continue;
    }
    const auto elapsed = now - previous->at;
    if (elapsed < kStallWindow) {
      next.push_back(*previous);
      continue;
    }
    const bool idleOnCpu = (*cpu - previous->cpu) * 4 < elapsed;
    verdicts.push_back({look.worker, look.job, idleOnCpu && !isRunnable(look.tid)});
    next.push_back({look.worker, look.job, now, *cpu});
  }
  samples.swap(next);
  lock.lock();
  for (const auto& verdict : verdicts) {
    PoolWorker& worker = *verdict.worker;
    if (worker.busy && !worker.blocked && worker.job == verdict.job)
      setStalledLocked(worker, verdict.stalled);
  }
}

void WorkerPool::enterBlocking() {
  std::lock_guard lock(mutex_);
  ++blocked_;
  if (t_worker != nullptr) {
    t_worker->blocked = true;
    setStalledLocked(*t_worker, false);  // counted as blocked now
  }
  fillWidthLocked();
}

void WorkerPool::leaveBlocking() {
  std::lock_guard lock(mutex_);
  --blocked_;
  if (t_worker != nullptr) t_worker->blocked = false;
  wakeMonitorLocked();
}

WorkerPoolStats WorkerPool::stats() {
  std::lock_guard lock(mutex_);
  return {workers_, idle_, blocked_, stalled_, queuedOrdinary_ + queuedOvercommit_};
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
