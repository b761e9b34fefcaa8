/*
 * Samples processor ticks and the process thread count, and reports hardware facts. KTCPU turns
 * two tick readings into user, system and idle shares, remembering the last reading so each
 * cpuLoad() call covers the time since the one before. KTCPUManager runs sample() from a KTTimer,
 * reading one process-wide KTCPU under a mutex, and hands the results to values_ on the main
 * thread.
 */
#include "ktvantor/tasks/KTCPU.hpp"

#include "ktvantor/platform/Print.hpp"
#include "ktvantor/platform/RunLoop.hpp"
#include "ktvantor/tasks/KTTimer.hpp"

#include <mutex>
#include <thread>

namespace ktv {

std::optional<KTCPU::Load> KTCPU::loadBetween(const std::optional<system::CPUTicks>& previous,
                                              const system::CPUTicks& current) {
  system::CPUTicks d = current;
  if (previous) {
    d.user -= previous->user;
    d.system -= previous->system;
    d.idle -= previous->idle;
    d.nice -= previous->nice;
  }
  const double total = static_cast<double>(d.idle + d.user + d.system + d.nice);
  if (total <= 0) return std::nullopt;  // no tick elapsed: there is no load to report
  return Load{static_cast<double>(d.user) / total, static_cast<double>(d.system) / total,
              static_cast<double>(d.idle) / total};
}

std::optional<KTCPU::Load> KTCPU::cpuLoad() {
  const auto ticks = system::readCPUTicks();
  if (!ticks) {
    print("KTCPU.cpuLoad: hostCPULoadInfo() - kern_result_t = -1");
    return std::nullopt;
  }
  // On the first call loadPrevious_ is empty, so the load covers all ticks counted so far rather
  // than a recent interval.
  auto load = loadBetween(loadPrevious_, *ticks);
  loadPrevious_ = ticks;
  return load;
}

std::optional<KTCPU::Load> KTCPU::memoryLoad() const {
  const auto ticks = system::readCPUTicks();
  if (!ticks) {
    print("Errore nel recupero delle statistiche CPU.");
    return std::nullopt;
  }
  // Always measured against no previous reading, so it reflects the cumulative counters.
  return loadBetween(std::nullopt, *ticks);
}

std::optional<int> KTCPU::threadCount() const {
  auto count = system::processThreadCount();
  if (!count) print("Errore nel recupero dei thread: -1");
  return count;
}

std::string KTThreads::text(Hardware hardware) {
  return hardware == Hardware::arm64 ? "Apple Silicon" : "Intel";
}

int KTThreads::availableCores() {
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown; at least one core is reported.
  return n == 0 ? 1 : static_cast<int>(n);
}

KTThreads::Hardware KTThreads::hardware() {
  const auto arch = system::machineArchitecture();
  if (arch.empty()) {
    print("uname: the machine architecture could not be read");
    // An unreadable architecture is reported as Hardware::intel.
    return Hardware::intel;
  }
  return arch == "aarch64" || arch == "arm64" ? Hardware::arm64 : Hardware::intel;
}

int KTThreads::osMajorVersion() {
  return system::osMajorVersion();
}

namespace {
// The process-wide sample shared by every manager.
std::mutex g_sharedCPUMutex;
KTCPU& sharedCPU() {
  static KTCPU cpu;
  return cpu;
}
}  // namespace

KTCPUManager::KTCPUManager(std::optional<double> publishInterval) : publishInterval_(publishInterval) {}

KTCPUManager::~KTCPUManager() {
  stop();
}

void KTCPUManager::start() {
  if (!timer_) timer_ = std::make_unique<KTTimer>();
  // Without an interval the timer fires each second; calling start() again reuses the existing
  // timer.
  timer_->loop("KTCPUManager", publishInterval_.value_or(1.0), true, [this] { sample(); });
}

void KTCPUManager::stop() {
  // Destroying the timer waits for a sample in progress, so none runs after stop() returns.
  timer_.reset();
}

void KTCPUManager::sample() {
  std::optional<KTCPU::Load> load;
  {
    std::lock_guard lock(g_sharedCPUMutex);
    // The lock covers cpuLoad() only, since it updates the shared previous reading.
    load = sharedCPU().cpuLoad();
  }
  const auto count = sharedCPU().threadCount();
  // The closure captures copies of values_ and the results, not this, so it does not reach through
  // this manager when it runs later on the main queue.
  auto publish = [values = values_, load, count] {
    values->cpuLoad.set(load);
    values->threads.set(count);
    // The S values are set only when a reading exists, so they keep their last good value.
    if (load) values->cpuLoadS.set(*load);
    if (count) values->threadsS.set(*count);
  };
  if (isMainThread()) {
    publish();
  } else {
    DispatchQueue::main().async(publish);
  }
}

}  // namespace ktv
