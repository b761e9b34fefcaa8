/*
 * Coalesces bursts of requests for background work. KTPressureTask debounces with perform(), runs
 * a request and then spaces out the latest one that arrives with performThenWait(), or repeats on
 * a timer with loop(). KTPressureActorTask keeps one running and one waiting request, and returns
 * futures that tell whether each one ran. Every public call hops to the object's serial queue,
 * where the shared state decides what to do. Task bodies run on the global userInitiated queue and
 * report back to the serial queue through a weak pointer, so once the handle's state is gone the
 * chain simply stops.
 */
#include "ktvantor/tasks/KTPressureTask.hpp"

#include "ktvantor/core/detail/FreshQueue.hpp"
#include "ktvantor/core/detail/Guarded.hpp"
#include "ktvantor/tasks/KTTimer.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace ktv {
namespace detail {
namespace {
std::string pressureLabel() {
  return "works.tarvo.ktpressuretask." + std::to_string(nextProcessUniqueNumber());
}
}  // namespace

// A loop's timer. Retiring it never waits (it may be retired from inside its own firing): the flag
// turns late firings into no-ops and the timer is destroyed in the background.
struct LoopTimer {
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<KTTimer> timer = std::make_shared<KTTimer>();
};

// The flag is set before the stop, so a firing already under way skips the task. The last
// reference to the timer is moved into an empty background job, so the timer is destroyed there
// and not in the caller, which may be the timer's own firing.
void retire(std::optional<LoopTimer> loop) {
  if (!loop) return;
  loop->cancelled->store(true);
  loop->timer->stop();
  DispatchQueue::global(QoS::utility).async([timer = std::move(loop->timer)] {});
}

struct PressureTaskState : std::enable_shared_from_this<PressureTaskState> {
  enum class State { idle, scheduled, executing };

  // pressureLabel() appends a process-unique number, so each instance gets a distinct queue label.
  DispatchQueue queue{pressureLabel(), DispatchQueue::Kind::serial, QoS::userInitiated};
  std::mutex stateLock;
  State state = State::idle;
  std::optional<DispatchWorkItem> scheduledItem;  // set while state == scheduled
  std::optional<Block> pendingTask;
  std::optional<LoopTimer> timer;

  // All of the following run on `queue`.

  void debounce(double after, Block task) {
    std::lock_guard lock(stateLock);
    pendingTask = std::move(task);
    // Only an item that has not fired yet is cancelled. Example: perform(0.3, a) and then
    // perform(0.3, b) 0.1 s later cancels a's item, so only b runs, 0.3 s after the second call.
    if (state == State::scheduled && scheduledItem) scheduledItem->cancel();
    // A running task continues; the new request is scheduled independently of it.
    DispatchWorkItem item([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->runPending();
    });
    queue.asyncAfter(after, item);
    scheduledItem = item;
    state = State::scheduled;
  }

  // Runs a task on a background queue; `after` comes back to `queue` when it has returned.
  void runOffQueue(Block task, std::function<void(PressureTaskState&)> after) {
    DispatchQueue::global(QoS::userInitiated)
        .async([weak = weak_from_this(), task = std::move(task), after = std::move(after)] {
          invokeGuarded("KTPressureTask task", task);
          // The follow-up returns to `queue` only if the state still exists; the strong `self` it
          // captures keeps the state alive until `after` has run.
          if (auto self = weak.lock()) self->queue.async([self, after] { after(*self); });
        });
  }

  void runPending() {
    std::optional<Block> task;
    {
      std::lock_guard lock(stateLock);
      task = std::exchange(pendingTask, std::nullopt);
      scheduledItem.reset();
      state = State::executing;
    }
    // With nothing pending, the state goes straight back to idle without a background hop.
    if (!task) {
      std::lock_guard lock(stateLock);
      state = State::idle;
      return;
    }
    runOffQueue(std::move(*task), [](PressureTaskState& self) {
      std::lock_guard lock(self.stateLock);
      // Only executing is reset. A perform() that arrived during the run has set scheduled, and
      // that must stay.
      if (self.state == State::executing) self.state = State::idle;
    });
  }

