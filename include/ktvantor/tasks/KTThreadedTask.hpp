// KTThreadedTask and KTThreadedTaskManager: a bounded pool of timed tasks with retry.
//
// KTThreadedTask (a handle; copies refer to the same task):
// - perform(callback) prints "perform", marks the task `executing`, runs it on the global queue of
//   default quality of service and returns at once. When the task returns it is marked `done` and
//   `callback` runs on that thread. If it has not finished after `timeout` seconds it is marked
//   `timeout` (printing "Timeout: " and the timeout), its timeout grows by 1% for the next try, and
//   `callback` runs (on a pool thread). Each perform calls its callback exactly once: a task that
//   finishes after its timeout is still marked `done` but does not call back again.
//   A timed-out task that is already running cannot be stopped; one that has not started yet is
//   cancelled.
// KTThreadedTaskManager (a handle; running tasks keep its state alive):
// - add() appends a `waiting` task. getFirstTaskToDo() offers the first waiting task, else the
//   first timed-out one (retry), else none.
// - start() blocks the caller, keeping at most threadsN tasks running, until every task is done.
//   It waits on a condition between task ends. With no tasks it returns at once.
// - startAsync(completion) returns at once; every 0.5 seconds it starts tasks into free slots, and
//   calls `completion` (on a pool thread) on the first tick that finds every task done.
// - After each task end the progress receiver (when set) gets a status text (empty for start; for
//   startAsync "W: <waiting>, D: <done> T: <timed out> X: <executing> on <count>"), the fraction
//   done and the number of tasks, on the thread that ended the task; then the slot is freed.
// - The slots in use (currentInvolvedThreadCount) stay within [0, threadsN]; threadsN below 1 is
//   taken as 1. All members are thread-safe.
#pragma once

#include "ktvantor/platform/Dispatch.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ktv {

class KTThreadedTask {
 public:
  enum class Status : std::uint8_t { waiting = 0, executing = 1, done = 2, timeout = 3 };

  KTThreadedTask(double timeout, std::function<void()> task);

  void perform(std::function<void()> callback) const;

  [[nodiscard]] std::function<void()> task() const;
  void setTask(std::function<void()> task) const;
  [[nodiscard]] double timeout() const;
  void setTimeout(double seconds) const;
  [[nodiscard]] Status status() const;
  void setStatus(Status status) const;
  // Kept for callers; the scheduler does not use it.
  [[nodiscard]] std::optional<DispatchWorkItem> operation() const;
  void setOperation(std::optional<DispatchWorkItem> operation) const;

  friend bool operator==(const KTThreadedTask& a, const KTThreadedTask& b) { return a.state_ == b.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class KTThreadedTaskManager {
 public:
  // Receives the status text, the fraction of tasks done and the number of tasks.
  using Progress = std::function<void(const std::string& status, double fractionDone, int total)>;

  explicit KTThreadedTaskManager(int threadsN, Progress progress = {});

  void add(double timeout, std::function<void()> task);
  [[nodiscard]] std::optional<KTThreadedTask> getFirstTaskToDo() const;
  void start();
  void startAsync(std::function<void()> completion);

  [[nodiscard]] int waitingCount() const;
  [[nodiscard]] int executingCount() const;
  [[nodiscard]] int doneCount() const;
  [[nodiscard]] int timedoutCount() const;
  // done / all; 1 when there are no tasks.
  [[nodiscard]] double precentageDone() const;
  [[nodiscard]] bool isDone() const;

  [[nodiscard]] int threadsN() const;
  void setThreadsN(int threadsN);
  [[nodiscard]] int currentInvolvedThreadCount() const;
  [[nodiscard]] std::vector<KTThreadedTask> tasks() const;
  [[nodiscard]] Progress progress() const;
  void setProgress(Progress progress);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ktv
