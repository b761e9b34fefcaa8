// Fills the worker pool with blocks that hold their workers for a while, for tests of what must
// still run meanwhile.
#pragma once

#include <ktvantor/platform/Dispatch.hpp>

#include <chrono>
#include <thread>

namespace ktvtest {

// Twice as many blocks as there are cores, each holding its worker for `seconds`: sleeping (blocked
// outside any wait the pool is told about) or computing. The destructor waits until they have all
// ended, so that they hold no workers into later tests.
class PoolLoad {
 public:
  enum class Kind { sleep, compute };

  explicit PoolLoad(double seconds, Kind kind = Kind::sleep) {
    const unsigned cores = std::thread::hardware_concurrency();
    const int blocks = 2 * static_cast<int>(cores == 0 ? 2 : cores);
    const auto hold = std::chrono::duration<double>(seconds);
    for (int i = 0; i < blocks; ++i) {
      ktv::DispatchQueue::global(ktv::QoS::userInitiated).async(group_, [hold, kind] {
        if (kind == Kind::sleep) {
          std::this_thread::sleep_for(hold);
          return;
        }
        const auto end = std::chrono::steady_clock::now() + hold;
        while (std::chrono::steady_clock::now() < end) {
        }
      });
    }
  }
  ~PoolLoad() { (void)group_.wait(60.0); }
  PoolLoad(const PoolLoad&) = delete;
  PoolLoad& operator=(const PoolLoad&) = delete;

 private:
  ktv::DispatchGroup group_;
};

}  // namespace ktvtest
