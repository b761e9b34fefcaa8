#include "support/MainLoopFixture.hpp"

#include <chrono>

namespace ktvtest {

void MainLoopFixture::SetUp() {
  mainThread_ = std::thread([] { ktv::RunLoop::main().run(); });
  // Wait until the loop runs on its thread, so isMainThread() answers for that thread.
  ktv::DispatchSemaphore started;
  ktv::DispatchQueue::main().async([started] { started.signal(); });
  ASSERT_TRUE(started.wait(10.0)) << "the main run loop did not start";
}

void MainLoopFixture::TearDown() {
  ktv::RunLoop::main().stop();
  if (mainThread_.joinable()) mainThread_.join();
}

}  // namespace ktvtest
