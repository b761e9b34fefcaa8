#include "ktvantor/core/KTThreadSafeArray.hpp"

namespace ktv {

const DispatchQueue& KTThreadSafeArrayCBQueue() {
  // Never destroyed: blocks may still be submitted to it while the process exits.
  static const auto* queue = new DispatchQueue("com.example.threadSafeArray.cbQueue",
                                               DispatchQueue::Kind::serial, QoS::userInitiated);
  return *queue;
}

namespace detail {
DispatchQueue makeThreadSafeArrayQueue() {
  return DispatchQueue("com.example.threadSafeArray.serial", DispatchQueue::Kind::serial, QoS::userInitiated);
}
}  // namespace detail

}  // namespace ktv
