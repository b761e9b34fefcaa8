/*
 * Provides a repeating timer (KTTimer), one-shot main-loop calls and a fixed-count repeater
 * (KTRepeatTimer). A KTTimer owns a KTTimerState holding its own serial queue, on which a dispatch
 * timer source runs the loop closure, plus settings guarded by a mutex. loop(), stop() and
 * restartLoop() all go through onTimerQueue, and startLoop cancels the previous source before
 * making a new one. A generation counter, raised by every cancel, lets an event already queued
 * from a replaced source see that it is stale. KTRepeatTimer computes each deadline from one start
 * time, so delays do not add up.
 */
#include "ktvantor/tasks/KTTimer.hpp"

#include "ktvantor/core/detail/FreshQueue.hpp"
#include "ktvantor/core/detail/Guarded.hpp"
#include "ktvantor/platform/RunLoop.hpp"
#include "ktvantor/platform/Uuid.hpp"

#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

namespace ktv {
namespace detail {

// Shared by the KTTimer and, through weak_ptrs, by its event handlers, so a handler never keeps a
// destroyed timer's state alive.
struct KTTimerState {
  KTTimerState(std::string id, std::optional<double> tolerance) : id(std::move(id)), tolerance(tolerance) {}

  const std::string id;
  const DispatchQueue queue{"com.app.loopManager.queue", DispatchQueue::Kind::serial, QoS::userInitiated};

