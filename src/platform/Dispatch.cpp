/*
 * Runs blocks on queues built over a worker pool, the main run loop and a timer thread. Serial and
 * main queues keep a FIFO of items that one owner at a time drains, with ownership held in an
 * atomic state word. Global queues hand each block straight to the pool. Concurrent queues admit
 * blocks up to the next barrier, and finishConcurrent releases whatever waits behind them. A
 * thread-local stack records the queues the calling thread is running, which current(),
 * isCurrent() and the deadlock checks read. Work items, groups, semaphores and timer sources keep
 * their state in shared heap objects, and delayed work comes back through asyncDue.
 */
#include "ktvantor/platform/Dispatch.hpp"

#include "ktvantor/platform/Print.hpp"
#include "ktvantor/platform/RunLoop.hpp"
#include "platform/QueueImpl.hpp"
#include "platform/TimerThread.hpp"
#include "platform/WorkerPool.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace ktv::detail {
namespace {
// A serial queue runs at most this many blocks per turn on a worker before giving it back.
constexpr int kDrainBatch = 256;
}  // namespace

// Stack of the queues this thread is running, innermost last. Depth can exceed kCapacity, but only
// the first kCapacity entries are stored, so every reader clamps with std::min.
constinit thread_local CurrentQueues t_currentQueues{};

