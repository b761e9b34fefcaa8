// Fire-and-forget execution on a fresh queue, shared by core and tasks.
//
// Each call creates a new concurrent queue labelled "works.tarvo.queue." followed by a random
// decimal integer in [0, 10^15), of user-initiated quality of service when `fast` and background
// otherwise, and submits the block to it. Blocks of different calls run in parallel, in no
// particular order. The public face of this is ktv::Queue::execute (tasks/Queue.hpp); core uses
// these helpers directly because it sits below tasks.
#pragma once

#include "ktvantor/platform/Dispatch.hpp"

#include <cstdint>
#include <string>

namespace ktv::detail {

// The label of a fresh fire-and-forget queue ("works.tarvo.queue.<random>").
[[nodiscard]] std::string freshQueueLabel();

// Creates the queue for one fire-and-forget call.
[[nodiscard]] DispatchQueue makeFreshQueue(bool fast);

// Submits the block to a fresh queue. Never blocks.
void executeOnFreshQueue(bool fast, Block block);

// Submits the block to a fresh queue once `seconds` have passed (at once when zero or negative).
void executeOnFreshQueueAfter(double seconds, bool fast, Block block);

// A number never returned before in this process (1, 2, 3, ...), for unique queue labels.
[[nodiscard]] std::uint64_t nextProcessUniqueNumber();

}  // namespace ktv::detail
