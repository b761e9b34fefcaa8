// KTQueueTask: tasks de-duplicated by id; KTSerialQueueTask: tasks run one at a time in order.
//
// KTQueueTask::addTask(id, task, completion):
// - A new id: the task runs on a fresh queue (Queue::execute, user-initiated); when it returns it
//   is marked finished and every completion handler given for that id is called, on that thread,
//   in the order given.
// - An id already in the list: the task is not run again; `completion` joins the handlers, or is
//   called at once on the caller's thread when that task has already finished. Ids are remembered
//   for the life of the object.
// KTSerialQueueTask:
// - add(id, task, completion) returns at once; tasks run one at a time in the order added on the
//   serial queue "works.tarvo.ktserialqueuetask.<unique id>" (background), each followed by its
//   completion.
// - deactivate() holds back the tasks not yet started (the running one finishes); activate()
//   resumes them. activeCount() is the number of tasks not yet started.
// Both are handles: running tasks keep their state alive. All members are thread-safe and may be
// called from inside tasks and completions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ktv {

enum class KTTaskStatus : std::uint8_t { waitingToStart = 0, started = 1, finished = 2 };

// One task of KTQueueTask / KTSerialQueueTask.
struct KTTask {
  std::string id;
  std::function<void()> task;
  std::function<void(const std::string& id)> internalCompletionHandler;
  std::vector<std::function<void()>> completionHandlers;
  KTTaskStatus status = KTTaskStatus::waitingToStart;
};

class KTQueueTask {
 public:
  KTQueueTask();

  void addTask(const std::string& id, std::function<void()> task, std::function<void()> completion = {});

  // The status of the task with this id; absent when unknown.
  [[nodiscard]] std::optional<KTTaskStatus> status(const std::string& id) const;
  [[nodiscard]] std::size_t count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class KTSerialQueueTask {
 public:
  KTSerialQueueTask();

  void add(std::optional<std::string> id, std::function<void()> task, std::function<void()> completion = {});
  void activate();
  void deactivate();
  [[nodiscard]] int activeCount() const;
  [[nodiscard]] bool active() const;
  [[nodiscard]] const std::string& label() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ktv
