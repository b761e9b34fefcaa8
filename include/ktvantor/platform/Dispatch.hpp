// The dispatch layer: queues, work items, semaphores, groups and timer sources.
//
// Every queue is served by one process-wide elastic worker pool and one timer thread:
// - Serial queues run one block at a time in submission order. `sync` on a free serial queue runs
//   the block on the caller's thread, after every block submitted before it.
// - Concurrent queues run blocks in parallel; barrier blocks wait for the blocks before them and
//   hold back the blocks after them.
// - The pool keeps about one running worker per core for concurrent queues' blocks. A worker that
//   blocks in one of the waits below (semaphore, group, `sync`, ScopedBlockingWait) lets the pool
//   add a worker at once when work is queued; a monitor notices within about 10-20 ms a worker
//   blocked any other way (a sleep, a read, a lock of the application's own) and adds one too; and
//   queued work that makes no progress for about a second gets one more worker. So blocking inside
//   blocks never starves the pool (hard cap 255 workers; idle ones retire after 5 s).
// - A serial queue with work and no worker gets a thread even when the pool is at its width, and
//   so does a delayed submission or a timer firing that falls due: deadlines never wait behind
//   busy or blocked workers.
// - Delayed submissions and timer sources are kept by the timer thread and posted to their queue
//   when due; nothing runs on the timer thread itself. A cancelled one leaves the timer at once.
// - A `sync` onto a queue the calling thread is already running on would deadlock: it is reported
//   and the process aborts instead of hanging.
// Handles (DispatchQueue, DispatchWorkItem, DispatchSemaphore, DispatchGroup, DispatchTimerSource)
// are cheap to copy; copies refer to the same object.
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define KTV_HAS_SINGLE_THREADED 1
#else
#define KTV_HAS_SINGLE_THREADED 0
#endif

