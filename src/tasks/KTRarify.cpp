#include "ktvantor/tasks/KTRarify.hpp"

#include "ktvantor/core/detail/Guarded.hpp"
#include "ktvantor/tasks/Queue.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace ktv {
namespace detail {

struct KTRarifyState {
  explicit KTRarifyState(double minimumInterval) : minimumInterval(minimumInterval) {}

  const double minimumInterval;
  mutable std::mutex mutex;
  std::optional<SteadyClock::time_point> lastCall;  // absent: the first call always runs
  bool executing = false;
  Block closure;  // pending work of a call that came while executing
};

}  // namespace detail

namespace {

// Calls a caller's block, if any, printing an exception it throws instead of letting it escape.
void callGuarded(const Block& block, std::string_view what) {
  if (block) detail::invokeGuarded(what, block);
}

using detail::KTRarifyState;

// The deferred step: runs the latest pending work, if any, then ends the run unless newer work
// became pending meanwhile (its own deferred step will run it).
void deferredStep(const std::shared_ptr<KTRarifyState>& state) {
  Block work;
  {
    std::lock_guard lock(state->mutex);
    work = std::move(state->closure);
    state->closure = nullptr;
    if (!work) return;
  }
  callGuarded(work, "KTRarify.perform (deferred)");
  std::lock_guard lock(state->mutex);
  if (!state->closure) state->executing = false;
}

}  // namespace

KTRarify::KTRarify(double minimumInterval) : state_(std::make_shared<KTRarifyState>(minimumInterval)) {}

void KTRarify::perform(Block work) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->executing) {
      state_->closure = std::move(work);
      Queue::execute(state_->minimumInterval, true, [state = state_] { deferredStep(state); });
      return;
    }
    const auto now = SteadyClock::now();
    if (state_->lastCall &&
        !(std::chrono::duration<double>(now - *state_->lastCall).count() > state_->minimumInterval)) {
      return;  // too soon: dropped
    }
    state_->lastCall = now;
    state_->executing = true;
  }
  // Runs outside the lock, so work may call perform() again (it then becomes pending).
  struct EndRun {
    KTRarifyState& state;
    ~EndRun() {
      std::lock_guard lock(state.mutex);
      if (!state.closure) state.executing = false;
    }
  } endRun{*state_};
  if (work) work();
}

double KTRarify::minimumInterval() const {
  return state_->minimumInterval;
}

bool KTRarify::executing() const {
  std::lock_guard lock(state_->mutex);
  return state_->executing;
}

KTRarify2::KTRarify2(int executeOneIn) : executeOneIn_(executeOneIn) {
  if (executeOneIn <= 0) {
    throw std::invalid_argument("KTRarify2: executeOneIn must be at least 1, got " +
                                std::to_string(executeOneIn));
  }
}

void KTRarify2::perform(const Block& work) {
  {
    std::lock_guard lock(mutex_);
    if (++current_ != executeOneIn_) return;
    current_ = 0;
  }
  if (work) work();
}

int KTRarify2::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace ktv
