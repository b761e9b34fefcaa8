/*
 * KTThreadedTask runs one closure on the global queue under a timeout. Its callback fires once,
 * from whichever of completion and a delayed check comes first, and a timeout marks the task for a
 * retry with a limit 1% longer. KTThreadedTaskManager holds a list of such tasks and keeps at most
 * threadsN of them in flight. It picks waiting tasks before timed-out ones until all are done,
 * either blocking in start() or polling from a timer in startAsync(). Each task keeps its fields
 * in a State behind a mutex, which the manager reads through status().
 */
#include "ktvantor/tasks/KTThreadedTask.hpp"

#include "ktvantor/platform/Print.hpp"
#include "ktvantor/tasks/Queue.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>

namespace ktv {
namespace {

// A double as the framework prints it: shortest form, always with a fraction ("2.0", "2.02").
std::string formatSeconds(double value) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, error == std::errc{} ? end : buffer);
  // Example: 2.0 prints as "2", which gets ".0" appended; "2.02" and "1e+20" stay as they are, and
  // "inf" and "nan" are left alone because of the 'n'.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// ---- KTThreadedTask --------------------------------------------------------------------------

struct KTThreadedTask::State {
  mutable std::mutex mutex;
  std::function<void()> task;
  double timeout;
  Status status = Status::waiting;
  std::optional<DispatchWorkItem> operation;
  std::optional<DispatchWorkItem> workItem;  // the current try, forgotten when it ends

  State(double t, std::function<void()> f) : task(std::move(f)), timeout(t) {}
};

KTThreadedTask::KTThreadedTask(double timeout, std::function<void()> task)
    : state_(std::make_shared<State>(timeout, std::move(task))) {}

void KTThreadedTask::perform(std::function<void()> callback) const {
  print("perform");
  // One try: whichever of completion and timeout comes first calls back; the other does not.
  struct Attempt {
    bool settled = false;                   // guarded by State::mutex
    std::optional<DispatchWorkItem> check;  // the pending timeout check, dropped once settled
  };
  auto state = state_;
  auto attempt = std::make_shared<Attempt>();
  auto sharedCallback = std::make_shared<std::function<void()>>(std::move(callback));
  std::function<void()> task;
  double timeout = 0;
  DispatchWorkItem item([state, attempt, sharedCallback] {
    std::function<void()> body;
    {
      std::lock_guard lock(state->mutex);
      body = state->task;
    }
    if (body) body();
    bool callBack = false;
    std::optional<DispatchWorkItem> check;
    {
      std::lock_guard lock(state->mutex);
      state->status = Status::done;
      state->workItem.reset();
      // The first of the two sides to flip `settled` owns the callback. The body still marks the
      // task done even when the check has already timed it out.
      callBack = !std::exchange(attempt->settled, true);
      if (callBack) check = std::exchange(attempt->check, std::nullopt);
    }
    // When the body finishes before `check` has been stored, there is nothing to cancel; the check
    // then fires later, finds `settled`, and returns.
    if (check) check->cancel();  // the timeout check leaves the timer with what it holds
    if (callBack && *sharedCallback) (*sharedCallback)();
  });
  {
    std::lock_guard lock(state->mutex);
    state->status = Status::executing;
    state->workItem = item;
    timeout = state->timeout;
  }
  DispatchWorkItem check([state, attempt, item, sharedCallback] {
    std::optional<double> timedOut;
    {
      std::lock_guard lock(state->mutex);
      attempt->check.reset();
      if (std::exchange(attempt->settled, true)) return;  // completed in time
      // A task already marked done, for example by an earlier try's late completion, is not marked
      // timed out, but the callback still fires.
      if (state->status != Status::done) {
        item.cancel();
        timedOut = state->timeout;
        state->status = Status::timeout;
        // The next try gets a longer limit: 2.0 s becomes 2.02 s, and then 2.0402 s.
        state->timeout *= 1.01;
        // Forgotten only if it still belongs to this try, not to a newer one started meanwhile.
        if (state->workItem == item) state->workItem.reset();
      }
    }
    if (timedOut) print("Timeout: " + formatSeconds(*timedOut));
    if (*sharedCallback) (*sharedCallback)();
  });
  {
    std::lock_guard lock(state->mutex);
    attempt->check = check;
  }
  DispatchQueue::global(QoS::standard).async(item);
  // Each check gets a fresh queue of its own.
  detail::makeFreshQueue(true).asyncAfter(timeout, check);
}

std::function<void()> KTThreadedTask::task() const {
  std::lock_guard lock(state_->mutex);
  return state_->task;
}
void KTThreadedTask::setTask(std::function<void()> task) const {
  std::lock_guard lock(state_->mutex);
  state_->task = std::move(task);
}
double KTThreadedTask::timeout() const {
  std::lock_guard lock(state_->mutex);
  return state_->timeout;
}
void KTThreadedTask::setTimeout(double seconds) const {
  std::lock_guard lock(state_->mutex);
  state_->timeout = seconds;
}
KTThreadedTask::Status KTThreadedTask::status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}
void KTThreadedTask::setStatus(Status status) const {
  std::lock_guard lock(state_->mutex);
  state_->status = status;
}
std::optional<DispatchWorkItem> KTThreadedTask::operation() const {
  std::lock_guard lock(state_->mutex);
  return state_->operation;
}
void KTThreadedTask::setOperation(std::optional<DispatchWorkItem> operation) const {
  std::lock_guard lock(state_->mutex);
  state_->operation = std::move(operation);
}

