/*
 * Races a block against a deadline. An atomic compare-exchange in Race lets only the first of
 * "block returned" and "time ran out" act. execute() returns a MacuTimeout whose main-loop timer
 * is invalidated if the block finishes first. executeSync() blocks the caller until one side
 * settles. Neither path stops the block; a late block still runs to its end.
 */
#include "ktvantor/tasks/TimeOut.hpp"

#include "ktvantor/core/detail/Guarded.hpp"
#include "ktvantor/platform/RunLoop.hpp"
#include "ktvantor/tasks/Queue.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

namespace ktv {
namespace {

// Calls a caller's block, if any, printing an exception it throws instead of letting it escape.
void callGuarded(const Block& block, std::string_view what) {
  if (block) detail::invokeGuarded(what, block);
}

void runGuarded(const Block& block, const std::string& id) {
  callGuarded(block, "TimeOut.execute (" + id + ")");
}

// Who came first: the block returning or the time running out.
struct Race {
  // Once it leaves `running`, the outcome never changes.
  enum : int { running, finished, timedOut };
  std::atomic<int> outcome{running};
  bool settle(int to) {
    int expected = running;
    // Succeeds for exactly one caller; every later settle returns false.
    return outcome.compare_exchange_strong(expected, to);
  }
};

}  // namespace

MacuTimeout::MacuTimeout(double seconds, Block callback)
    : timer_(RunLoop::main().schedule(seconds, std::move(callback))) {}

MacuTimeout TimeOut::execute(double seconds, Block block) {
  return MacuTimeout(seconds, [block = std::move(block)] { runGuarded(block, "after"); });
}

MacuTimeout TimeOut::execute(const std::string& id, double withTimeout, Block timeoutCallback, Block block) {
  auto race = std::make_shared<Race>();
  MacuTimeout timeout(withTimeout, [race, id, timeoutCallback = std::move(timeoutCallback)] {
    if (race->settle(Race::timedOut)) runGuarded(timeoutCallback, id);
  });
  // The handle is captured by copy, so the block can invalidate the timer after it returns first.
  Queue::execute(true, [race, id, block = std::move(block), timeout] {
    runGuarded(block, id);
    if (race->settle(Race::finished)) timeout.invalidate();
  });
  return timeout;
}

bool TimeOut::executeSync(const std::string& id, double withTimeout, Block timeoutCallback, Block block) {
  auto race = std::make_shared<Race>();
  const DispatchSemaphore decided(0);
  Queue::execute(withTimeout, true, [race, id, decided, timeoutCallback = std::move(timeoutCallback)] {
    if (!race->settle(Race::timedOut)) return;
    runGuarded(timeoutCallback, id);
    // Only the winner signals, so wait() is released exactly once.
    decided.signal();
  });
  Queue::execute(true, [race, id, decided, block = std::move(block)] {
    runGuarded(block, id);
    if (race->settle(Race::finished)) decided.signal();
  });
  decided.wait();
  // True only if the block returned before the time ran out.
  return race->outcome.load() == Race::finished;
}

}  // namespace ktv