// Flushes before aborting so the message reaches stderr before the process ends.
void fatalMisuse(const std::string& message) {
  std::fprintf(stderr, "ktv fatal: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// The downcast holds only for a QueueCore that is the base of a QueueImpl. It starts a new drain
// turn for the queue.
void QueueCore::releaseToDrain() noexcept {
  static_cast<QueueImpl*>(this)->scheduleDrain();
}

// Searches the whole recorded stack, so it is true when this queue is any outer level of nested
// sync calls, not only the innermost one.
bool QueueImpl::isCurrent() const {
  const auto& current = t_currentQueues;
  const int recorded = std::min(current.depth, CurrentQueues::kCapacity);
  const QueueCore* self = this;
  return std::find(current.stack, current.stack + recorded, self) != current.stack + recorded;
}

std::shared_ptr<QueueImpl> QueueImpl::current() {
  const auto& current = t_currentQueues;
  if (current.depth == 0) return nullptr;
  // When depth exceeds kCapacity, this is the last recorded entry. shared_from_this needs the
  // queue to be owned by a shared_ptr, as every queue made in this file is.
  const QueueCore* innermost = current.stack[std::min(current.depth, CurrentQueues::kCapacity) - 1];
  return const_cast<QueueImpl*>(static_cast<const QueueImpl*>(innermost))->shared_from_this();
}

// Marks the queue as current for the block's duration. Exceptions are printed and swallowed, so
// one throwing block stops neither the drain nor the worker running it. An empty block is skipped.
void QueueImpl::runBlock(const Block& block) {
  ScopedCurrentQueue current(this);
  try {
    if (block) block();
  } catch (const std::exception& e) {
    print("ktv: a block on queue " + label() + " threw: " + e.what());
  } catch (...) {
    print("ktv: a block on queue " + label() + " threw an unknown exception");
  }
}

// The barrier flag only matters for concurrent queues. Global queues submit every block as its own
// pool job, with no ordering between them.
void QueueImpl::async(Block block, bool barrier) {
  switch (role_) {
    case Role::serial:
    case Role::main:
      serialAsync(std::move(block));
      return;
    case Role::global:
      WorkerPool::instance().submit({shared_from_this(), std::move(block), false}, qos_);
      return;
    case Role::concurrent:
      concurrentAsync(std::move(block), barrier);
      return;
  }
}

// Entry point for timer-driven work. It uses the pool's overcommit submission where async uses
// plain submit, and concurrent queues pass overcommit through to startConcurrent.
void QueueImpl::asyncDue(Block block) {
  switch (role_) {
    case Role::serial:
    case Role::main:
      serialAsync(std::move(block));  // a serial queue's drain always gets a worker
      return;
    case Role::global:
      WorkerPool::instance().submitOvercommit({shared_from_this(), std::move(block), false}, qos_);
      return;
    case Role::concurrent:
      concurrentAsync(std::move(block), false, true);
      return;
  }
}

// A global queue has no ordering to respect, so f runs directly on the calling thread while the
// queue is marked current.
void QueueImpl::sync(FunctionRef<void()> f, bool barrier) {
  switch (role_) {
    case Role::serial:
    case Role::main:
      serialSync(f);
      return;
    case Role::global: {
      ScopedCurrentQueue current(this);
      f();
      return;
    }
    case Role::concurrent:
      concurrentSync(f, barrier);
      return;
  }
}

// Serial pool jobs carry no block: the job only starts a drain, which runs whatever is queued.
void QueueImpl::runPoolJob(PoolJob&& job) {
  switch (role_) {
    case Role::serial:
    case Role::main:
      drain();
      return;
    case Role::global:
      runBlock(job.block);
      return;
    case Role::concurrent:
      runBlock(job.block);
      job.block = nullptr;  // release captures before the queue lets later blocks start
      finishConcurrent(job.barrier);
      return;
  }
}

// ---- Serial queues -------------------------------------------------------------------------

void QueueImpl::serialAsync(Block block) {
  // Enqueues the block and sets both state bits in one step under mutex_. Only the caller that saw
  // kOwned clear schedules a drain, so there is one owner at a time. For example, on an idle queue
  // fetch_or returns 0 and a drain starts, while a second async finds kOwned set and only
  // enqueues.
  unsigned previous = 0;
  {
    std::lock_guard lock(mutex_);
    items_.push_back({std::move(block), nullptr, false});
    previous = serialState_.fetch_or(kOwned | kHasItems, std::memory_order_acq_rel);
  }
  if ((previous & kOwned) == 0) scheduleDrain();
}

// The main queue drains on the main run loop. Other queues drain through an overcommit pool job
// with a null block, which runPoolJob turns into drain(). The captured shared_ptr keeps the queue
// alive until its drain runs.
void QueueImpl::scheduleDrain() {
  if (role_ == Role::main) {
    postToMainLoop([self = shared_from_this()] { self->drain(); });
  } else {
    WorkerPool::instance().submitOvercommit({shared_from_this(), nullptr, false}, qos_);
  }
}

// Runs queued blocks while keeping ownership. It clears the state to 0 only under mutex_, when the
// list is empty. A turn runs at most kDrainBatch blocks on non-main queues, then reschedules
// itself. For example, with 600 items queued the turns run 256, 256, then 88.
void QueueImpl::drain() {
  // Blocks are taken in batches, one lock per batch rather than per block.
  std::vector<Item> batch;
  int ran = 0;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) {
        serialState_.store(0, std::memory_order_release);  // nobody can queue while we hold mutex_
        return;
      }
      // The main queue never yields mid-drain. It keeps running on the main loop until the list is
      // empty.
      if (ran >= kDrainBatch && role_ != Role::main) break;  // keep ownership, continue on a fresh turn
      items_.popFrontInto(batch, kDrainBatch);
    }
    for (auto it = batch.begin(); it != batch.end(); ++it) {
      // A sync turn stops the drain. The rest of the batch goes back to the front so order is
      // kept, and the state word stays set, so ownership moves to the waiter rather than being
      // released.
      if (it->turn != nullptr) {
        SyncTurn* turn = it->turn;
        {
          std::lock_guard lock(mutex_);
          items_.pushFront(std::make_move_iterator(it + 1), std::make_move_iterator(batch.end()));
        }
        turn->grant();  // ownership passes to the waiting sync caller
        return;
      }
      runBlock(it->block);
      it->block = nullptr;  // release the block's captures as soon as it has run
      ++ran;
    }
    // The vector is reused for the next batch so each turn reuses its storage.
    batch.clear();
  }
  scheduleDrain();
}