// ---- KTThreadedTaskManager -------------------------------------------------------------------

struct KTThreadedTaskManager::State : std::enable_shared_from_this<State> {
  enum class Mode : std::uint8_t { blocking, timer };

  mutable std::mutex mutex;
  std::condition_variable slotFreed;
  int threadsN;
  int current = 0;
  std::vector<KTThreadedTask> tasks;
  Progress progress;
  std::map<std::uint64_t, DispatchTimerSource> timers;  // running startAsync calls
  std::uint64_t nextTimerId = 0;

  // threadsN is clamped to at least 1, as setThreadsN() also does, so the fill loop can always
  // start a task.
  State(int n, Progress p) : threadsN(std::max(1, n)), progress(std::move(p)) {}

  // The following run with `mutex` held.
  int countLocked(KTThreadedTask::Status status) const {
    return static_cast<int>(
        std::count_if(tasks.begin(), tasks.end(), [&](const auto& t) { return t.status() == status; }));
  }
  bool allDoneLocked() const {
    return countLocked(KTThreadedTask::Status::done) == static_cast<int>(tasks.size());
  }
  std::optional<KTThreadedTask> firstToDoLocked() const {
    // Untried tasks come first, then retries of tasks that timed out; executing and done tasks are
    // never picked.
    for (auto wanted : {KTThreadedTask::Status::waiting, KTThreadedTask::Status::timeout}) {
      auto it = std::find_if(tasks.begin(), tasks.end(), [&](const auto& t) { return t.status() == wanted; });
      if (it != tasks.end()) return *it;
    }
    return std::nullopt;
  }
  // Starts tasks into the free slots. A slot is taken only together with a task.
  void fillSlotsLocked(Mode mode) {
    // `current` counts slots taken. Example: with threadsN 3 and current 1, up to two more tasks
    // start, stopping early if none is left to do.
    while (current < threadsN) {
      auto task = firstToDoLocked();
      if (!task) return;
      ++current;
      task->perform([self = shared_from_this(), mode] { self->taskEnded(mode); });
    }
  }
  std::string statusTextLocked(Mode mode) const {
    if (mode == Mode::blocking) return {};
    using S = KTThreadedTask::Status;
    // Example output: "W: 3, D: 5 T: 1 X: 1 on 10". Blocking mode reports an empty text.
    return "W: " + std::to_string(countLocked(S::waiting)) + ", D: " + std::to_string(countLocked(S::done)) +
           " T: " + std::to_string(countLocked(S::timeout)) +
           " X: " + std::to_string(countLocked(S::executing)) + " on " + std::to_string(tasks.size());
  }
  double fractionDoneLocked() const {
    // An empty list counts as fully done, matching allDoneLocked() on an empty list.
    if (tasks.empty()) return 1.0;
    return static_cast<double>(countLocked(KTThreadedTask::Status::done)) / static_cast<double>(tasks.size());
  }

