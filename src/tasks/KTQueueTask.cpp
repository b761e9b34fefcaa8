/*
 * KTQueueTask runs each id's task once through Queue::execute and collects the completion handlers
 * of duplicate requests. KTSerialQueueTask runs tasks one after another on its own background
 * serial queue and can be paused. Each keeps its data in a shared State guarded by a mutex, so
 * queued closures keep that State alive. Task bodies and handlers always run outside the mutex,
 * through invokeGuarded.
 */
#include "ktvantor/tasks/KTQueueTask.hpp"

#include "ktvantor/core/detail/FreshQueue.hpp"
#include "ktvantor/core/detail/Guarded.hpp"
#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/tasks/Queue.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <random>

namespace ktv {
namespace {

// A textual identifier unique in this process (and, being random, beyond it): 32 hex digits.
std::string newTextualId() {
  // Each thread seeds its own engine once from random_device. Two 64-bit draws give 32 hex digits,
  // least significant nibble first, followed by '-' and the process counter.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (int part = 0; part < 2; ++part) {
    auto value = engine();
    for (int i = 0; i < 16; ++i, value >>= 4) text += digits[value & 0xF];
  }
  return text + "-" + std::to_string(detail::nextProcessUniqueNumber());
}

}  // namespace

// ---- KTQueueTask -----------------------------------------------------------------------------

struct KTQueueTask::State : std::enable_shared_from_this<State> {
  mutable std::mutex mutex;
  // Entries are never removed here, so a finished id stays visible to status() and to later
  // addTask() calls.
  std::vector<std::shared_ptr<KTTask>> taskList;  // guarded by mutex

  std::shared_ptr<KTTask> findLocked(const std::string& id) const {
    auto it = std::find_if(taskList.begin(), taskList.end(), [&](const auto& t) { return t->id == id; });
    return it == taskList.end() ? nullptr : *it;
  }

  // Handlers are swapped out under the lock and called after it is released, so a handler may call
  // addTask() or status() without locking the non-recursive mutex twice.
  void finished(const std::string& id) {
    std::vector<std::function<void()>> handlers;
    {
      std::lock_guard lock(mutex);
      auto task = findLocked(id);
      if (!task) return;
      task->status = KTTaskStatus::finished;
      handlers.swap(task->completionHandlers);
    }
    for (auto& handler : handlers) {
      if (handler) detail::invokeGuarded("KTQueueTask completion", handler);
    }
  }
};

KTQueueTask::KTQueueTask() : state_(std::make_shared<State>()) {}

void KTQueueTask::addTask(const std::string& id, std::function<void()> task,
                          std::function<void()> completion) {
  std::shared_ptr<KTTask> entry;
  {
    std::lock_guard lock(state_->mutex);
    // A duplicate id has two outcomes: while unfinished, only its completion is appended and the
    // new task is ignored; once finished, the completion is called right away and the task is not
    // run again.
    if (auto existing = state_->findLocked(id)) {
      if (existing->status != KTTaskStatus::finished) {
        existing->completionHandlers.push_back(std::move(completion));
        return;
      }
    } else {
      entry = std::make_shared<KTTask>();
      entry->id = id;
      entry->task = std::move(task);
      // Captures a weak pointer, because State owns the entry and a strong capture would keep both
      // alive for good.
      entry->internalCompletionHandler = [weak =
                                              std::weak_ptr<State>(state_)](const std::string& finishedId) {
        if (auto state = weak.lock()) state->finished(finishedId);
      };
      entry->completionHandlers.push_back(std::move(completion));
      state_->taskList.push_back(entry);
    }
  }
  if (!entry) {                    // already finished; `completion` was moved only where `entry` is set
    if (completion) completion();  // NOLINT(bugprone-use-after-move)
    return;
  }
  // The closure holds State strongly until the task and its handlers have run.
  Queue::execute(true, [state = state_, entry] {
    std::function<void()> body;
    {
      std::lock_guard lock(state->mutex);
      entry->status = KTTaskStatus::started;
      // The body is copied under the lock and run outside it, so the task may use this object.
      body = entry->task;
    }
    if (body) detail::invokeGuarded("KTQueueTask task " + entry->id, body);
    entry->internalCompletionHandler(entry->id);
  });
}

std::optional<KTTaskStatus> KTQueueTask::status(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  auto task = state_->findLocked(id);
  return task ? std::optional(task->status) : std::nullopt;
}

std::size_t KTQueueTask::count() const {
  std::lock_guard lock(state_->mutex);
  return state_->taskList.size();
}

// ---- KTSerialQueueTask -----------------------------------------------------------------------

struct KTSerialQueueTask::State : std::enable_shared_from_this<State> {
  DispatchQueue serialQueue;
  mutable std::mutex mutex;
  // Entries are removed as they are taken, so activeCount() counts only tasks that have not
  // started.
  std::deque<KTTask> taskList;  // guarded by mutex: tasks not started yet
  bool excuting = false;        // confined to serialQueue
  bool active = true;           // guarded by mutex

  State()
      : serialQueue("works.tarvo.ktserialqueuetask." + newTextualId(), DispatchQueue::Kind::serial,
                    QoS::background) {}

  // On serialQueue: runs the waiting tasks in order while active.
  void step() {
    if (excuting) return;
    for (;;) {
      KTTask task;
      {
        std::lock_guard lock(mutex);
        // deactivate() takes effect before the next task; a task already running finishes along
        // with its handlers.
        if (!active || taskList.empty()) return;
        task = std::move(taskList.front());
        taskList.pop_front();
      }
      excuting = true;
      task.status = KTTaskStatus::started;
      if (task.task) detail::invokeGuarded("KTSerialQueueTask task", task.task);
      task.status = KTTaskStatus::finished;
      for (auto& handler : task.completionHandlers) {
        if (handler) detail::invokeGuarded("KTSerialQueueTask completion", handler);
      }
      excuting = false;
    }
  }
};

KTSerialQueueTask::KTSerialQueueTask() : state_(std::make_shared<State>()) {}

void KTSerialQueueTask::add(std::optional<std::string> id, std::function<void()> task,
                            std::function<void()> completion) {
  KTTask entry;
  entry.id = std::move(id).value_or(std::string());
  entry.task = std::move(task);
  entry.completionHandlers.push_back(std::move(completion));
  {
    std::lock_guard lock(state_->mutex);
    state_->taskList.push_back(std::move(entry));
  }
  // Every add queues a step. A step that arrives after an earlier loop has drained the list finds
  // it empty and returns.
  state_->serialQueue.async([state = state_] { state->step(); });
}

void KTSerialQueueTask::activate() {
  {
    std::lock_guard lock(state_->mutex);
    state_->active = true;
  }
  // Needed because deactivate() leaves tasks waiting, and nothing else would resume them until the
  // next add().
  state_->serialQueue.async([state = state_] { state->step(); });
}

void KTSerialQueueTask::deactivate() {
  std::lock_guard lock(state_->mutex);
  state_->active = false;
}

int KTSerialQueueTask::activeCount() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->taskList.size());
}

bool KTSerialQueueTask::active() const {
  std::lock_guard lock(state_->mutex);
  return state_->active;
}

const std::string& KTSerialQueueTask::label() const {
  return state_->serialQueue.label();
}

}  // namespace ktv