// Runs f with exclusive use of the queue. On the main queue, f is posted as a block and the caller
// waits. On other queues, a free queue is taken at once and f runs on the caller's thread without
// a worker. A busy queue enqueues a turn that the drainer grants.
void QueueImpl::serialSync(FunctionRef<void()> f) {
  if (role_ == Role::main) {
    if (isCurrent() || isMainThread())
      fatalMisuse("sync onto the main queue from the main thread would deadlock");
    SyncTurn done;
    // The block captures f and done by reference, which stay valid because this frame waits for
    // done.grant() before returning.
    serialAsync([&] {
      f();
      done.grant();
    });
    ScopedBlockingWait blocking;
    done.await();
    return;
  }
  unsigned expected = 0;
  // The state word is only ever 0 or both bits together, so 0 means free and empty.
  if (!serialState_.compare_exchange_strong(expected, kOwned, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
    // Busy. (A free queue cannot be one this thread is running, so only here can it deadlock.)
    if (isCurrent())
      fatalMisuse("sync onto the serial queue \"" + label() + "\" from one of its own blocks would deadlock");
    // Queue a turn and wait until the drainer hands the queue over.
    SyncTurn turn;
    bool mustWait = true;
    {
      std::lock_guard lock(mutex_);
      const unsigned previous = serialState_.fetch_or(kOwned | kHasItems, std::memory_order_acq_rel);
      if ((previous & kOwned) == 0) {
        mustWait = false;  // freed meanwhile, and therefore empty: it is ours now
      } else {
        items_.push_back({nullptr, &turn, false});
      }
    }
    if (mustWait) {
      ScopedBlockingWait blocking;
      turn.await();
    }
  }
  // Gives ownership back through releaseSerial on every exit, including when f throws.
  struct Release {
    QueueImpl* queue;
    ~Release() { queue->releaseSerial(); }
  } release{this};
  ScopedCurrentQueue current(this);
  f();
}

// ---- Concurrent queues ---------------------------------------------------------------------

void QueueImpl::startConcurrent(Block block, bool barrier, bool overcommit) {
  auto& pool = WorkerPool::instance();
  if (overcommit) {
    pool.submitOvercommit({shared_from_this(), std::move(block), barrier}, qos_);
  } else {
    pool.submit({shared_from_this(), std::move(block), barrier}, qos_);
  }
}

// Must be called with mutex_ held. A plain block is admitted only when nothing is queued and no
// barrier runs, so it never overtakes queued items. A barrier additionally needs running_ == 0.
// For example, with running_ == 2 a new barrier is queued, and the finish that brings running_ to
// 0 starts it.
bool QueueImpl::admitConcurrentLocked(bool barrier) {
  const bool clear = items_.empty() && !barrierActive_;
  if (clear && !barrier) {
    ++running_;
    return true;
  }
  if (clear && running_ == 0) {
    barrierActive_ = true;
    return true;
  }
  return false;
}

void QueueImpl::concurrentAsync(Block block, bool barrier, bool overcommit) {
  {
    std::lock_guard lock(mutex_);
    if (!admitConcurrentLocked(barrier)) {
      items_.push_back({std::move(block), nullptr, barrier});
      return;
    }
  }
  // The job is submitted outside the lock, after admission has already been counted.
  startConcurrent(std::move(block), barrier, overcommit);
}

// Undoes this block's admission, then admits queued items in order. Plain items go while no
// barrier is active. A barrier goes only when running_ is 0, and nothing goes after it. For
// example, with [A, B, barrier, C] queued, A and B start. The barrier starts once both finish, and
// C waits for the barrier to finish.
void QueueImpl::finishConcurrent(bool barrier) {
  std::vector<Item> ready;
  {
    std::lock_guard lock(mutex_);
    if (barrier) {
      barrierActive_ = false;
    } else {
      --running_;
    }
    while (!items_.empty()) {
      Item& front = items_.front();
      if (front.barrier) {
        if (running_ != 0 || barrierActive_) break;
        barrierActive_ = true;
      } else {
        if (barrierActive_) break;
        ++running_;
      }
      ready.push_back(std::move(front));
      items_.pop_front();
      if (barrierActive_) break;
    }
  }
  // Admitted sync turns are woken to run on their own thread, and blocks go to the pool, all
  // outside the lock.
  for (auto& item : ready) {
    if (item.turn != nullptr) {
      item.turn->grant();
    } else {
      startConcurrent(std::move(item.block), item.barrier);
    }
  }
}

// If admitted, f runs at once on the calling thread, counted in running_ or as the active barrier.
// Otherwise the caller queues a turn and waits. Either way, Finish calls finishConcurrent on exit,
// even if f throws.
void QueueImpl::concurrentSync(FunctionRef<void()> f, bool barrier) {
  SyncTurn turn;
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (!admitConcurrentLocked(barrier)) {
      if (isCurrent()) {
        fatalMisuse("sync onto the concurrent queue \"" + label() +
                    "\" from one of its own blocks waits behind a barrier and would deadlock");
      }
      items_.push_back({nullptr, &turn, barrier});
      queued = true;
    }
  }
  if (queued) {
    ScopedBlockingWait blocking;
    turn.await();
  }
  struct Finish {
    QueueImpl* queue;
    bool barrier;
    ~Finish() { queue->finishConcurrent(barrier); }
  } finish{this, barrier};
  ScopedCurrentQueue current(this);
  f();
}

