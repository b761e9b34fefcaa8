/*
 * Builds a new concurrent dispatch queue with a fixed label at standard priority.
 */
#include "ktvantor/core/KTConcurrentArray.hpp"

namespace ktv::detail {

DispatchQueue makeConcurrentArrayQueue() {
  return DispatchQueue("SynchronizedArrayAccess", DispatchQueue::Kind::concurrent, QoS::standard);
}

}  // namespace ktv::detail
