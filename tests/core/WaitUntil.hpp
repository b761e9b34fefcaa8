// Polling helpers for tests of asynchronous behaviour.
#pragma once

#include <chrono>
#include <thread>

namespace ktvtest {

// Polls `condition` every millisecond until it holds or `seconds` have passed; returns its last
// value.
template <class P>
bool waitUntil(P&& condition, double seconds = 5.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Seconds elapsed since `start`.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace ktvtest