// ---- Delayed submission ----------------------------------------------------------------------

namespace {
// Timer entry for asyncAfter. On firing it skips a cancelled item, and otherwise posts a copy of
// the item through asyncDue.
struct DelayedSubmission final : TimerEntry {
  DelayedSubmission(std::shared_ptr<QueueImpl> q, DispatchWorkItem i)
      : queue(std::move(q)), item(std::move(i)) {}
  void fire() override {
    if (item.isCancelled()) return;
    queue->asyncDue([item = item] { item.perform(); });
  }
  std::shared_ptr<QueueImpl> queue;
  DispatchWorkItem item;
};
}  // namespace

}  // namespace ktv::detail

// ---- Work items ------------------------------------------------------------------------------

namespace ktv::detail {
// Shared by every copy of a DispatchWorkItem. The mutex guards done and timer, while cancelled is
// atomic so it can be read without the lock.
struct WorkItemState {
  explicit WorkItemState(Block b) : block(std::move(b)) {}
  const Block block;
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<TimerToken> timer;  // the pending delayed submission, removed again by cancel()

  void markDone() {
    std::lock_guard lock(mutex);
    done = true;
    finished.notify_all();
  }
};
}  // namespace ktv::detail

namespace ktv {

using detail::QueueImpl;

DispatchWorkItem::DispatchWorkItem(Block block)
    : state_(std::make_shared<detail::WorkItemState>(std::move(block))) {}

// A cancelled item is marked done without running. Otherwise Done marks it done after the block,
// even if the block throws.
void DispatchWorkItem::perform() const {
  if (state_->cancelled.load(std::memory_order_acquire)) {
    state_->markDone();
    return;
  }
  struct Done {
    detail::WorkItemState* state;
    ~Done() { state->markDone(); }
  } done{state_.get()};
  if (state_->block) state_->block();
}

// The flag is set before taking the token under the lock, so a concurrent asyncAfter either sees
// the flag or leaves a token here for cancel to remove. A block already running is not
// interrupted.
void DispatchWorkItem::cancel() const {
  state_->cancelled.store(true, std::memory_order_release);
  std::optional<detail::TimerToken> timer;
  {
    std::lock_guard lock(state_->mutex);
    timer = std::exchange(state_->timer, std::nullopt);
  }
  // A pending delayed submission leaves the timer now, with what it holds.
  if (timer) detail::TimerThread::instance().cancel(*timer);
}

bool DispatchWorkItem::isCancelled() const {
  return state_->cancelled.load(std::memory_order_acquire);
}

// Returns once the item is done or cancelled, so waiting on a cancelled item returns at once even
// if its block is running. Without a timeout it returns true. With one, it returns false if
// neither happened in time.
bool DispatchWorkItem::wait(std::optional<double> timeoutSeconds) const {
  ScopedBlockingWait blocking;
  std::unique_lock lock(state_->mutex);
  auto ready = [this] { return state_->done || state_->cancelled.load(std::memory_order_acquire); };
  if (!timeoutSeconds) {
    state_->finished.wait(lock, ready);
    return true;
  }
  return state_->finished.wait_for(lock, toSteady(*timeoutSeconds), ready);
}

// ---- Queues ----------------------------------------------------------------------------------

DispatchQueue::DispatchQueue(std::string label, Kind kind, QoS qos)
    : impl_(std::make_shared<QueueImpl>(
          std::move(label), kind == Kind::serial ? QueueImpl::Role::serial : QueueImpl::Role::concurrent,
          qos)) {}

// Makes a private queue with the global role: every block becomes its own pool job, with no
// ordering.
DispatchQueue DispatchQueue::unorderedConcurrent(std::string label, QoS qos) {
  return DispatchQueue(std::make_shared<QueueImpl>(std::move(label), QueueImpl::Role::global, qos));
}

DispatchQueue DispatchQueue::unorderedConcurrent(LabelMaker makeLabel, std::uint64_t labelArgument, QoS qos) {
  return DispatchQueue(std::make_shared<QueueImpl>(makeLabel, labelArgument, QueueImpl::Role::global, qos));
}

// The six queues are built once, in a thread-safe static initialiser, and indexed by the QoS
// value. at() throws std::out_of_range for a value outside 0 to 5.
DispatchQueue DispatchQueue::global(QoS qos) {
  static const auto queues = [] {
    static const char* const names[] = {"ktv.global.background",     "ktv.global.utility",
                                        "ktv.global.unspecified",    "ktv.global.default",
                                        "ktv.global.user-initiated", "ktv.global.user-interactive"};
    std::vector<std::shared_ptr<QueueImpl>> all;
    all.reserve(6);
    for (int i = 0; i < 6; ++i) {
      all.push_back(std::make_shared<QueueImpl>(names[i], QueueImpl::Role::global, static_cast<QoS>(i)));
    }
    return all;
  }();
  return DispatchQueue(queues.at(static_cast<std::size_t>(qos)));
}

DispatchQueue DispatchQueue::main() {
  static const auto queue =
      std::make_shared<QueueImpl>("ktv.main-thread", QueueImpl::Role::main, QoS::userInteractive);
  return DispatchQueue(queue);
}

std::optional<DispatchQueue> DispatchQueue::current() {
  auto impl = QueueImpl::current();
  if (!impl) return std::nullopt;
  return DispatchQueue(std::move(impl));
}

QueueImpl& DispatchQueue::impl() const {
  return static_cast<QueueImpl&>(*impl_);
}

void DispatchQueue::async(Block block) const {
  impl().async(std::move(block), false);
}

void DispatchQueue::async(const DispatchWorkItem& item) const {
  // The work item is copied into the block, which keeps its state alive until the block runs.
  impl().async([item] { item.perform(); }, false);
}

void DispatchQueue::async(const DispatchGroup& group, Block block) const {
  // Entering before enqueueing keeps the count from reading zero before the block has run. Leave
  // runs group.leave() even if the block throws.
  group.enter();
  impl().async(
      [group, block = std::move(block)] {
        struct Leave {
          const DispatchGroup& group;
          ~Leave() { group.leave(); }
        } leave{group};
        if (block) block();
      },
      false);
}

void DispatchQueue::asyncBarrier(Block block) const {
  impl().async(std::move(block), true);
}

DispatchWorkItem DispatchQueue::asyncAfter(double seconds, Block block) const {
  DispatchWorkItem item(std::move(block));
  asyncAfter(seconds, item);
  return item;
}

void DispatchQueue::asyncAfter(double seconds, const DispatchWorkItem& item) const {
  asyncAfter(SteadyClock::now() + toSteady(seconds), item);
}

// Schedules first, then records the token unless the item was cancelled. In that case cancel() may
// already have run, so the token is cancelled here instead.
void DispatchQueue::asyncAfter(SteadyClock::time_point deadline, const DispatchWorkItem& item) const {
  auto& timer = detail::TimerThread::instance();
  const auto token =
      timer.schedule(deadline, std::make_shared<detail::DelayedSubmission>(impl().shared_from_this(), item));
  auto& state = *item.state_;
  {
    std::lock_guard lock(state.mutex);
    if (!state.cancelled.load(std::memory_order_acquire)) {
      state.timer = token;
      return;
    }
  }
  timer.cancel(token);  // cancelled meanwhile
}

void DispatchQueue::syncImpl(detail::FunctionRef<void()> f, bool barrier) const {
  impl().sync(f, barrier);
}

bool DispatchQueue::isCurrent() const {
  return impl().isCurrent();
}
bool DispatchQueue::ownsCallingThread() const {
  // The main queue also owns the main thread while none of its blocks is running.
  return impl().isCurrent() || (impl().role_ == QueueImpl::Role::main && isMainThread());
}
const std::string& DispatchQueue::label() const {
  return impl().label();
}
DispatchQueue::Kind DispatchQueue::kind() const {
  return impl().role_ == QueueImpl::Role::serial || impl().role_ == QueueImpl::Role::main ? Kind::serial
                                                                                          : Kind::concurrent;
}
QoS DispatchQueue::qos() const {
  return impl().qos_;
}

// ---- Semaphores ------------------------------------------------------------------------------

}  // namespace ktv

