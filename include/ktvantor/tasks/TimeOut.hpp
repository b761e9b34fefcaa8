// TimeOut: runs work under a time limit; MacuTimeout: a one-shot timer of the main run loop.
//
// - TimeOut::execute(seconds, block) runs the block on the main thread after `seconds`.
// - TimeOut::execute(id, seconds, timeoutCallback, block) runs `block` on a fresh queue and returns
//   at once. When `seconds` pass before the block has returned, `timeoutCallback` runs once on the
//   main thread; when the block returns first, it never runs. The run loop must be running for
//   the callback to be called.
// - TimeOut::executeSync(...) does the same with the check on a fresh queue instead of the main run
//   loop, and blocks the caller until the block has returned or the time is up (then after the
//   timeout callback has returned). It returns true when the block finished in time.
// Work that times out is not stopped: the block keeps running in the background and its late
// return is ignored. Exceptions thrown by the block or the callbacks are printed (with `id`) and
// dropped.
#pragma once

#include "ktvantor/platform/Dispatch.hpp"

#include <string>

namespace ktv {

// A one-shot timer of the main run loop: calls `callback` on the main thread after `seconds`,
// unless invalidated first. Copies refer to the same timer; dropping them does not cancel it.
class MacuTimeout {
 public:
  MacuTimeout(double seconds, Block callback);

  // Cancels the callback if it has not started.
  void invalidate() const { timer_.cancel(); }
  [[nodiscard]] const DispatchWorkItem& timer() const { return timer_; }

 private:
  DispatchWorkItem timer_;
};

class TimeOut {
 public:
  TimeOut() = delete;

  static MacuTimeout execute(double seconds, Block block);
  static MacuTimeout execute(const std::string& id, double withTimeout, Block timeoutCallback, Block block);
  static bool executeSync(const std::string& id, double withTimeout, Block timeoutCallback, Block block);
};

}  // namespace ktv