  void runThenWait(double wait, Block task) {
    {
      std::lock_guard lock(stateLock);
      // While a request runs or waits, a new one is only stored. Example: performThenWait(1, a)
      // runs a; b and then c arrive during a, and c replaces b; when a returns, c is scheduled 1 s
      // later.
      if (state != State::idle) {
        pendingTask = std::move(task);  // replaces an older waiting request
        return;
      }
      state = State::executing;
    }
    runOffQueue(std::move(task), [wait](PressureTaskState& self) { self.afterThenWait(wait); });
  }

  void afterThenWait(double wait) {
    std::lock_guard lock(stateLock);
    state = State::idle;
    if (!pendingTask) return;
    Block next = std::move(*pendingTask);
    pendingTask.reset();
    if (wait <= 0) {
      // No spacing asked for: the kept request runs now, so it is never left behind.
      state = State::executing;
      runOffQueue(std::move(next), [wait](PressureTaskState& self) { self.afterThenWait(wait); });
      return;
    }
    // When it fires, the item resets to idle first, so the runThenWait() call below starts `next`
    // at once instead of storing it again.
    DispatchWorkItem item([weak = weak_from_this(), wait, next = std::move(next)] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->stateLock);
        self->state = State::idle;
        self->scheduledItem.reset();
      }
      // Same spacing for what arrives meanwhile, so the latest request always runs.
      self->runThenWait(wait, next);
    });
    // A time point here, whereas debounce() passes the delay in seconds.
    queue.asyncAfter(SteadyClock::now() + toSteady(wait), item);
    scheduledItem = item;
    state = State::scheduled;
  }

  // The new timer is installed before the old one is retired, and the retire happens after the
  // lock is released; firings check the weak state and the cancelled flag before running the task.
  void loop(double interval, Block task) {
    LoopTimer loop;
    // Firings run the task on the loop timer's own queue, one at a time.
    loop.timer->loop("KTPressureTask.loop", interval, false,
                     [weak = weak_from_this(), cancelled = loop.cancelled, task = std::move(task)] {
                       auto self = weak.lock();
                       if (self && !cancelled->load()) invokeGuarded("KTPressureTask loop", task);
                     });
    std::optional<LoopTimer> old;
    {
      std::lock_guard lock(stateLock);
      old = std::exchange(timer, std::move(loop));
    }
    retire(std::move(old));
  }

  void stop() {
    std::optional<LoopTimer> oldTimer;
    {
      std::lock_guard lock(stateLock);
      if (scheduledItem) scheduledItem->cancel();
      scheduledItem.reset();
      // A task that is executing keeps running and resets itself to idle when it ends; only a
      // scheduled state is cleared here.
      if (state == State::scheduled) state = State::idle;
      pendingTask.reset();
      oldTimer = std::exchange(timer, std::nullopt);
    }
    retire(std::move(oldTimer));
  }
};

}  // namespace detail

KTPressureTask::KTPressureTask() : state_(std::make_shared<detail::PressureTaskState>()) {}

// Works on the state directly rather than through the queue, because the handle is going away.
// Requests still queued hold only weak pointers, so once the last strong reference goes they do
// nothing.
KTPressureTask::~KTPressureTask() {
  std::optional<detail::LoopTimer> timer;
  {
    std::lock_guard lock(state_->stateLock);
    if (state_->scheduledItem) state_->scheduledItem->cancel();
    timer = std::exchange(state_->timer, std::nullopt);
  }
  detail::retire(std::move(timer));
}

void KTPressureTask::perform(double after, Block task) {
  state_->queue.async([weak = std::weak_ptr(state_), after, task = std::move(task)]() mutable {
    if (auto self = weak.lock()) self->debounce(after, std::move(task));
  });
}

void KTPressureTask::performThenWait(double thenWait, Block task) {
  state_->queue.async([weak = std::weak_ptr(state_), thenWait, task = std::move(task)]() mutable {
    if (auto self = weak.lock()) self->runThenWait(thenWait, std::move(task));
  });
}