namespace ktv::detail {
// The waiters field counts threads blocked in wait, so signal can tell whether it woke one.
struct SemaphoreState {
  std::mutex mutex;
  std::condition_variable available;
  long count = 0;
  int waiters = 0;
};
}  // namespace ktv::detail

namespace ktv {

DispatchSemaphore::DispatchSemaphore(long value) : state_(std::make_shared<detail::SemaphoreState>()) {
  // A negative initial value is clamped to 0.
  state_->count = value < 0 ? 0 : value;
}

bool DispatchSemaphore::signal() const {
  // The waiter may end the semaphore's life as soon as it wakes: the state stays alive through
  // this copy until the notification is done.
  const auto state = state_;
  bool woke = false;
  {
    std::lock_guard lock(state->mutex);
    ++state->count;
    woke = state->waiters > 0;
  }
  // Notified after the unlock, the waiter does not wake only to block again on the mutex.
  if (woke) state->available.notify_one();
  // Reports whether a thread was waiting at the moment of the signal.
  return woke;
}

// The fast path takes a count without blocking. The slow path relocks, and its predicate rechecks
// count, so a signal between the two locks is not lost.
void DispatchSemaphore::wait() const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count > 0) {
      --state_->count;
      return;
    }
  }
  ScopedBlockingWait blocking;
  std::unique_lock lock(state_->mutex);
  ++state_->waiters;
  state_->available.wait(lock, [this] { return state_->count > 0; });
  --state_->waiters;
  --state_->count;
}

