/*
 * Blocks the calling thread for the given seconds using a semaphore signalled from a delayed
 * global-queue block.
 */
#include "ktvantor/tasks/KTDelay.hpp"

#include "ktvantor/platform/Dispatch.hpp"

namespace ktv {

KTDelay::KTDelay(double seconds) {
  // Zero, negative and NaN durations return at once, without blocking.
  if (!(seconds > 0)) return;
  const DispatchSemaphore semaphore(0);
  (void)DispatchQueue::global().asyncAfter(seconds, [semaphore] { semaphore.signal(); });
  semaphore.wait();
}

}  // namespace ktv
