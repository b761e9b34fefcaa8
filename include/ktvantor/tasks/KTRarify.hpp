// Throttles that thin out a stream of calls to the same work.
//
// KTRarify lets the work run at most once per minimum interval and drops calls that come too soon:
// - A call while no run is in progress or pending runs the work at once on the caller's thread
//   when more than minimumInterval seconds have passed since the last such run (the first call
//   always runs); otherwise the work is dropped. A call exactly minimumInterval after the last run
//   is dropped.
// - A call that arrives while a run is in progress (or a deferred run is pending) becomes the
//   pending work, replacing an earlier pending one, and a deferred step is scheduled
//   minimumInterval seconds later on a fresh queue. The first deferred step runs the
//   latest pending work; later ones find nothing to run.
// Threading: calls may come from any thread; the object's state is guarded by a lock, which is
// never held while work runs. Work may call perform() on the same object. An exception thrown by
// work on the caller's thread propagates to it (the object stays usable); one thrown by deferred
// work is printed and dropped. A deferred step keeps the object's state alive until it has run.
//
// KTRarify2 lets only every n-th call through: the n-th, 2n-th, ... calls run the work on the
// caller's thread; the others are dropped. Thread-safe; an n of zero or less is refused at
// creation with std::invalid_argument.
#pragma once

#include "ktvantor/platform/Dispatch.hpp"

#include <memory>
#include <mutex>

namespace ktv {

namespace detail {
struct KTRarifyState;
}

class KTRarify {
 public:
  explicit KTRarify(double minimumInterval);
  KTRarify(const KTRarify&) = delete;
  KTRarify& operator=(const KTRarify&) = delete;

  void perform(Block work);

  [[nodiscard]] double minimumInterval() const;
  // True while a run is in progress or a deferred run is pending.
  [[nodiscard]] bool executing() const;

 private:
  std::shared_ptr<detail::KTRarifyState> state_;
};

class KTRarify2 {
 public:
  explicit KTRarify2(int executeOneIn);
  KTRarify2(const KTRarify2&) = delete;
  KTRarify2& operator=(const KTRarify2&) = delete;

  void perform(const Block& work);

  [[nodiscard]] int executeOneIn() const { return executeOneIn_; }
  // Calls counted since the last run.
  [[nodiscard]] int current() const;

 private:
  const int executeOneIn_;
  mutable std::mutex mutex_;
  int current_ = 0;
};

}  // namespace ktv