namespace ktv {

// Quality-of-service classes, lowest first. The pool starts higher classes first.
enum class QoS : std::uint8_t { background, utility, unspecified, standard, userInitiated, userInteractive };

using Block = std::function<void()>;
// Makes a queue's label from a number (see DispatchQueue::unorderedConcurrent).
using LabelMaker = std::string (*)(std::uint64_t);

namespace detail {
class QueueImpl;
struct WorkItemState;
struct SemaphoreState;
struct GroupState;
class TimerSourceImpl;

// A non-owning reference to a callable, for blocks that run before the call returns.
template <class Sig>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f) noexcept  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Args... a) -> R {
          return (*static_cast<std::add_pointer_t<std::remove_reference_t<F>>>(o))(std::forward<Args>(a)...);
        }) {}
  R operator()(Args... a) const { return call_(obj_, std::forward<Args>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

// The part of a queue that `sync` reaches inline, without a call into the library: a serial
// queue's state word. kOwned: someone runs the queue's blocks (a drain or an inline sync);
// kHasItems: blocks may be queued. Blocks are only queued while the queue is owned, so a `sync`
// on a free queue takes it with one compare-and-swap and gives it back with another.
class QueueCore {
 public:
  static constexpr unsigned kOwned = 1;
  static constexpr unsigned kHasItems = 2;

  // Takes a free serial queue for an inline `sync`; false when busy or not an ordinary serial queue.
  [[nodiscard]] bool tryTakeFree() noexcept {
    if (!inlineSync_) return false;
    if (singleThreaded()) {
      if (serialState_.load(std::memory_order_relaxed) != 0) return false;
      serialState_.store(kOwned, std::memory_order_relaxed);
      return true;
    }
    unsigned expected = 0;
    return serialState_.compare_exchange_strong(expected, kOwned, std::memory_order_acquire,
                                                std::memory_order_relaxed);
  }
  // Gives a queue taken by tryTakeFree (or handed over to a waiting `sync`) back.
  void releaseSerial() noexcept {
    if (singleThreaded() && serialState_.load(std::memory_order_relaxed) == kOwned) {
      serialState_.store(0, std::memory_order_relaxed);
      return;
    }
    unsigned expected = kOwned;
    if (!serialState_.compare_exchange_strong(expected, 0, std::memory_order_release,
                                              std::memory_order_relaxed)) {
      releaseToDrain();
    }
  }

 protected:
  explicit QueueCore(bool inlineSync) : inlineSync_(inlineSync) {}
  ~QueueCore() = default;
  // Blocks were queued while the queue was owned: a drain takes over.
  void releaseToDrain() noexcept;

  std::atomic<unsigned> serialState_{0};
  const bool inlineSync_;

 private:
  // True while the process has never started a second thread: then nobody else can touch the
  // state word, and plain loads and stores do (as the C library does for its own locks). The
  // flag never turns true again, and starting a thread orders everything before it.
  static bool singleThreaded() noexcept {
#if KTV_HAS_SINGLE_THREADED
    return __libc_single_threaded != 0;
#else
    return false;
#endif
  }
};

// The queues whose blocks the calling thread is running, innermost last. Initial-exec TLS and a
// fixed array keep this to a few instructions per sync. Nesting deeper than the array is counted
// but not recorded (deadlock detection then covers the outer queues).
struct CurrentQueues {
  static constexpr int kCapacity = 32;
  const QueueCore* stack[kCapacity];
  int depth;
};
extern constinit thread_local CurrentQueues t_currentQueues __attribute__((tls_model("initial-exec")));

// Marks the calling thread as running a block of `queue` while alive.
class ScopedCurrentQueue {
 public:
  explicit ScopedCurrentQueue(const QueueCore* queue) noexcept {
    auto& current = t_currentQueues;
    if (current.depth < CurrentQueues::kCapacity) current.stack[current.depth] = queue;
    ++current.depth;
  }
  ~ScopedCurrentQueue() { --t_currentQueues.depth; }
  ScopedCurrentQueue(const ScopedCurrentQueue&) = delete;
  ScopedCurrentQueue& operator=(const ScopedCurrentQueue&) = delete;
};

// An inline `sync` turn on a queue taken with tryTakeFree: the queue is current while the turn
// lives, and given back when it ends (also when the block throws).
class InlineSyncTurn {
 public:
  explicit InlineSyncTurn(QueueCore& queue) noexcept : queue_(queue), current_(&queue) {}
  ~InlineSyncTurn() { queue_.releaseSerial(); }  // `current_` is left right after
  InlineSyncTurn(const InlineSyncTurn&) = delete;
  InlineSyncTurn& operator=(const InlineSyncTurn&) = delete;

 private:
  QueueCore& queue_;
  ScopedCurrentQueue current_;
};
}  // namespace detail

class DispatchQueue;

// A block that can be cancelled before it runs. Cancelling does not stop a block already running;
// cancelling a delayed submission that has not fallen due removes it from the timer at once.
class DispatchWorkItem {
 public:
  explicit DispatchWorkItem(Block block);

  // Runs the block on the calling thread unless the item is cancelled.
  void perform() const;
  void cancel() const;
  [[nodiscard]] bool isCancelled() const;
  // Waits until the block has run (or the item was cancelled before running). Returns false on
  // timeout.
  bool wait(std::optional<double> timeoutSeconds = std::nullopt) const;

  friend bool operator==(const DispatchWorkItem& a, const DispatchWorkItem& b) {
    return a.state_ == b.state_;
  }

 private:
  std::shared_ptr<detail::WorkItemState> state_;
  friend class DispatchQueue;
};

class DispatchGroup;

// A serial or concurrent queue of blocks (see the file comment for the ordering rules).
class DispatchQueue {
 public:
  enum class Kind : std::uint8_t { serial, concurrent };

  // Creates a new queue.
  explicit DispatchQueue(std::string label, Kind kind = Kind::serial, QoS qos = QoS::standard);

  // A new concurrent queue without barriers (asyncBarrier and syncBarrier act as their plain
  // forms). It keeps no bookkeeping, so it is cheaper to create and to submit to: meant for queues
  // made for a single fire-and-forget call.
  [[nodiscard]] static DispatchQueue unorderedConcurrent(std::string label, QoS qos);
  // The same, labelled `makeLabel(labelArgument)`, built only when the label is first read: a
  // queue made for every call of a fire-and-forget primitive then costs no label text.
  [[nodiscard]] static DispatchQueue unorderedConcurrent(LabelMaker makeLabel, std::uint64_t labelArgument,
                                                         QoS qos);
  // The process-wide concurrent queue of a quality-of-service class.
  [[nodiscard]] static DispatchQueue global(QoS qos = QoS::standard);
  // The serial queue of the main run loop (see RunLoop.hpp).
  [[nodiscard]] static DispatchQueue main();
  // The innermost queue whose block the calling thread is running, if any.
  [[nodiscard]] static std::optional<DispatchQueue> current();

  void async(Block block) const;
  void async(const DispatchWorkItem& item) const;
  // Submits a block that belongs to a group: the group is entered now and left when it has run.
  void async(const DispatchGroup& group, Block block) const;
  // On a concurrent queue: waits for earlier blocks and runs alone. On a serial queue: as async.
  void asyncBarrier(Block block) const;

  // Submits the block when `seconds` have passed (at once when zero or negative). The returned
  // item cancels the submission while it has not run.
  DispatchWorkItem asyncAfter(double seconds, Block block) const;
  void asyncAfter(double seconds, const DispatchWorkItem& item) const;
  void asyncAfter(SteadyClock::time_point deadline, const DispatchWorkItem& item) const;

  // Runs the function on this queue and returns its result, blocking the caller meanwhile.
  template <class F>
  auto sync(F&& f) const -> std::invoke_result_t<F&> {
    return syncWithResult(std::forward<F>(f), false);
  }
  // sync as a barrier (concurrent queues).
  template <class F>
  auto syncBarrier(F&& f) const -> std::invoke_result_t<F&> {
    return syncWithResult(std::forward<F>(f), true);
  }

  // True while the calling thread runs a block of this queue (also inside nested syncs).
  [[nodiscard]] bool isCurrent() const;
  // True when a block meant for this queue must run right here rather than through sync (which
  // would deadlock): the queue is current, or it is the main queue and this is the main thread
  // (a toolkit's event handler runs there outside any main-queue block).
  [[nodiscard]] bool ownsCallingThread() const;
  [[nodiscard]] const std::string& label() const;
  [[nodiscard]] Kind kind() const;
  [[nodiscard]] QoS qos() const;

  friend bool operator==(const DispatchQueue& a, const DispatchQueue& b) { return a.impl_ == b.impl_; }

 private:
  explicit DispatchQueue(std::shared_ptr<detail::QueueCore> impl) : impl_(std::move(impl)) {}
  [[nodiscard]] detail::QueueImpl& impl() const;
  void syncImpl(detail::FunctionRef<void()> f, bool barrier) const;

  template <class F>
  auto syncWithResult(F&& f, bool barrier) const -> std::invoke_result_t<F&> {
    if (impl_->tryTakeFree()) {  // a free serial queue: run here, no call into the library
      detail::InlineSyncTurn turn(*impl_);
      return f();
    }
    return syncQueued(f, barrier);
  }

  // The queued path, kept out of line: merged into the inline path, its result slot would make
  // the inline result go through memory too (a store-forwarding stall per small result).
  template <class F>
  [[gnu::noinline]] auto syncQueued(F& f, bool barrier) const -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      syncImpl([&] { f(); }, barrier);
    } else {
      std::optional<R> result;
      syncImpl([&] { result.emplace(f()); }, barrier);
      return std::move(*result);
    }
  }

  std::shared_ptr<detail::QueueCore> impl_;
  friend class detail::QueueImpl;
  friend class DispatchTimerSource;
};

