/*
 * Runs queued closures with at most maxTask of them at a time, and calls a completion once the
 * list has drained after perform(); KTParallelize instead runs a whole batch on the global queue
 * and blocks until each one has returned. A shared State owns the list and counters and is
 * confined to the serial accessQueue. add() and perform() hand work to it, pumpLocked() starts
 * tasks into free slots, and the end of each task goes through taskFinished(), which frees the
 * slot and pumps again. Running tasks hold a shared_ptr to State, so it outlives the handle while
 * any of them runs.
 */
#include "ktvantor/tasks/KTParallelTask.hpp"

#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/tasks/Queue.hpp"

#include <algorithm>
#include <deque>

namespace ktv {

struct KTParallelTask::State : std::enable_shared_from_this<State> {
  const std::string id;
  // Clamped to at least 1 in the constructor, so 0 or a negative value still runs tasks one at a
  // time.
  const int maxTask;
  Queue queue;
  DispatchQueue accessQueue;
  // Confined to accessQueue.
  std::deque<std::function<void()>> taskList;
  int currentActiveTasks = 0;
  std::function<void()> completionCallback;
  bool performing = false;  // between perform() and its completion

  State(std::string i, int m)
      : id(std::move(i)),
        maxTask(std::max(1, m)),
        queue("works.tarvo.ktparalleltask." + id, true, true),
        accessQueue("works.tarvo.ktparalleltask.serial." + id, DispatchQueue::Kind::serial,
                    QoS::userInitiated) {}

  // On accessQueue: starts tasks into free slots; returns the completion when everything is
  // finished (taking it, so it is called once).
  std::function<void()> pumpLocked() {
    while (currentActiveTasks < maxTask && !taskList.empty()) {
      auto task = std::move(taskList.front());
      taskList.pop_front();
      ++currentActiveTasks;
      print("currentActiveTasks: " + std::to_string(currentActiveTasks));
      // The Finished guard's destructor runs taskFinished() when task returns and also when it
      // exits by an exception, so the slot is always handed back.
      queue.async([self = shared_from_this(), task = std::move(task)] {
        struct Finished {
          State& state;
          ~Finished() { state.taskFinished(); }
        } finished{*self};
        task();
      });
    }
    // The completion is produced only after perform(), with nothing running and nothing waiting.
    // Example: with maxTask 2 and three tasks, the third starts when the first ends, and the
    // completion comes back from the last end.
    if (!performing || currentActiveTasks > 0 || !taskList.empty()) return nullptr;
    performing = false;
    auto completion = std::exchange(completionCallback, nullptr);
    return completion ? completion : [] {};
  }

  void taskFinished() {
    // The completion is returned out of sync() and called afterwards, off accessQueue, so it may
    // call add() or perform() without re-entering the serial queue from inside it.
    auto completion = accessQueue.sync([&] {
      --currentActiveTasks;
      print("currentActiveTasks: " + std::to_string(currentActiveTasks));
      return pumpLocked();
    });
    if (completion) completion();
  }
};

KTParallelTask::KTParallelTask(std::string id, int maxTask)
    : state_(std::make_shared<State>(std::move(id), maxTask)) {}

void KTParallelTask::add(std::function<void()> task) {
  state_->accessQueue.sync([&] {
    state_->taskList.push_back(std::move(task));
    // Before perform(), added tasks only wait; afterwards they start at once if a slot is free.
    if (state_->performing) (void)state_->pumpLocked();  // joins the running list
  });
}

void KTParallelTask::perform(std::function<void()> callback) {
  auto completion = state_->accessQueue.sync([&] {
    state_->completionCallback = std::move(callback);
    state_->performing = true;
    return state_->pumpLocked();
  });
  if (completion) completion();
}

const std::string& KTParallelTask::id() const {
  return state_->id;
}
int KTParallelTask::maxTask() const {
  return state_->maxTask;
}
int KTParallelTask::currentActiveTasks() const {
  return state_->accessQueue.sync([&] { return state_->currentActiveTasks; });
}
std::size_t KTParallelTask::pendingCount() const {
  return state_->accessQueue.sync([&] { return state_->taskList.size(); });
}

void KTParallelize::perform(const std::vector<std::function<void()>>& tasks) {
  DispatchSemaphore finished(0);
  const auto queue = DispatchQueue::global(QoS::userInitiated);
  for (const auto& task : tasks) {
    queue.async([task, finished] {
      struct Signal {
        const DispatchSemaphore& semaphore;
        ~Signal() { semaphore.signal(); }
      } signal{finished};
      if (task) task();
    });
  }
  // Waits once per queued task; each job signals from its destructor even when the task is empty,
  // and an empty list returns immediately.
  for (std::size_t i = 0; i < tasks.size(); ++i) finished.wait();
}

}  // namespace ktv
