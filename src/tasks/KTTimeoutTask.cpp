/*
 * Runs a caller's block under a time limit in three ways: a blocking wait on a dispatch group; a
 * growing retry, where each timed-out attempt runs the block again with a limit raised by `step`
 * until `finalTimeOut` is passed; and perform(), which reruns a task with the same timeout up to
 * maxRetries times before giving up. GrowingRetries and RetriedOperation share one pattern. Under
 * a mutex, the block's return and a delayed check race to set `decided`, and only the winner
 * reports. Both callbacks hold the object through shared_from_this, so the object must be owned by
 * a shared_ptr before any attempt starts.
 */
#include "ktvantor/tasks/KTTimeoutTask.hpp"

#include "ktvantor/core/detail/FreshQueue.hpp"
#include "ktvantor/core/detail/Guarded.hpp"
#include "ktvantor/tasks/Queue.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace ktv {
namespace {

// Calls a caller's block, if any, printing an exception it throws instead of letting it escape.
void callGuarded(const Block& block, std::string_view what) {
  // An empty block is skipped, so a missing callback is never invoked.
  if (block) detail::invokeGuarded(what, block);
}

// The attempts of one growing-retry call. `decide` is called exactly once with the result.
struct GrowingRetries : std::enable_shared_from_this<GrowingRetries> {
  // Must be owned by a shared_ptr before start(), because launch() calls shared_from_this.
  GrowingRetries(double finalTimeOut, double step, bool lateCompletionCounts, Block closure,
                 std::function<void(bool)> decide)
      : finalTimeOut(finalTimeOut),
        step(step),
        lateCompletionCounts(lateCompletionCounts),
        closure(std::move(closure)),
        decide(std::move(decide)) {}

  const double finalTimeOut;
  const double step;
  // When true, any attempt that returns before a decision counts as success, even one whose limit
  // already passed. When false, only the current attempt's return counts.
  const bool lateCompletionCounts;
  const Block closure;
  const std::function<void(bool)> decide;

  std::mutex mutex;
  bool decided = false;
  // Attempts are numbered from 1; a return or check carrying another number is stale.
  int currentAttempt = 0;
  std::optional<DispatchWorkItem> pendingCheck;  // the current attempt's check, until it runs

  void start(double initialTimeout) {
    int attempt = 0;
    {
      std::lock_guard lock(mutex);
      attempt = ++currentAttempt;
    }
    // Launched outside the lock, because launch() takes the mutex itself.
    launch(attempt, initialTimeout);
  }

  // The check is scheduled and recorded before the closure is submitted, so a closure that returns
  // at once still finds a pendingCheck to cancel. Earlier attempts are not stopped and keep
  // running beside the new one.
  void launch(int attempt, double limit) {
    auto self = shared_from_this();
    const DispatchWorkItem check([self, attempt, limit] { self->check(attempt, limit); });
    {
      std::lock_guard lock(mutex);
      pendingCheck = check;
    }
    detail::makeFreshQueue(true).asyncAfter(limit, check);
    Queue::execute(true, [self, attempt] {
      callGuarded(self->closure, "KTTimeoutTask.execute");
      self->attemptReturned(attempt);
    });
  }

  void attemptReturned(int attempt) {
    std::optional<DispatchWorkItem> check;
    {
      std::lock_guard lock(mutex);
      if (decided) return;
      // Example: attempt 1 times out at 1 s and attempt 2 starts. If attempt 1 then returns,
      // execute() counts it as success and executev2 ignores it.
      if (!lateCompletionCounts && attempt != currentAttempt) return;
      decided = true;
      check = std::exchange(pendingCheck, std::nullopt);
    }
    if (check) check->cancel();  // decided: the pending check leaves the timer with what it holds
    // Called outside the lock, so a decide that signals or fulfils a promise never runs while the
    // mutex is held.
    decide(true);
  }

  // Each limit is counted from its own launch. With initialTimeout 1, step 1 and finalTimeOut 3,
  // checks fire at 1, 3 and 6 s. The third computes next = 4 > 3 and decides false. An
  // initialTimeout above finalTimeOut still gets one attempt.
  void check(int attempt, double limit) {
    const double next = limit + step;
    int nextAttempt = 0;
    {
      std::lock_guard lock(mutex);
      // Cleared only when it is this attempt's check, so a stale check never drops a newer
      // attempt's pendingCheck.
      if (attempt == currentAttempt) pendingCheck.reset();  // this check, now running
      if (decided || attempt != currentAttempt) return;
      // The next attempt becomes current before the lock is released, so that a late return of
      // this one is already late for executev2.
      if (next <= finalTimeOut) {
        nextAttempt = ++currentAttempt;
      } else {
        decided = true;
      }
    }
    // Both paths run outside the lock; nextAttempt stays 0 only when the decision was false.
    if (nextAttempt != 0) {
      launch(nextAttempt, next);
    } else {
      decide(false);
    }
  }
};

void validateStep(double step) {
  // Zero, negative and NaN are rejected. A zero step would relaunch at the same limit forever
  // while that limit stays within finalTimeOut.
  if (!(step > 0)) throw std::invalid_argument("KTTimeoutTask: the step must be greater than zero");
}

bool runGrowing(double initialTimeout, double finalTimeOut, double step, bool lateCompletionCounts,
                Block closure) {
  validateStep(step);
  struct Result {
    // Counts from 0, so wait() blocks until decide signals once.
    DispatchSemaphore done{0};
    std::atomic<bool> value{false};
  };
  auto result = std::make_shared<Result>();
  auto retries = std::make_shared<GrowingRetries>(finalTimeOut, step, lateCompletionCounts,
                                                  std::move(closure), [result](bool ok) {
                                                    // The value is stored before the signal, so the load
                                                    // after wait() sees it.
                                                    result->value.store(ok);
                                                    result->done.signal();
                                                  });
  retries->start(initialTimeout);
  // No limit of its own: the caller is blocked until some attempt returns or the last check gives
  // up.
  result->done.wait();
  return result->value.load();
}

// The attempts of one perform() call.
struct RetriedOperation : std::enable_shared_from_this<RetriedOperation> {
  // Like GrowingRetries, but every rerun uses the same timeout, and the outcome is a callback:
  // onCompletion or onTimeout, at most one of them, once.
  RetriedOperation(double timeout, int maxRetries, Block onCompletion, Block onTimeout)
      : timeout(timeout),
        maxRetries(maxRetries),
        onCompletion(std::move(onCompletion)),
        onTimeout(std::move(onTimeout)) {}

