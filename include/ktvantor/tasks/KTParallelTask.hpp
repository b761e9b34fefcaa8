// KTParallelTask: runs a list of tasks with at most `maxTask` of them at once; KTParallelize: runs
// tasks in parallel and waits for all of them.
//
// KTParallelTask (a handle; running tasks keep its state alive):
// - add(task) appends a task; perform(callback) stores the completion and starts the tasks in
//   insertion order, never more than maxTask at once (maxTask below 1 is taken as 1), on a
//   concurrent queue "works.tarvo.ktparalleltask.<id>.<n>" (user-initiated). Its counters live on
//   the serial queue "works.tarvo.ktparalleltask.serial.<id>".
// - The completion is called exactly once per perform, after the last task has finished: on the
//   thread that finished it, or at once on the caller's thread when there is nothing to run.
//   Tasks added while the list runs join it. Prints "currentActiveTasks: <n>" when a task starts
//   and when one returns.
// - add, perform and the task bodies may call each other from any thread.
// KTParallelize::perform(tasks) runs every task on the user-initiated global queue and returns when
// all have finished (also when some threw: the dispatch layer prints the exception).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ktv {

class KTParallelTask {
 public:
  KTParallelTask(std::string id, int maxTask);

  void add(std::function<void()> task);
  void perform(std::function<void()> callback);

  [[nodiscard]] const std::string& id() const;
  [[nodiscard]] int maxTask() const;
  [[nodiscard]] int currentActiveTasks() const;
  // Tasks not started yet.
  [[nodiscard]] std::size_t pendingCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class KTParallelize {
 public:
  static void perform(const std::vector<std::function<void()>>& tasks);
};

}  // namespace ktv
