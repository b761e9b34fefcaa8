// Runs RunLoop::main() on a dedicated thread for the duration of a test, so that main-queue blocks
// and main-thread callbacks run while the test body waits for them.
#pragma once

#include <ktvantor/platform/RunLoop.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace ktvtest {

class MainLoopFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs `f` on the main thread and waits for it.
  template <class F>
  void onMain(F&& f) {
    ktv::DispatchQueue::main().sync(std::forward<F>(f));
  }

  [[nodiscard]] std::thread::id mainThreadId() const { return mainThread_.get_id(); }

 private:
  std::thread mainThread_;
};

}  // namespace ktvtest
