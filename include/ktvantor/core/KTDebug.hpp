// KTDebug: a process-wide switch that decides whether debug-only blocks of code run at all.
//
// - enable() is false until setEnable(true). Reading and writing it is thread-safe.
// - perform(block) calls the block at once on the caller's thread when enabled; otherwise it does
//   nothing (the block is never called).
// - asyncPerform(block) starts the block on a fresh queue when enabled and returns at once; the
//   caller does not wait for it. Otherwise it does nothing. An exception thrown by the block is
//   printed and dropped.
#pragma once

#include "ktvantor/platform/Dispatch.hpp"

#include <atomic>
#include <utility>

namespace ktv {

class KTDebug {
 public:
  KTDebug() = delete;

  [[nodiscard]] static bool enable() { return enable_.load(std::memory_order_acquire); }
  static void setEnable(bool enable) { enable_.store(enable, std::memory_order_release); }

  // Calls the block now, on this thread, when enabled. Exceptions propagate to the caller.
  template <class F>
  static void perform(F&& block) {
    if (enable()) std::forward<F>(block)();
  }

  // Runs the block in the background when enabled; never blocks.
  static void asyncPerform(Block block);

 private:
  static std::atomic<bool> enable_;
};

}  // namespace ktv