bool DispatchSemaphore::wait(double timeoutSeconds) const {
  return waitUntil(SteadyClock::now() + toSteady(timeoutSeconds));
}

bool DispatchSemaphore::waitUntil(SteadyClock::time_point deadline) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count > 0) {
      --state_->count;
      return true;
    }
  }
  ScopedBlockingWait blocking;
  std::unique_lock lock(state_->mutex);
  ++state_->waiters;
  // On timeout taken is false and the count is left unchanged.
  const bool taken = state_->available.wait_until(lock, deadline, [this] { return state_->count > 0; });
  --state_->waiters;
  if (taken) --state_->count;
  return taken;
}

// ---- Groups ----------------------------------------------------------------------------------

}  // namespace ktv

namespace ktv::detail {
// The count field tracks unmatched enter() calls. The notifications vector holds blocks posted
// when the count returns to zero.
struct GroupState {
  std::mutex mutex;
  std::condition_variable empty;
  long count = 0;
  std::vector<std::pair<DispatchQueue, Block>> notifications;
};
}  // namespace ktv::detail

namespace ktv {

DispatchGroup::DispatchGroup() : state_(std::make_shared<detail::GroupState>()) {}

void DispatchGroup::enter() const {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
}

// When the count reaches zero, waiters wake and the pending notifications are moved out, then
// posted after the lock is dropped. An unmatched leave is reported and ignored.
void DispatchGroup::leave() const {
  std::vector<std::pair<DispatchQueue, Block>> ready;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count == 0) {
      print("ktv: DispatchGroup.leave() without a matching enter() ignored");
      return;
    }
    if (--state_->count > 0) return;
    state_->empty.notify_all();
    ready.swap(state_->notifications);
  }
  for (auto& [queue, block] : ready) queue.async(std::move(block));
}

