// Collects the lines printed through ktv::print while it lives (and restores standard output
// afterwards), so tests can check the framework's diagnostic lines.
#pragma once

#include <ktvantor/platform/Print.hpp>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ktvtest {

class PrintCapture {
 public:
  PrintCapture() {
    ktv::setPrintSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~PrintCapture() { ktv::setPrintSink({}); }
  PrintCapture(const PrintCapture&) = delete;
  PrintCapture& operator=(const PrintCapture&) = delete;

  [[nodiscard]] std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // True when one of the lines printed so far starts with `prefix`.
  [[nodiscard]] bool anyStartsWith(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (std::string_view(line).substr(0, prefix.size()) == prefix) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace ktvtest