  mutable std::mutex mutex;
  std::string name;
  std::optional<double> tolerance;
  double interval = 1.0;
  std::shared_ptr<const Block> closure;        // the closure of the running loop
  std::shared_ptr<const Block> storedClosure;  // kept for restartLoop()
  // The live repeating source; empty after stop or destruction.
  std::optional<DispatchTimerSource> lmTimer;
  // The last item from fireOnce(), kept only so timer() can return it.
  std::optional<DispatchWorkItem> timer;
  bool isLooping = false;
  // Set by the destructor; startLoop and event handlers do nothing once it is set.
  bool destroyed = false;
  // Raised on every cancel; each handler compares it with the value it captured.
  std::uint64_t generation = 0;
};

// Shared with each scheduled step. `cancelled` and `completed` are atomics because the caller
// reads and writes them while steps run on the queue.
struct KTRepeatTimerState {
  DispatchQueue queue{"works.tarvo.ktrepeattimer." + std::to_string(nextProcessUniqueNumber()),
                      DispatchQueue::Kind::serial, QoS::userInitiated};
  // Each deadline is start + interval * index.
  SteadyClock::time_point start;
  SteadyClock::duration interval{};
  int repetitions = 0;
  Block closure;
  std::atomic<bool> cancelled{false};
  std::atomic<int> completed{0};
};

}  // namespace detail

namespace {

// Calls a caller's block, if any, printing an exception it throws instead of letting it escape.
void callGuarded(const Block& block, std::string_view what) {
  if (block) detail::invokeGuarded(what, block);
}

using detail::KTRepeatTimerState;
using detail::KTTimerState;

// Seconds truncated to whole milliseconds, as seconds; negative and NaN count as zero.
double wholeMilliseconds(double seconds) {
  // Also catches NaN, since every comparison with NaN is false.
  if (!(seconds > 0)) return 0;
  // Capped at 1e9 s before scaling. Example: 1.23456 s gives 1234 ms, so 1.234 s.
  const double ms = std::trunc(std::min(seconds, 1e9) * 1000.0);
  return ms / 1000.0;
}

// Runs `change` on the timer's queue: now when already there, else submitted asynchronously.
void onTimerQueue(const std::shared_ptr<KTTimerState>& state, std::function<void(KTTimerState&)> change) {
  // Running in place keeps the change ahead of anything the current queue task does next.
  if (state->queue.isCurrent()) {
    change(*state);
    return;
  }
  state->queue.async([state, change = std::move(change)] { change(*state); });
}

// Cancels the running source and forgets the active closure. Caller holds the mutex.
void cancelLocked(KTTimerState& s) {
  if (s.lmTimer) {
    s.lmTimer->cancel();
    s.lmTimer.reset();
  }
  s.closure.reset();
  ++s.generation;
}

// Loop steps 1 to 3, on the timer's queue.
void startLoop(KTTimerState& s, const std::weak_ptr<KTTimerState>& weak, std::string name, double interval,
               std::optional<double> tolerance, bool triggerImmediately,
               std::shared_ptr<const Block> closure) {
  std::lock_guard lock(s.mutex);
  if (s.destroyed) return;
  cancelLocked(s);
  s.name = std::move(name);
  s.interval = interval;
  s.tolerance = tolerance;
  s.closure = closure;
  // Also stored for restartLoop(), which reuses it after stop().
  s.storedClosure = std::move(closure);
  s.isLooping = true;

  const double period = wholeMilliseconds(interval);
  const double leeway = tolerance ? wholeMilliseconds(*tolerance) : 0.0;
  DispatchTimerSource source(s.queue);
  // An interval under 1 ms truncates to 0, and then no repeat interval is passed.
  // triggerImmediately makes the first event due at once.
  source.schedule(triggerImmediately ? 0.0 : period, period > 0 ? std::optional(period) : std::nullopt,
                  leeway);
  source.setEventHandler([weak, generation = s.generation] {
    auto state = weak.lock();
    if (!state) return;
    std::shared_ptr<const Block> toRun;
    {
      std::lock_guard lock(state->mutex);
      if (state->destroyed || state->generation != generation) return;
      // Copied under the lock and run after it is released, so the closure can call name(), stop()
      // or loop() without deadlocking on the non-recursive mutex.
      toRun = state->closure;
    }
    if (toRun) callGuarded(*toRun, "KTTimer");
  });
  source.resume();
  s.lmTimer = std::move(source);
}

// With triggerImmediately, the closure also runs synchronously on the calling thread, besides the
// scheduled run after `after` seconds; both share one copy of the block.
DispatchWorkItem scheduleOnMain(double after, bool triggerImmediately, Block closure) {
  auto shared = std::make_shared<const Block>(std::move(closure));
  DispatchWorkItem item =
      RunLoop::main().schedule(after, [shared] { callGuarded(*shared, "KTTimer.fireOnce"); });
  if (triggerImmediately) callGuarded(*shared, "KTTimer.fireOnce");
  return item;
}

void repeatStep(const std::shared_ptr<KTRepeatTimerState>& state, int index);

void scheduleRepeat(const std::shared_ptr<KTRepeatTimerState>& state, int index) {
  // Example: interval 2 s and index 3 give start + 6 s, however late the earlier steps ran.
  const auto deadline = state->start + state->interval * index;
  state->queue.asyncAfter(deadline, DispatchWorkItem([state, index] { repeatStep(state, index); }));
}

void repeatStep(const std::shared_ptr<KTRepeatTimerState>& state, int index) {
  // Checked only at the start of a step, so a closure that is running finishes. Steps run for
  // indexes 1 through repetitions.
  if (state->cancelled.load()) return;
  callGuarded(state->closure, "KTRepeatTimer");
  state->completed.fetch_add(1);
  if (index < state->repetitions) scheduleRepeat(state, index + 1);
}

}  // namespace

// ---- KTTimer

KTTimer::KTTimer(std::optional<double> tolerance)
    : state_(std::make_shared<KTTimerState>(newUuidString(), tolerance)) {}

KTTimer::KTTimer(std::string name, bool doLoop, double interval, std::optional<double> tolerance,
                 bool triggerImmediately, Block closure)
    : KTTimer(tolerance) {
  {
    std::lock_guard lock(state_->mutex);
    state_->name = name;
    state_->interval = interval;
    // Settings and closure are stored even when doLoop is false, so restartLoop() can start the
    // loop later.
    state_->storedClosure = std::make_shared<const Block>(closure);
  }
  if (doLoop) loop(std::move(name), interval, tolerance, triggerImmediately, std::move(closure));
}

KTTimer::KTTimer(std::string name, bool doLoop, double interval, bool triggerImmediately, Block closure)
    : KTTimer(std::move(name), doLoop, interval, std::nullopt, triggerImmediately, std::move(closure)) {}

KTTimer::~KTTimer() {
  // Null after the timer has been moved from.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->destroyed = true;
    cancelLocked(*state_);
    state_->storedClosure.reset();
  }
  // Wait for a closure that is running now, so that nothing it uses goes away under it.
  if (!state_->queue.isCurrent()) state_->queue.sync([] {});
}

KTTimer::KTTimer(KTTimer&&) noexcept = default;