  const double timeout;
  const int maxRetries;
  const Block onCompletion;
  const Block onTimeout;

  std::mutex mutex;
  bool decided = false;
  // 0 for the first run; raised by check() before each rerun.
  int currentRetry = 0;
  std::optional<DispatchWorkItem> pendingCheck;  // the current attempt's check, until it runs

  static const DispatchQueue& operationQueue() {
    // One concurrent queue shared by every perform() call, created on first use.
    static const DispatchQueue queue(
        "works.tarvo.kttimeouttask." + std::to_string(detail::nextProcessUniqueNumber()),
        DispatchQueue::Kind::concurrent, QoS::userInitiated);
    return queue;
  }

  void add(KTTimeoutTask::TOTOperation operation) {
    auto self = shared_from_this();
    const int retry = operation.retryCount;
    auto task = operation.task;
    // The check holds the operation with its retryCount, so a timeout can resubmit the same task.
    const DispatchWorkItem check([self, operation = std::move(operation)] { self->check(operation); });
    {
      std::lock_guard lock(mutex);
      pendingCheck = check;
    }
    detail::makeFreshQueue(true).asyncAfter(timeout, check);
    operationQueue().async([self, task = std::move(task), retry] {
      callGuarded(task, "KTTimeoutTask.perform");
      self->returned(retry);
    });
  }

  void returned(int retry) {
    std::optional<DispatchWorkItem> check;
    {
      std::lock_guard lock(mutex);
      // A return from a superseded run is dropped even when nothing is decided yet; only the
      // current run's return can complete.
      if (decided || retry != currentRetry) return;
      decided = true;
      check = std::exchange(pendingCheck, std::nullopt);
    }
    if (check) check->cancel();
    callGuarded(onCompletion, "KTTimeoutTask.perform onCompletion");
  }

  // Example: maxRetries 2 runs retries 0, 1 and 2. The check of retry 2 finds 2 < 2 false, so
  // onTimeout runs about three timeouts after perform().
  void check(KTTimeoutTask::TOTOperation operation) {
    bool retry = false;
    {
      std::lock_guard lock(mutex);
      if (operation.retryCount == currentRetry) pendingCheck.reset();  // this check, now running
      if (decided || operation.retryCount != currentRetry) return;
      retry = operation.retryCount < maxRetries;
      if (retry) {
        // Advanced under the lock, so the old run's later return is already stale.
        currentRetry = operation.retryCount + 1;
      } else {
        decided = true;
      }
    }
    if (retry) {
      operation.retryCount += 1;
      add(std::move(operation));
    } else {
      callGuarded(onTimeout, "KTTimeoutTask.perform onTimeout");
    }
  }
};

}  // namespace

// The operation keeps running after a timeout. completion and timeoutCallback run on the caller's
// thread without the guard, so their exceptions reach the caller.
void KTTimeoutTask::execute(double withTimeout, const Block& completion, const Block& timeoutCallback,
                            Block operation) {
  const DispatchGroup group;
  DispatchQueue::global().async(
      group, [operation = std::move(operation)] { callGuarded(operation, "KTTimeoutTask.execute"); });
  // Negative and NaN limits become 0, which waits for no time.
  const bool finished = group.wait(withTimeout > 0 ? withTimeout : 0.0);
  if (finished) {
    if (completion) completion();
  } else if (timeoutCallback) {
    timeoutCallback();
  }
}

bool KTTimeoutTask::execute(double initialTimeout, double finalTimeOut, double step, Block closure) {
  return runGrowing(initialTimeout, finalTimeOut, step, true, std::move(closure));
}

bool KTTimeoutTask::executev2(double initialTimeout, double finalTimeOut, double step, Block closure) {
  return runGrowing(initialTimeout, finalTimeOut, step, false, std::move(closure));
}

std::future<bool> KTTimeoutTask::asyncExecutev2(double initialTimeout, double finalTimeOut, double step,
                                                Block closure) {
  validateStep(step);
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  auto retries = std::make_shared<GrowingRetries>(finalTimeOut, step, false, std::move(closure),
                                                  [promise](bool ok) { promise->set_value(ok); });
  retries->start(initialTimeout);
  return future;
}

void KTTimeoutTask::perform(Block operation, double timeout, int maxRetries, Block onCompletion,
                            Block onTimeout) {
  // A negative maxRetries is clamped to 0, giving a single run; perform() returns at once.
  auto retried = std::make_shared<RetriedOperation>(timeout, maxRetries < 0 ? 0 : maxRetries,
                                                    std::move(onCompletion), std::move(onTimeout));
  retried->add(TOTOperation{std::move(operation), 0});
}

}  // namespace ktv
