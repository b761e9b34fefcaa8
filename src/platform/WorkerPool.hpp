// The process-wide elastic worker pool that runs every queue's blocks (see Dispatch.hpp).
#pragma once

#include "ktvantor/platform/Dispatch.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace ktv::detail {

class QueueImpl;

// One unit of pool work: a block of a concurrent queue, or (empty block) a drain of a serial one.
struct PoolJob {
  std::shared_ptr<QueueImpl> queue;
  Block block;
  bool barrier = false;
};

class WorkerPool {
 public:
  static WorkerPool& instance();

  void submit(PoolJob job, QoS qos);
  // Called by ScopedBlockingWait on pool threads.
  void enterBlocking();
  void leaveBlocking();
  [[nodiscard]] WorkerPoolStats stats();
  [[nodiscard]] static bool onPoolThread();

 private:
  WorkerPool();
  static constexpr int kMaxWorkers = 255;
  static constexpr int kBands = 3;

  void workerLoop();
  void watchdogLoop();
  // Adds a worker when queued work has nobody to run it. Caller holds mutex_.
  void wakeOrSpawnLocked();
  void spawnLocked();
  bool popLocked(PoolJob& job);

  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::deque<PoolJob> bands_[kBands];
  std::size_t queued_ = 0;
  int workers_ = 0;
  int idle_ = 0;
  int pendingWakes_ = 0;
  int blocked_ = 0;
  int target_ = 2;
  unsigned long long progress_ = 0;  // jobs taken so far, read by the watchdog
};

}  // namespace ktv::detail