// The old state goes into a temporary, so its destructor runs the same teardown as any dying
// timer.
KTTimer& KTTimer::operator=(KTTimer&& other) noexcept {
  if (this != &other) {
    KTTimer dying(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

// Asynchronous when called off the timer's queue, so isLooping() can still read false right after
// this returns.
void KTTimer::loop(std::string name, double interval, std::optional<double> tolerance,
                   bool triggerImmediately, Block closure) {
  auto shared = std::make_shared<const Block>(std::move(closure));
  std::weak_ptr<KTTimerState> weak = state_;
  onTimerQueue(state_, [weak, name = std::move(name), interval, tolerance, triggerImmediately,
                        shared = std::move(shared)](KTTimerState& s) mutable {
    startLoop(s, weak, std::move(name), interval, tolerance, triggerImmediately, std::move(shared));
  });
}

void KTTimer::loop(std::string name, double interval, bool triggerImmediately, Block closure) {
  auto shared = std::make_shared<const Block>(std::move(closure));
  std::weak_ptr<KTTimerState> weak = state_;
  onTimerQueue(state_, [weak, name = std::move(name), interval, triggerImmediately,
                        shared = std::move(shared)](KTTimerState& s) mutable {
    // The tolerance is read when the change runs on the queue, not when loop() is called.
    std::optional<double> tolerance;
    {
      std::lock_guard lock(s.mutex);
      tolerance = s.tolerance;
    }
    startLoop(s, weak, std::move(name), interval, tolerance, triggerImmediately, std::move(shared));
  });
}

void KTTimer::stop() {
  onTimerQueue(state_, [](KTTimerState& s) {
    std::lock_guard lock(s.mutex);
    cancelLocked(s);
    // storedClosure is kept, so restartLoop() can resume the loop.
    s.isLooping = false;
  });
}

void KTTimer::restartLoop() {
  std::weak_ptr<KTTimerState> weak = state_;
  // Does nothing if no closure was ever stored; a restart never triggers immediately.
  onTimerQueue(state_, [weak](KTTimerState& s) {
    std::string name;
    double interval = 0;
    std::optional<double> tolerance;
    std::shared_ptr<const Block> closure;
    {
      std::lock_guard lock(s.mutex);
      if (!s.storedClosure) return;
      name = s.name;
      interval = s.interval;
      tolerance = s.tolerance;
      closure = s.storedClosure;
    }
    startLoop(s, weak, std::move(name), interval, tolerance, false, std::move(closure));
  });
}

DispatchWorkItem KTTimer::fireOnce(double after, bool triggerImmediately, Block closure) {
  DispatchWorkItem item = scheduleOnMain(after, triggerImmediately, std::move(closure));
  std::lock_guard lock(state_->mutex);
  // Replaces any item from an earlier fireOnce().
  state_->timer = item;
  return item;
}

// The item is not recorded, so timer() does not return it.
DispatchWorkItem KTTimer::fireOnceDetached(double after, bool triggerImmediately, Block closure) {
  return scheduleOnMain(after, triggerImmediately, std::move(closure));
}

const std::string& KTTimer::id() const {
  return state_->id;
}

std::string KTTimer::name() const {
  std::lock_guard lock(state_->mutex);
  return state_->name;
}

void KTTimer::setName(std::string name) {
  std::lock_guard lock(state_->mutex);
  state_->name = std::move(name);
}

double KTTimer::interval() const {
  std::lock_guard lock(state_->mutex);
  return state_->interval;
}

std::optional<double> KTTimer::tolerance() const {
  std::lock_guard lock(state_->mutex);
  return state_->tolerance;
}

bool KTTimer::isLooping() const {
  std::lock_guard lock(state_->mutex);
  return state_->isLooping;
}

void KTTimer::setIsLooping(bool looping) {
  std::lock_guard lock(state_->mutex);
  state_->isLooping = looping;
}

std::optional<DispatchWorkItem> KTTimer::timer() const {
  std::lock_guard lock(state_->mutex);
  return state_->timer;
}

const DispatchQueue& KTTimer::queue() const {
  return state_->queue;
}

void to_json(nlohmann::ordered_json& j, const KTTimer& timer) {
  // Only the name is written; the other settings are not.
  j = nlohmann::ordered_json{{"name", timer.name()}};
}

void from_json(const nlohmann::ordered_json& j, KTTimer& timer) {
  // at() throws if "name" is absent.
  timer.setName(j.at("name").get<std::string>());
}

// ---- KTRepeatTimer

KTRepeatTimer::KTRepeatTimer(double interval, int repetitions, Block closure)
    : state_(std::make_shared<KTRepeatTimerState>()) {
  state_->start = SteadyClock::now();
  state_->interval = toSteady(interval);
  state_->repetitions = repetitions;
  state_->closure = std::move(closure);
  // Zero or negative repetitions schedule nothing; the first run comes one interval after
  // construction.
  if (repetitions > 0) scheduleRepeat(state_, 1);
}

void KTRepeatTimer::cancel() {
  // Returns without waiting for a step that is running now.
  state_->cancelled.store(true);
}

int KTRepeatTimer::completedRepetitions() const {
  return state_->completed.load();
}

}  // namespace ktv