  // The progress receiver is called without the lock, so it may query the manager. Only then is
  // the slot freed, and start() is woken.
  void taskEnded(Mode mode) {
    Progress receiver;
    std::string text;
    double fraction = 0;
    int total = 0;
    {
      std::lock_guard lock(mutex);
      receiver = progress;
      if (receiver) {
        text = statusTextLocked(mode);
        fraction = fractionDoneLocked();
        total = static_cast<int>(tasks.size());
      }
    }
    if (receiver) receiver(text, fraction, total);
    {
      std::lock_guard lock(mutex);
      // Guarded, so a callback from a late try cannot push the count below zero.
      if (current > 0) --current;
    }
    slotFreed.notify_all();
  }

  // Until all tasks are done, each tick only refills slots. The first tick that sees everything
  // done removes its timer, cancels it, and calls the completion; any later tick finds no entry
  // and returns.
  void tick(std::uint64_t timerId, const std::function<void()>& completion) {
    std::optional<DispatchTimerSource> finished;
    {
      std::lock_guard lock(mutex);
      if (!allDoneLocked()) {
        fillSlotsLocked(Mode::timer);
        return;
      }
      auto it = timers.find(timerId);
      if (it == timers.end()) return;  // already completed
      finished = it->second;
      timers.erase(it);
    }
    finished->cancel();
    if (completion) completion();
  }
};

KTThreadedTaskManager::KTThreadedTaskManager(int threadsN, Progress progress)
    : state_(std::make_shared<State>(threadsN, std::move(progress))) {}

void KTThreadedTaskManager::add(double timeout, std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  state_->tasks.emplace_back(timeout, std::move(task));
}

std::optional<KTThreadedTask> KTThreadedTaskManager::getFirstTaskToDo() const {
  std::lock_guard lock(state_->mutex);
  return state_->firstToDoLocked();
}

void KTThreadedTaskManager::start() {
  ScopedBlockingWait blocking;
  std::unique_lock lock(state_->mutex);
  // An empty list returns at once. A timed-out task is picked up again by a later fill.
  while (!state_->allDoneLocked()) {
    state_->fillSlotsLocked(State::Mode::blocking);
    // Woken by every task end; the timed wait only guards against a status change that frees no
    // slot (a late completion of a timed-out task).
    state_->slotFreed.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void KTThreadedTaskManager::startAsync(std::function<void()> completion) {
  DispatchTimerSource timer(DispatchQueue::global(QoS::standard));
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->nextTimerId++;
    state_->timers.emplace(id, timer);
  }
  timer.setEventHandler(
      [state = state_, id, completion = std::move(completion)] { state->tick(id, completion); });
  timer.schedule(0.5, 0.5);
  timer.resume();
}

int KTThreadedTaskManager::waitingCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->countLocked(KTThreadedTask::Status::waiting);
}
int KTThreadedTaskManager::executingCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->countLocked(KTThreadedTask::Status::executing);
}
int KTThreadedTaskManager::doneCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->countLocked(KTThreadedTask::Status::done);
}
int KTThreadedTaskManager::timedoutCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->countLocked(KTThreadedTask::Status::timeout);
}
double KTThreadedTaskManager::precentageDone() const {
  std::lock_guard lock(state_->mutex);
  return state_->fractionDoneLocked();
}
bool KTThreadedTaskManager::isDone() const {
  std::lock_guard lock(state_->mutex);
  return state_->allDoneLocked();
}
int KTThreadedTaskManager::threadsN() const {
  std::lock_guard lock(state_->mutex);
  return state_->threadsN;
}
void KTThreadedTaskManager::setThreadsN(int threadsN) {
  {
    std::lock_guard lock(state_->mutex);
    // The notify wakes start() so that a larger limit is used at once; a smaller limit does not
    // stop tasks that are already running.
    state_->threadsN = std::max(1, threadsN);
  }
  state_->slotFreed.notify_all();
}
int KTThreadedTaskManager::currentInvolvedThreadCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->current;
}
std::vector<KTThreadedTask> KTThreadedTaskManager::tasks() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks;
}
KTThreadedTaskManager::Progress KTThreadedTaskManager::progress() const {
  std::lock_guard lock(state_->mutex);
  return state_->progress;
}
void KTThreadedTaskManager::setProgress(Progress progress) {
  std::lock_guard lock(state_->mutex);
  state_->progress = std::move(progress);
}

}  // namespace ktv
