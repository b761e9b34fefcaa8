#include "ktvantor/core/KTThreadSafeSet.hpp"

#include "ktvantor/core/detail/FreshQueue.hpp"

#include <string>

namespace ktv::detail {

// Each set gets its own serial background queue, its label made distinct by a process-unique
// number.
DispatchQueue makeThreadSafeSetQueue() {
  return DispatchQueue("works.tarvo.ktthreadsafeset." + std::to_string(nextProcessUniqueNumber()),
                       DispatchQueue::Kind::serial, QoS::background);
}

}  // namespace ktv::detail