void DispatchGroup::wait() const {
  ScopedBlockingWait blocking;
  std::unique_lock lock(state_->mutex);
  state_->empty.wait(lock, [this] { return state_->count == 0; });
}

bool DispatchGroup::wait(double timeoutSeconds) const {
  ScopedBlockingWait blocking;
  std::unique_lock lock(state_->mutex);
  return state_->empty.wait_for(lock, toSteady(timeoutSeconds), [this] { return state_->count == 0; });
}

// With the count already at zero, the block is posted at once instead of being stored.
void DispatchGroup::notify(const DispatchQueue& queue, Block block) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count > 0) {
      state_->notifications.emplace_back(queue, std::move(block));
      return;
    }
  }
  queue.async(std::move(block));
}

}  // namespace ktv

// ---- Timer sources ---------------------------------------------------------------------------

namespace ktv::detail {

// Every schedule, resume, suspend and cancel bumps generation_, so entries armed earlier are
// ignored when they fire. A source arms only when it is scheduled and active, so it does nothing
// until resume. handlerPending_ keeps at most one handler run queued at a time.
class TimerSourceImpl : public std::enable_shared_from_this<TimerSourceImpl> {
 public:
  explicit TimerSourceImpl(std::shared_ptr<QueueImpl> queue) : queue_(std::move(queue)) {}
  ~TimerSourceImpl() { disarmLocked(); }  // nobody else can hold the lock any more
  TimerSourceImpl(const TimerSourceImpl&) = delete;
  TimerSourceImpl& operator=(const TimerSourceImpl&) = delete;

  void schedule(double after, std::optional<double> interval) {
    std::lock_guard lock(mutex_);
    next_ = SteadyClock::now() + toSteady(after);
    // A missing or non-positive interval makes the source one-shot.
    interval_ = interval && *interval > 0 ? std::optional(toSteady(*interval)) : std::nullopt;
    scheduled_ = true;
    ++generation_;
    armLocked();
  }
  void setHandler(Block handler) {
    std::lock_guard lock(mutex_);
    // The handler is stored behind a shared_ptr so a posted run can copy it and call it outside
    // the lock. Replacing it does not affect a run that already holds the old one.
    handler_ = std::make_shared<Block>(std::move(handler));
  }
  void resume() {
    std::lock_guard lock(mutex_);
    // Resuming an active or cancelled source does nothing, so cancel is permanent.
    if (active_ || cancelled_) return;
    active_ = true;
    ++generation_;
    armLocked();
  }
  void suspend() {
    std::lock_guard lock(mutex_);
    active_ = false;
    ++generation_;
    disarmLocked();
  }
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    active_ = false;
    ++generation_;
    handler_.reset();
    disarmLocked();
  }
  bool isCancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  void fire(unsigned long long generation) {
    if (shouldPostHandler(generation)) {
      // The block holds only a weak pointer, so a queued run does not keep the source alive.
      // handlerPending_ is cleared before the call, so the next firing can post again.
      queue_->asyncDue([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<Block> handler;
        {
          std::lock_guard lock(self->mutex_);
          self->handlerPending_ = false;
          if (self->cancelled_) return;
          handler = self->handler_;
        }
        if (handler && *handler) (*handler)();
      });
    }
  }

