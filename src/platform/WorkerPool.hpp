// The process-wide elastic worker pool that runs every queue's blocks (see Dispatch.hpp).
#pragma once

#include "ktvantor/platform/Dispatch.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace ktv::detail {

class QueueImpl;
struct PoolWorker;
struct PoolSample;

// One unit of pool work: a block of a concurrent queue, or (empty block) a drain of a serial one.
struct PoolJob {
  std::shared_ptr<QueueImpl> queue;
  Block block;
  bool barrier = false;
};

// Width: about one running worker per core for ordinary work. A worker stops counting as running
// while it waits in one of our waits (ScopedBlockingWait) and while the monitor finds it stalled
// (on the same job for a while, using almost no processor time and not runnable: blocked in a
// sleep, a read or a lock of the application's own). Overcommitted work (serial queues' drains,
// deadlines that fell due) gets a thread even when the pool is at its width, up to the hard cap.
class WorkerPool {
 public:
  static WorkerPool& instance();

  void submit(PoolJob job, QoS qos);
  void submitOvercommit(PoolJob job, QoS qos);
  // Called by ScopedBlockingWait on pool threads.
  void enterBlocking();
  void leaveBlocking();
  [[nodiscard]] WorkerPoolStats stats();
  [[nodiscard]] static bool onPoolThread();

 private:
  WorkerPool();
  static constexpr int kMaxWorkers = 255;
  static constexpr int kBands = 3;

  void workerLoop(const std::shared_ptr<PoolWorker>& self, PoolJob first);
  void monitorLoop();
  // One look at the busy workers: marks stalled ones (and un-marks those running again).
  void sampleWorkers(std::vector<PoolSample>& samples, std::unique_lock<std::mutex>& lock);
  [[nodiscard]] int runningLocked() const { return workers_ - idle_ - blocked_ - stalled_; }
  [[nodiscard]] bool monitorNeededLocked() const;
  void wakeMonitorLocked();
  // Starts queued ordinary work while the width allows. Caller holds mutex_.
  void fillWidthLocked();
  // Starts a worker; it runs `first` (when it has a queue) before anything queued.
  void spawnLocked(PoolJob first);
  bool popLocked(PoolJob& job);
  void setStalledLocked(PoolWorker& worker, bool stalled);

  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::condition_variable monitorWake_;
  std::deque<PoolJob> ordinary_[kBands];
  std::deque<PoolJob> overcommit_[kBands];
  std::size_t queuedOrdinary_ = 0;
  std::size_t queuedOvercommit_ = 0;
  std::vector<std::shared_ptr<PoolWorker>> all_;
  int workers_ = 0;
  int idle_ = 0;
  int pendingWakes_ = 0;
  int blocked_ = 0;
  int stalled_ = 0;
  int busy_ = 0;  // workers running a job, outside our waits
  int target_ = 2;
  bool monitorSleeping_ = false;
  unsigned long long progress_ = 0;  // jobs taken so far, read by the monitor
};

}  // namespace ktv::detail
