// KTTimeoutTask: runs an operation under a time limit, with or without retries.
//
// Work that times out is NOT stopped: an operation or closure keeps running in the background
// after its limit has passed, and whatever it does when it finally returns is ignored by these
// functions. Give them work that may safely finish late (or that checks a flag of its own).
//
// - execute(withTimeout, completion, timeoutCallback, operation) runs `operation` on the global
//   queue and blocks the caller for at most `withTimeout` seconds; then calls, on the caller's
//   thread, `completion` when the operation returned in time, else `timeoutCallback`.
// - execute(initialTimeout, finalTimeOut, step, closure) (growing retries) blocks the caller while
//   attempts run. Each attempt starts `closure` on a fresh queue with a limit: the first limit is
//   initialTimeout, each next one the previous + step, as long as it stays <= finalTimeOut. The
//   result is true as soon as any attempt's closure returns before the result is known, false
//   when the last allowed limit passes first.
// - executev2(...) has the same parameters and result, but an attempt counts only when its own
//   closure returns within its own limit: a closure of an earlier attempt that returns late is
//   ignored. asyncExecutev2 is its non-blocking twin.
// - perform(operation, timeout, maxRetries, onCompletion, onTimeout) returns at once. It runs the
//   operation (as a TOTOperation) on the task's operation queue and checks it after `timeout`
//   seconds; an unfinished attempt is followed by a new one (same timeout) while its retryCount is
//   below maxRetries, otherwise onTimeout runs. onCompletion runs when an attempt returns before
//   its own check; a late return is ignored. Exactly one of the two callbacks runs, on a
//   background queue.
// Failure: a step of zero, negative or NaN would retry forever and throws std::invalid_argument.
// Exceptions thrown by operations and closures are printed and dropped (the attempt counts as
// returned); exceptions thrown by completion and timeout callbacks of the blocking forms propagate
// to the caller.
#pragma once

#include "ktvantor/platform/Dispatch.hpp"

#include <future>

namespace ktv {

class KTTimeoutTask {
 public:
  KTTimeoutTask() = delete;

  // One attempt's work and how many attempts came before it.
  struct TOTOperation {
    Block task;
    int retryCount = 0;
  };

  static void execute(double withTimeout, const Block& completion, const Block& timeoutCallback,
                      Block operation);

  static bool execute(double initialTimeout, double finalTimeOut, double step, Block closure);
  static bool executev2(double initialTimeout, double finalTimeOut, double step, Block closure);
  [[nodiscard]] static std::future<bool> asyncExecutev2(double initialTimeout, double finalTimeOut,
                                                        double step, Block closure);

  static void perform(Block operation, double timeout, int maxRetries, Block onCompletion, Block onTimeout);
};

}  // namespace ktv