 private:
  // Re-arms a repeating source and tells whether a handler run must be posted (not while one is
  // still pending). The post happens outside the lock.
  bool shouldPostHandler(unsigned long long generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || !active_ || cancelled_) return false;
    if (interval_) {
      // Plan from the previous planned deadline; skip firings that are already past.
      const auto now = SteadyClock::now();
      next_ += *interval_;
      if (next_ <= now) {
        // Skips missed deadlines. For example, with a 1 s interval, a planned time of 10.0 and now
        // = 13.4, next_ becomes 11.0, behind = 2 + 1 = 3 (integer division of durations), and
        // next_ ends at 14.0.
        const auto behind = (now - next_) / *interval_ + 1;
        next_ += *interval_ * behind;
      }
      armLocked();
    } else {
      scheduled_ = false;
    }
    if (handlerPending_ || !handler_) return false;
    handlerPending_ = true;
    return true;
  }

  // Holds a weak pointer and the generation it was armed for, so a firing after the source is gone
  // or rearmed does nothing.
  struct Entry final : TimerEntry {
    Entry(std::weak_ptr<TimerSourceImpl> s, unsigned long long g) : source(std::move(s)), generation(g) {}
    void fire() override {
      if (auto s = source.lock()) s->fire(generation);
    }
    std::weak_ptr<TimerSourceImpl> source;
    unsigned long long generation;
  };

  // Only the latest deadline is pending; an earlier one (of an older schedule) leaves the timer.
  void armLocked() {
    // Removes any earlier deadline before arming, so at most one entry is pending.
    disarmLocked();
    if (!active_ || !scheduled_ || cancelled_) return;
    armed_ = TimerThread::instance().schedule(next_, std::make_shared<Entry>(weak_from_this(), generation_));
  }
  void disarmLocked() {
    if (armed_) TimerThread::instance().cancel(*std::exchange(armed_, std::nullopt));
  }

  const std::shared_ptr<QueueImpl> queue_;
  std::mutex mutex_;
  std::shared_ptr<Block> handler_;
  SteadyClock::time_point next_{};
  std::optional<SteadyClock::duration> interval_;
  std::optional<TimerToken> armed_;  // the pending deadline, if any
  unsigned long long generation_ = 0;
  bool scheduled_ = false;
  bool active_ = false;
  bool cancelled_ = false;
  bool handlerPending_ = false;
};

}  // namespace ktv::detail

namespace ktv {

DispatchTimerSource::DispatchTimerSource(const DispatchQueue& queue)
    : impl_(std::make_shared<detail::TimerSourceImpl>(queue.impl().shared_from_this())) {}

// The leeway argument is ignored.
void DispatchTimerSource::schedule(double afterSeconds, std::optional<double> intervalSeconds,
                                   double /*leewaySeconds*/) const {
  impl_->schedule(afterSeconds, intervalSeconds);
}
void DispatchTimerSource::setEventHandler(Block handler) const {
  impl_->setHandler(std::move(handler));
}
void DispatchTimerSource::resume() const {
  impl_->resume();
}
void DispatchTimerSource::suspend() const {
  impl_->suspend();
}
void DispatchTimerSource::cancel() const {
  impl_->cancel();
}
bool DispatchTimerSource::isCancelled() const {
  return impl_->isCancelled();
}

}  // namespace ktv
