// Helpers of the process tests: output collection, line lookup, elapsed time.
#pragma once

#include "ktvantor/process/KTShell.hpp"
#include "support/PrintCapture.hpp"
#include "support/TestEnvironment.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ktvtest {

// Collects output pieces from any thread and lets a test wait for a given piece.
class Pieces {
 public:
  [[nodiscard]] ktv::KTShell::OutputCallback callback() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      pieces_.push_back(text);
      changed_.notify_all();
    };
  }
  [[nodiscard]] std::vector<std::string> get() {
    std::lock_guard lock(mutex_);
    return pieces_;
  }
  [[nodiscard]] std::string joined() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& piece : pieces_) all += piece;
    return all;
  }
  // True once `piece` has arrived (false after `seconds`).
  bool waitFor(const std::string& piece, double seconds = 5) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      for (const auto& p : pieces_) {
        if (p == piece) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> pieces_;
};

// True when `lines` holds `line`.
inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// Seconds since `start`.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// True once the process has ended (gone, or a zombie), waiting up to about two seconds.
inline bool processEnds(int pid) {
  const auto running = [pid] {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  };
  for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !running();
}

}  // namespace ktvtest
