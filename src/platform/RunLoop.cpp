/*
 * Keeps the process-wide main run loop. Posted blocks wait in a deque and run one at a time on
 * whichever thread calls run(). Once a dispatcher is installed, post hands each block to the
 * dispatcher instead. isMainThread checks the dispatcher's thread first, then the loop's thread,
 * and otherwise compares the kernel thread id with the process id.
 */
#include "ktvantor/platform/RunLoop.hpp"

#include "platform/QueueImpl.hpp"

#include <sys/syscall.h>
#include <unistd.h>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace ktv {

struct RunLoop::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Block> blocks;
  bool running = false;
  bool stopRequested = false;
  std::optional<std::thread::id> loopThread;
  std::function<void(Block)> dispatcher;
  std::thread::id dispatcherThread;
};

RunLoop::RunLoop() : state_(new State) {}

RunLoop& RunLoop::main() {
  // Never destroyed: blocks may be posted while the process exits.
  static RunLoop* loop = new RunLoop;
  return *loop;
}

void RunLoop::run() {
  std::unique_lock lock(state_->mutex);
  state_->loopThread = std::this_thread::get_id();
  state_->running = true;
  for (;;) {
    // Wakes on a post or a stop. A stop wins over queued blocks, which stay queued for the next
    // run(); resetting stopRequested below lets that run start.
    state_->changed.wait(lock, [this] { return state_->stopRequested || !state_->blocks.empty(); });
    if (state_->stopRequested) break;
    Block block = std::move(state_->blocks.front());
    state_->blocks.pop_front();
    // The lock is released while the block runs, so the block can post or stop without deadlock.
    // Clearing the block before relocking destroys its captures outside the mutex.
    lock.unlock();
    if (block) block();
    block = nullptr;
    lock.lock();
  }
  state_->stopRequested = false;
  state_->running = false;
}

void RunLoop::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopRequested = true;
  state_->changed.notify_all();
}

bool RunLoop::isRunning() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

void RunLoop::post(Block block) {
  std::function<void(Block)> dispatcher;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->dispatcher) {
      state_->blocks.push_back(std::move(block));
      state_->changed.notify_one();
      return;
    }
    dispatcher = state_->dispatcher;
  }
  // The dispatcher is called outside the lock, so it may post back into this loop.
  dispatcher(std::move(block));
}

DispatchWorkItem RunLoop::schedule(double seconds, Block block) {
  return DispatchQueue::main().asyncAfter(seconds, std::move(block));
}

bool isMainThread() {
  auto& loop = RunLoop::main();
  const auto self = std::this_thread::get_id();
  {
    std::lock_guard lock(loop.state_->mutex);
    if (loop.state_->dispatcher) return self == loop.state_->dispatcherThread;
    if (loop.state_->loopThread) return self == *loop.state_->loopThread;
  }
  return ::syscall(SYS_gettid) == ::getpid();
}

void setMainDispatcher(std::function<void(Block)> poster, std::thread::id mainThread) {
  auto& loop = RunLoop::main();
  std::lock_guard lock(loop.state_->mutex);
  loop.state_->dispatcher = std::move(poster);
  loop.state_->dispatcherThread = mainThread;
}

namespace detail {
void postToMainLoop(Block block) {
  RunLoop::main().post(std::move(block));
}
}  // namespace detail

}  // namespace ktv
