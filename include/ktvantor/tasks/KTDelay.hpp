// KTDelay: a blocking pause. Constructing one blocks the calling thread for the given seconds
// (zero, negative or NaN: returns at once); a delayed submission to the global queue wakes it.
// Blocking inside a pool block is allowed: the worker pool is told that the thread waits.
#pragma once

namespace ktv {

class KTDelay {
 public:
  explicit KTDelay(double seconds);
};

}  // namespace ktv
