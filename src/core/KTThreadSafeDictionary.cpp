#include "ktvantor/core/KTThreadSafeDictionary.hpp"

namespace ktv::detail {

// Each dictionary gets its own serial queue, named apart by a process-unique number, at
// unspecified QoS.
DispatchQueue makeThreadSafeDictionaryQueue() {
  return DispatchQueue("works.tarvo.ktthreadsafedictionary." + std::to_string(nextProcessUniqueNumber()),
                       DispatchQueue::Kind::serial, QoS::unspecified);
}

}  // namespace ktv::detail