void KTPressureTask::loop(double interval, Block task) {
  // Through the queue like every other request, so that a stop() made before it cannot retire it.
  state_->queue.async([weak = std::weak_ptr(state_), interval, task = std::move(task)]() mutable {
    if (auto self = weak.lock()) self->loop(interval, std::move(task));
  });
}

void KTPressureTask::stop() {
  state_->queue.async([weak = std::weak_ptr(state_)] {
    if (auto self = weak.lock()) self->stop();
  });
}

const DispatchQueue& KTPressureTask::queue() const {
  return state_->queue;
}

// ---- KTPressureActorTask ---------------------------------------------------------------------

namespace detail {

// All of the actor's bookkeeping is serialized by `queue`. Each Waiting entry carries a promise
// that is set to true when its task has run and to false when the entry is dropped.
struct PressureActorState : std::enable_shared_from_this<PressureActorState> {
  struct Waiting {
    Block task;
    std::shared_ptr<std::promise<bool>> done;
  };

  // Everything below is touched only on `queue` (the actor's isolation).
  DispatchQueue queue{pressureLabel(), DispatchQueue::Kind::serial, QoS::userInitiated};
  bool running = false;
  std::optional<Waiting> nextTask;
  std::optional<DispatchWorkItem> delayedWorkItem;

  void start(Waiting waiting) {
    running = true;
    DispatchQueue::global(QoS::userInitiated).async([weak = weak_from_this(), waiting = std::move(waiting)] {
      invokeGuarded("KTPressureActorTask task", waiting.task);
      // Fulfilled before the hop back, so a waiter wakes as soon as the body ends, even if the
      // state is gone.
      waiting.done->set_value(true);
      if (auto self = weak.lock()) {
        self->queue.async([self] { self->finished(); });
      }
    });
  }

  void finished() {
    running = false;
    if (nextTask) {
      Waiting next = std::move(*nextTask);
      nextTask.reset();
      start(std::move(next));
    }
  }

  void enqueue(Waiting waiting) {
    if (!running) {
      start(std::move(waiting));
      return;
    }
    // Example: A runs and B waits; when C arrives, B's future gets false and C waits in its place.
    if (nextTask) nextTask->done->set_value(false);  // replaced by the newer request
    nextTask = std::move(waiting);
  }

  // A task that is already running is left alone; only the delayed item and the waiting request
  // are dropped.
  void stop() {
    if (delayedWorkItem) delayedWorkItem->cancel();
    delayedWorkItem.reset();
    if (nextTask) nextTask->done->set_value(false);
    nextTask.reset();
  }
};

}  // namespace detail

KTPressureActorTask::KTPressureActorTask() : state_(std::make_shared<detail::PressureActorState>()) {}

// Captures the state strongly, so the stop still runs after the handle is gone and the waiting
// request's future resolves to false.
KTPressureActorTask::~KTPressureActorTask() {
  // The waiting request's future must not wait forever.
  state_->queue.async([state = state_] { state->stop(); });
}

// A debounce that runs the task on the actor's serial queue itself and is independent of running
// and nextTask; a newer call cancels the older delayed item.
void KTPressureActorTask::perform(double after, Block task) {
  state_->queue.async([weak = std::weak_ptr(state_), after, task = std::move(task)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    if (self->delayedWorkItem) self->delayedWorkItem->cancel();
    DispatchWorkItem item([weak, task = std::move(task)] {
      if (auto self = weak.lock()) {
        self->delayedWorkItem.reset();
        detail::invokeGuarded("KTPressureActorTask task", task);
      }
    });
    self->delayedWorkItem = item;
    self->queue.asyncAfter(after, item);
  });
}

// The future becomes true once the task has run, and false if a newer request or stop() replaces
// it first.
std::future<bool> KTPressureActorTask::perform(Block task) {
  auto done = std::make_shared<std::promise<bool>>();
  auto future = done->get_future();
  state_->queue.async([state = state_, task = std::move(task), done]() mutable {
    state->enqueue({std::move(task), std::move(done)});
  });
  return future;
}

void KTPressureActorTask::stop() {
  state_->queue.async([state = state_] { state->stop(); });
}

}  // namespace ktv
