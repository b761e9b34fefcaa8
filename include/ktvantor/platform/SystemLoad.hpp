// Readings of the machine's load, threads and thermal state, from the Linux kernel's files.
//
// - Processor ticks: the first "cpu" line of /proc/stat. The framework speaks of four counters
//   (user, system, idle, nice); Linux's extra columns are folded in: iowait counts as idle, irq,
//   softirq and steal count as system.
// - Threads of this process: the entries of /proc/self/task.
// - Thermal state: the kernel's thermal zones (/sys/class/thermal/thermal_zone*/temp against the
//   zone's "critical", "hot" and "passive" trip points) and the processors' throttle counters
//   (/sys/devices/system/cpu/cpu*/thermal_throttle/*_throttle_count): a counter that grew since
//   the previous reading means the processor is being throttled now. A machine without either
//   (virtual machines, most containers) is always `nominal`.
// - Machine architecture and kernel release: uname(2).
// Every function is thread-safe and fails with an empty result, never an exception.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ktv::system {

struct CPUTicks {
  std::uint64_t user = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  std::uint64_t nice = 0;
};

[[nodiscard]] std::optional<CPUTicks> readCPUTicks();
[[nodiscard]] std::optional<int> processThreadCount();

enum class ThermalState : std::uint8_t { nominal, fair, serious, critical };
[[nodiscard]] ThermalState thermalState();

// The machine architecture as uname reports it ("x86_64", "aarch64", ...).
[[nodiscard]] std::string machineArchitecture();
// The major number of the kernel release ("6.1.0-18-amd64" gives 6); 0 when unknown.
[[nodiscard]] int osMajorVersion();

}  // namespace ktv::system