// A counting semaphore. wait() blocks while the count is zero; signal() adds one.
class DispatchSemaphore {
 public:
  explicit DispatchSemaphore(long value = 0);

  // Adds one; wakes one waiter if any. Returns true when a waiter was woken.
  bool signal() const;
  void wait() const;
  // Returns false when the time ran out before the semaphore could be taken.
  [[nodiscard]] bool wait(double timeoutSeconds) const;
  [[nodiscard]] bool waitUntil(SteadyClock::time_point deadline) const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

// Tracks a set of tasks; wait() returns and notify blocks run when all have left.
class DispatchGroup {
 public:
  DispatchGroup();

  void enter() const;
  // Leaving more often than entering is a programming error: reported and ignored.
  void leave() const;
  void wait() const;
  // Returns false on timeout.
  [[nodiscard]] bool wait(double timeoutSeconds) const;
  // Submits the block to the queue once the group is empty (at once if it already is).
  void notify(const DispatchQueue& queue, Block block) const;

 private:
  std::shared_ptr<detail::GroupState> state_;
};

// A timer that posts its handler to a queue at a deadline and then, when it has an interval,
// every interval after it. Repeats are planned from the previous planned deadline (no drift);
// firings that fall due while the previous handler has not started yet are merged into one.
// The source does nothing until resume(); cancel() stops it for good. It lives as long as a
// handle to it: dropping the last handle stops it.
class DispatchTimerSource {
 public:
  explicit DispatchTimerSource(const DispatchQueue& queue);

  // First firing `afterSeconds` from now; then every `intervalSeconds` when given. `leeway` is the
  // lateness the caller accepts; it is a hint.
  void schedule(double afterSeconds, std::optional<double> intervalSeconds = std::nullopt,
                double leewaySeconds = 0) const;
  void setEventHandler(Block handler) const;
  void resume() const;
  void suspend() const;
  void cancel() const;
  [[nodiscard]] bool isCancelled() const;

 private:
  std::shared_ptr<detail::TimerSourceImpl> impl_;
};

// Marks the calling thread as blocked in a wait for as long as the object lives, so that the
// worker pool can add a worker when work is queued. Use it around any wait of the framework's own
// that may run on a pool thread (synchronous remote calls, for example).
class ScopedBlockingWait {
 public:
  ScopedBlockingWait();
  ~ScopedBlockingWait();
  ScopedBlockingWait(const ScopedBlockingWait&) = delete;
  ScopedBlockingWait& operator=(const ScopedBlockingWait&) = delete;

 private:
  bool counted_;
};

// Statistics of the worker pool, for tests and diagnostics.
struct WorkerPoolStats {
  int workers = 0;  // threads alive
  int idle = 0;     // threads waiting for work
  int blocked = 0;  // threads inside a ScopedBlockingWait
  int stalled = 0;  // threads found blocked elsewhere (sleeping, reading, in a lock of their own)
  std::size_t queued = 0;
};
[[nodiscard]] WorkerPoolStats workerPoolStats();

}  // namespace ktv
