// Mounted volumes on Linux: the mount table, capacities, identities and the storage medium.
//
// Sources: the mount table of this process (/proc/self/mountinfo), statvfs for capacities, the
// block devices' UUID and label links (/dev/disk/by-uuid, /dev/disk/by-label) for identities, and
// the block layer's rotational flag (/sys/class/block/<dev>, or its parent disk for a partition,
// then queue/rotational) for the medium type. Every function reads the system at each call;
// nothing is cached here (callers memoise). All functions are safe to call from any thread, never
// throw, and report what cannot be read as an empty result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ktv::volumes {

// One line of the mount table.
struct MountEntry {
  std::filesystem::path mountPoint;  // with the table's octal escapes ("\040") undone
  std::string source;                // "/dev/sda1", "server:/export", "proc", ...
  std::string fileSystemType;        // "ext4", "nfs4", "fuse.sshfs", ...
  unsigned major = 0;                // the st_dev of files on this file system
  unsigned minor = 0;
  bool readOnly = false;
};

// Parses mountinfo text (see proc(5)). Malformed lines are skipped. When several entries share a
// mount point only the last (the one visible) is kept, in the position of the last.
[[nodiscard]] std::vector<MountEntry> parseMountInfo(std::string_view text);

// The mount table of this process (empty when /proc/self/mountinfo cannot be read).
[[nodiscard]] std::vector<MountEntry> mounts();

// The entry of the file system holding `path` (the path need not exist: its nearest existing
// ancestor counts). Matched by device number, else by the longest mount point prefix.
[[nodiscard]] std::optional<MountEntry> mountContaining(const std::filesystem::path& path);

// Kernel and virtual file systems that hold no user data (proc, sysfs, cgroup, devpts, ...).
// tmpfs is not among them.
[[nodiscard]] bool isPseudoFileSystem(std::string_view type);
// File systems reached over the network (nfs, cifs, smb3, sshfs, davfs, ...).
[[nodiscard]] bool isNetworkFileSystem(std::string_view type);

// Sizes in bytes of the file system holding `path`, from statvfs: `total` its size, `free` the
// free space, `available` the free space an unprivileged user may fill.
struct Capacity {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  std::uint64_t available = 0;
};
[[nodiscard]] std::optional<Capacity> capacity(const std::filesystem::path& path);

// The UUID of the entry's block device as the UUID links name it (lower-case hex for most file
// systems, "ABCD-1234" for FAT). The device is matched by the link target's device number or path.
[[nodiscard]] std::optional<std::string> uuid(
    const MountEntry& entry, const std::filesystem::path& byUuidFolder = "/dev/disk/by-uuid");
// The file system label of the entry's block device, the "\xNN" escapes of the link names undone.
[[nodiscard]] std::optional<std::string> label(
    const MountEntry& entry, const std::filesystem::path& byLabelFolder = "/dev/disk/by-label");

// The kernel name of the entry's block device ("sda2", "nvme0n1p1", "vda"); empty for file systems
// without one.
[[nodiscard]] std::optional<std::string> blockDeviceName(
    const MountEntry& entry, const std::filesystem::path& sysBlockFolder = "/sys/class/block");

// True when the block device `disk` ("sda", "sda2", "/dev/nvme0n1p1") does not rotate (an SSD or
// flash medium), false when it does; empty when the device or its flag is unknown. A partition
// answers for its disk.
[[nodiscard]] std::optional<bool> isSolidState(
    std::string_view disk, const std::filesystem::path& sysBlockFolder = "/sys/class/block");

// True when the block device (or, for a partition, its disk) is removable media; empty when
// unknown.
[[nodiscard]] std::optional<bool> isRemovable(
    std::string_view disk, const std::filesystem::path& sysBlockFolder = "/sys/class/block");

// True when the mount point belongs to the system rather than to storage a user browses: below
// /proc, /sys, /dev or /run (except /run/media).
[[nodiscard]] bool isSystemMountPoint(const std::filesystem::path& mountPoint);

}  // namespace ktv::volumes
