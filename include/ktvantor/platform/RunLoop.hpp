// The main run loop: the application's main thread runs RunLoop::main().run(), which executes the
// blocks of DispatchQueue::main() and the run loop's one-shot timers, in order, until stop().
//
// A toolkit application that has a loop of its own installs a poster with setMainDispatcher();
// from then on main-queue blocks are handed to that poster (which must run them on the toolkit's
// main thread, in order) and run() is not needed.
//
// isMainThread() is true on the thread running the loop (or the thread the toolkit declared); when
// no loop has run yet, on the process's initial thread.
#pragma once

#include "ktvantor/platform/Dispatch.hpp"

#include <functional>
#include <thread>

namespace ktv {

class RunLoop {
 public:
  [[nodiscard]] static RunLoop& main();

  // Runs the loop on the calling thread until stop(); that thread becomes the main thread.
  void run();
  // Asks the loop to return from run() after the block it is running. Blocks still queued stay
  // queued for the next run(). A stop() while the loop is not running makes the next run()
  // return at once.
  void stop();
  [[nodiscard]] bool isRunning() const;

  // Runs the block on the main thread, after the blocks posted before it.
  void post(Block block);
  // A one-shot timer: runs the block on the main thread when `seconds` have passed, unless the
  // returned item was cancelled first.
  DispatchWorkItem schedule(double seconds, Block block);

  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

 private:
  RunLoop();
  struct State;
  State* state_;
  friend bool isMainThread();
  friend void setMainDispatcher(std::function<void(Block)>, std::thread::id);
};

// True on the main thread (see above).
[[nodiscard]] bool isMainThread();

// Installs the toolkit's poster: `poster(block)` must run `block` later on `mainThread`, in the
// order posted. An empty poster returns to RunLoop::main().
void setMainDispatcher(std::function<void(Block)> poster,
                       std::thread::id mainThread = std::this_thread::get_id());

}  // namespace ktv
