// Processor load, thread count and hardware facts.
//
// KTCPU samples the kernel's processor tick counters (see platform/SystemLoad.hpp for how Linux's
// counters map onto user, system, idle and nice). cpuLoad() gives the load of the interval since
// the previous call on the same object (the first call: since boot) and keeps the new sample;
// memoryLoad() gives the fractions of the absolute counters of a fresh reading. A KTCPU is a value:
// not thread-safe by itself; share one behind a lock.
//
// KTThreads answers the processor count, the hardware family (from the machine architecture:
// arm64/aarch64 is `arm64`, anything else `intel`) and the kernel's major version.
//
// KTCPUManager publishes, at its interval (1 second by default), the load from one process-wide
// KTCPU (so all managers share the previous sample) and the process's thread count. The values
// are set on the main thread (the main run loop must run); `cpuLoadS`/`threadsS` keep the last
// successful values when a sample fails.
#pragma once

#include "ktvantor/core/Published.hpp"
#include "ktvantor/platform/SystemLoad.hpp"

#include <memory>
#include <optional>
#include <string>

namespace ktv {

class KTTimer;

class KTCPU {
 public:
  struct Load {
    double user = 0;
    double system = 0;
    double idle = 0;
    [[nodiscard]] double occupied() const { return user + system; }
    friend bool operator==(const Load&, const Load&) = default;
  };

  // Prints a line and returns nothing when the counters cannot be read.
  [[nodiscard]] std::optional<Load> cpuLoad();
  [[nodiscard]] std::optional<Load> memoryLoad() const;
  [[nodiscard]] std::optional<int> threadCount() const;

  // The load between two samples (exposed for tests: counters may come from anywhere).
  [[nodiscard]] static std::optional<Load> loadBetween(const std::optional<system::CPUTicks>& previous,
                                                       const system::CPUTicks& current);

 private:
  std::optional<system::CPUTicks> loadPrevious_;
};

struct KTThreads {
  enum class Hardware { arm64, intel };
  // "Apple Silicon" for arm64, "Intel" for intel.
  [[nodiscard]] static std::string text(Hardware hardware);

  [[nodiscard]] static int availableCores();
  [[nodiscard]] static Hardware hardware();
  [[nodiscard]] static int osMajorVersion();
};

class KTCPUManager {
 public:
  explicit KTCPUManager(std::optional<double> publishInterval = std::nullopt);
  ~KTCPUManager();
  KTCPUManager(const KTCPUManager&) = delete;
  KTCPUManager& operator=(const KTCPUManager&) = delete;

  // Starts (or restarts) the publishing loop; the first sample is taken at once.
  void start();
  void stop();

  // The published values (absent: the latest sample failed; the "S" forms keep the last success).
  [[nodiscard]] Published<std::optional<KTCPU::Load>>& cpuLoad() { return values_->cpuLoad; }
  [[nodiscard]] Published<std::optional<int>>& threads() { return values_->threads; }
  [[nodiscard]] Published<KTCPU::Load>& cpuLoadS() { return values_->cpuLoadS; }
  [[nodiscard]] Published<int>& threadsS() { return values_->threadsS; }

  [[nodiscard]] std::optional<double> publishInterval() const { return publishInterval_; }

 private:
  struct Values {
    Published<std::optional<KTCPU::Load>> cpuLoad;
    Published<std::optional<int>> threads;
    Published<KTCPU::Load> cpuLoadS;
    Published<int> threadsS;
  };
  // Shared with the blocks posted to the main thread, which may run after the manager is gone.
  std::shared_ptr<Values> values_ = std::make_shared<Values>();
  void sample();

  std::optional<double> publishInterval_;
  std::unique_ptr<KTTimer> timer_;
};

}  // namespace ktv
