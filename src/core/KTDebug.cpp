#include "ktvantor/core/KTDebug.hpp"

#include "ktvantor/core/detail/FreshQueue.hpp"

#include <utility>

namespace ktv {

std::atomic<bool> KTDebug::enable_{false};

void KTDebug::asyncPerform(Block block) {
  if (!enable() || !block) return;
  // The dispatch layer prints and drops an exception thrown by a queue block.
  detail::executeOnFreshQueue(true, std::move(block));
}

}  // namespace ktv
