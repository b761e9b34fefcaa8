#include "ktvantor/tasks/KTBackgroundSerialExecutor.hpp"

#include "ktvantor/core/detail/Guarded.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace ktv {

struct KTBackgroundSerialExecutor::State {
  std::mutex mutex;
  std::condition_variable condition;
  std::vector<std::function<void()>> tasks;  // guarded by mutex
  bool isRunning = true;                     // guarded by mutex

  // Takes every waiting task (empty when none).
  std::vector<std::function<void()>> takeAll() {
    std::lock_guard lock(mutex);
    return std::exchange(tasks, {});
  }

  static void runAll(std::vector<std::function<void()>>& batch) {
    for (auto& task : batch) detail::invokeGuarded("KTBackgroundSerialExecutor task", task);
  }

  void run() {
    for (;;) {
      std::vector<std::function<void()>> batch;
      {
        std::unique_lock lock(mutex);
        condition.wait(lock, [&] { return !tasks.empty() || !isRunning; });
        if (tasks.empty()) return;  // stopped and drained
        batch.swap(tasks);
      }
      runAll(batch);
    }
  }
};

KTBackgroundSerialExecutor::KTBackgroundSerialExecutor()
    : state_(std::make_shared<State>()), worker_([state = state_] { state->run(); }) {}

KTBackgroundSerialExecutor::~KTBackgroundSerialExecutor() {
  {
    std::lock_guard lock(state_->mutex);
    state_->isRunning = false;
  }
  state_->condition.notify_all();
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();  // destroyed by one of its own tasks: the worker drains and ends by itself
  } else if (worker_.joinable()) {
    worker_.join();
  }
}

void KTBackgroundSerialExecutor::execute(std::function<void()> task) {
  // Once the task is queued it may run and destroy this executor: use only a local reference.
  const auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    state->tasks.push_back(std::move(task));
  }
  state->condition.notify_one();
}

void KTBackgroundSerialExecutor::flush() {
  for (auto batch = state_->takeAll(); !batch.empty(); batch = state_->takeAll()) State::runAll(batch);
}

}  // namespace ktv
