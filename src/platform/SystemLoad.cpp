/*
 * Reads Linux procfs and sysfs files to report CPU ticks, the process's thread count, a thermal
 * state and uname facts. A missing or unreadable file gives an empty, zero or nominal result.
 * thermalState takes the worst zone state and keeps the last throttle count across calls.
 */
#include "ktvantor/platform/SystemLoad.hpp"

#include <sys/utsname.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace ktv::system {
namespace {

std::optional<long long> readNumber(const fs::path& path) {
  std::ifstream in(path);
  long long value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

std::string readWord(const fs::path& path) {
  std::ifstream in(path);
  std::string word;
  in >> word;
  return word;
}

ThermalState zoneState(const fs::path& zone) {
  const auto temp = readNumber(zone / "temp");
  if (!temp) return ThermalState::nominal;
  ThermalState state = ThermalState::nominal;
  // Trip points are read in index order, up to 32, until a type file is missing or empty. A trip
  // without a positive temperature, or one the zone has not reached, is skipped.
  for (int i = 0; i < 32; ++i) {
    const auto type = readWord(zone / ("trip_point_" + std::to_string(i) + "_type"));
    if (type.empty()) break;
    const auto trip = readNumber(zone / ("trip_point_" + std::to_string(i) + "_temp"));
    if (!trip || *trip <= 0 || *temp < *trip) continue;
    ThermalState reached = ThermalState::nominal;
    // Example: temp 85000 with a passive trip at 80000 and a hot trip at 95000 gives fair. Other
    // types count as nominal.
    if (type == "critical") {
      reached = ThermalState::critical;
    } else if (type == "hot") {
      reached = ThermalState::serious;
    } else if (type == "passive") {
      reached = ThermalState::fair;
    }
    if (reached > state) state = reached;
  }
  return state;
}

// Sum of the processors' throttle counters; the previous sum is kept to see growth.
std::optional<long long> throttleCount() {
  std::error_code ec;
  long long total = 0;
  bool any = false;
  for (const auto& cpu : fs::directory_iterator("/sys/devices/system/cpu", ec)) {
    const auto dir = cpu.path() / "thermal_throttle";
    for (const char* name : {"core_throttle_count", "package_throttle_count"}) {
      if (auto n = readNumber(dir / name)) {
        total += *n;
        any = true;
      }
    }
  }
  if (!any) return std::nullopt;
  return total;
}

}  // namespace

std::optional<CPUTicks> readCPUTicks() {
  std::ifstream in("/proc/stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  std::uint64_t v[8] = {};
  for (int i = 0; i < 8; ++i) {
    if (!(in >> v[i])) {
      // Fewer than four fields makes the line unusable; missing later fields stay zero.
      if (i < 4) return std::nullopt;
      break;
    }
  }
  // user nice system idle iowait irq softirq steal
  return CPUTicks{v[0], v[2] + v[5] + v[6] + v[7], v[3] + v[4], v[1]};
}

std::optional<int> processThreadCount() {
  std::error_code ec;
  int count = 0;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++count;
  if (ec || count == 0) return std::nullopt;
  return count;
}

ThermalState thermalState() {
  ThermalState state = ThermalState::nominal;
  std::error_code ec;
  for (const auto& zone : fs::directory_iterator("/sys/class/thermal", ec)) {
    if (zone.path().filename().string().rfind("thermal_zone", 0) != 0) continue;
    const auto s = zoneState(zone.path());
    if (s > state) state = s;
  }
  static std::mutex mutex;
  static std::optional<long long> previous;
  const auto current = throttleCount();
  std::lock_guard lock(mutex);
  // Throttle growth since the previous call lifts only nominal or fair to serious. The first call
  // only records a baseline.
  if (current && previous && *current > *previous && state < ThermalState::serious)
    state = ThermalState::serious;
  previous = current;
  return state;
}

std::string machineArchitecture() {
  utsname name{};
  if (::uname(&name) != 0) return {};
  return name.machine;
}

int osMajorVersion() {
  utsname name{};
  if (::uname(&name) != 0) return 0;
  // atoi stops at the first dot, so a release such as 6.8.0 gives 6.
  return std::atoi(name.release);
}

}  // namespace ktv::system
