// Mounted volumes read from /proc/self/mountinfo, statvfs, /dev/disk/by-uuid and by-label, and
// the block layer's rotational flag in /sys/class/block.
#include "ktvantor/platform/Volumes.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace ktv::volumes {
namespace detail {

// Undoes the octal escapes ("\040") the kernel writes for spaces, tabs, new lines and backslashes.
std::string unescapeOctal(std::string_view text) {
  // A backslash is treated as an escape only when exactly three octal digits follow it; anything
  // else is copied unchanged.
  const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && isOctal(text[i + 1]) && isOctal(text[i + 2]) &&
        isOctal(text[i + 3])) {
      // Each digit supplies three bits: "\040" gives (0<<6)|(4<<3)|0 = 32, a space.
      out.push_back(
          static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Undoes the "\xNN" escapes of udev's link names (a space in a label is "\x20").
std::string unescapeHex(std::string_view text) {
  const auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a backslash, an 'x' and two hex digits of either case form an escape; a lone backslash
    // or a bad digit is kept as text.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hexValue(text[i + 2]) >= 0 &&
        hexValue(text[i + 3]) >= 0) {
      // "\x20" gives 2*16+0 = 32, a space.
      out.push_back(static_cast<char>(hexValue(text[i + 2]) * 16 + hexValue(text[i + 3])));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Splits on spaces and treats a run of spaces as one separator; the views point into `line`, which
// must outlive them, and a blank line gives no fields.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    const std::size_t end = std::min(line.find(' ', pos), line.size());
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// Compares whole comma-separated items, so "ro" matches "rw,ro" but not "rootcontext=x"; the <=
// bound also tests the item after the last comma.
bool hasOption(std::string_view options, std::string_view option) {
  std::size_t pos = 0;
  while (pos <= options.size()) {
    const std::size_t end = std::min(options.find(',', pos), options.size());
    if (options.substr(pos, end - pos) == option) return true;
    pos = end + 1;
  }
  return false;
}

// True when `prefix` is `path` or one of its ancestors (compared component by component).
bool isPathPrefix(const fs::path& prefix, const fs::path& path) {
  // Comparing components rather than characters keeps "/run" from matching "/runner".
  auto p = path.begin();
  for (auto it = prefix.begin(); it != prefix.end(); ++it, ++p) {
    if (it->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *it) return false;
  }
  return true;
}

// The path itself when it exists, else its nearest existing ancestor, made canonical.
std::optional<fs::path> nearestExisting(const fs::path& path) {
  std::error_code ec;
  // Relative paths are resolved against the current directory first, so the walk up below always
  // ends at the root.
  fs::path current = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  while (true) {
    // canonical fails while the path does not exist, and each failure moves one level up:
    // "/mnt/disk/new/file" falls back to "/mnt/disk" if that exists, with symlinks resolved.
    fs::path canonical = fs::canonical(current, ec);
    if (!ec) return canonical;
    if (!current.has_relative_path()) return std::nullopt;
    current = current.parent_path();
  }
}

std::optional<std::string> readFirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  // A file that cannot be opened or is empty gives no value; trailing carriage returns and spaces
  // are dropped.
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Finds the link in `folder` whose target is the entry's block device; returns the link's name.
std::optional<std::string> linkNameForDevice(const MountEntry& entry, const fs::path& folder) {
  std::error_code ec;
  std::optional<fs::path> source;
  // Only an absolute source names a file to resolve; a non-path source such as "proc" is never
  // compared by path.
  if (!entry.source.empty() && entry.source.front() == '/') {
    fs::path canonical = fs::canonical(entry.source, ec);
    if (!ec) source = canonical;
  }
  // An unreadable folder ends the loop at once and gives no value; links whose targets cannot be
  // resolved are skipped, and the first match in directory order wins.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkEc;
    const fs::path target = fs::canonical(it->path(), linkEc);
    if (linkEc) continue;
    struct stat st {};
    // Matching by device numbers also finds the link when the source names the device through some
    // other path.
    if (entry.major != 0 && ::stat(target.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
        ::major(st.st_rdev) == entry.major && ::minor(st.st_rdev) == entry.minor) {
      return it->path().filename().string();
    }
    if (source && *source == target) return it->path().filename().string();
  }
  return std::nullopt;
}

}  // namespace detail

// Reads lines such as "25 1 8:2 / /data rw,relatime shared:1 - ext4 /dev/sda2 rw" (device 8:2,
// mount point /data, type ext4, source /dev/sda2); the number of optional fields before "-"
// varies, so the dash is searched for.
std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    const auto fields = detail::splitFields(line);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // Needs six fields before the dash (id through options) and a type plus a source after it; any
    // other line is skipped.
    if (fields.size() < 6 || separator == fields.end() || fields.end() - separator < 3 ||
        separator - fields.begin() < 6) {
      continue;
    }
    MountEntry entry;
    const std::string_view device = fields[2];
    const std::size_t colon = device.find(':');
    if (colon == std::string_view::npos) continue;
    try {
      entry.major = static_cast<unsigned>(std::stoul(std::string(device.substr(0, colon))));
      entry.minor = static_cast<unsigned>(std::stoul(std::string(device.substr(colon + 1))));
    } catch (const std::exception&) {
      continue;
    }
    entry.mountPoint = detail::unescapeOctal(fields[4]);
    entry.readOnly = detail::hasOption(fields[5], "ro");
    entry.fileSystemType = detail::unescapeOctal(separator[1]);
    entry.source = detail::unescapeOctal(separator[2]);
    // A later mount on the same point hides the earlier one.
    std::erase_if(entries, [&](const MountEntry& e) { return e.mountPoint == entry.mountPoint; });
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<MountEntry> mounts() {
  // An unreadable file gives an empty table.
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return parseMountInfo(text.str());
}

std::optional<MountEntry> mountContaining(const fs::path& path) {
  // A path that does not exist yet is judged by its nearest existing ancestor.
  const auto target = detail::nearestExisting(path);
  if (!target) return std::nullopt;
  const auto table = mounts();
  struct stat st {};
  // If stat fails, only the longest-prefix rule is used.
  const bool haveDevice = ::stat(target->c_str(), &st) == 0;
  const MountEntry* best = nullptr;
  const MountEntry* bestByDevice = nullptr;
  for (const auto& entry : table) {
    if (!detail::isPathPrefix(entry.mountPoint, *target)) continue;
    const auto length = entry.mountPoint.native().size();
    // Ties keep the earlier entry, because only a strictly longer mount point replaces it.
    if (best == nullptr || length > best->mountPoint.native().size()) best = &entry;
    if (haveDevice && ::major(st.st_dev) == entry.major && ::minor(st.st_dev) == entry.minor &&
        (bestByDevice == nullptr || length > bestByDevice->mountPoint.native().size())) {
      bestByDevice = &entry;
    }
  }
  // The device match wins: with "/" on 8:1 and "/home" on 8:3, a file whose st_dev is 8:3 gets
  // "/home", even when a longer prefix exists on another device.
  if (bestByDevice != nullptr) return *bestByDevice;
  if (best != nullptr) return *best;
  return std::nullopt;
}

bool isPseudoFileSystem(std::string_view type) {
  static constexpr std::array<std::string_view, 24> kinds = {
      "proc",       "sysfs",   "devtmpfs",  "devpts", "cgroup",      "cgroup2",
      "securityfs", "debugfs", "tracefs",   "pstore", "bpf",         "configfs",
      "fusectl",    "mqueue",  "hugetlbfs", "autofs", "binfmt_misc", "efivarfs",
      "rpc_pipefs", "nsfs",    "selinuxfs", "ramfs",  "nfsd",        "fuse.gvfsd-fuse"};
  // An exact, case-sensitive match on the type string; FUSE mounts are listed by their full
  // "fuse." subtype.
  return std::find(kinds.begin(), kinds.end(), type) != kinds.end();
}

bool isNetworkFileSystem(std::string_view type) {
  static constexpr std::array<std::string_view, 16> kinds = {
      "nfs",         "nfs4",        "cifs",      "smb3",          "smbfs", "ncpfs",
      "afs",         "9p",          "ceph",      "glusterfs",     "davfs", "fuse.sshfs",
      "fuse.davfs2", "fuse.rclone", "fuse.s3fs", "fuse.glusterfs"};
  return std::find(kinds.begin(), kinds.end(), type) != kinds.end();
}

std::optional<Capacity> capacity(const fs::path& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  // Block counts are in units of f_frsize, with f_bsize used when that is zero: 1,000,000 blocks
  // of 4096 bytes give 4,096,000,000 bytes.
  const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  // Total, free (including blocks reserved for the superuser) and available to unprivileged users,
  // in that order.
  return Capacity{static_cast<std::uint64_t>(vfs.f_blocks) * unit,
                  static_cast<std::uint64_t>(vfs.f_bfree) * unit,
                  static_cast<std::uint64_t>(vfs.f_bavail) * unit};
}

std::optional<std::string> uuid(const MountEntry& entry, const fs::path& byUuidFolder) {
  return detail::linkNameForDevice(entry, byUuidFolder);
}

std::optional<std::string> label(const MountEntry& entry, const fs::path& byLabelFolder) {
  auto name = detail::linkNameForDevice(entry, byLabelFolder);
  if (!name) return std::nullopt;
  // Label links may hold escaped characters, so the name is unescaped; uuid returns its link name
  // as it is.
  return detail::unescapeHex(*name);
}

std::optional<std::string> blockDeviceName(const MountEntry& entry, const fs::path& sysBlockFolder) {
  if (entry.major != 0) {
    // Each sysfs block entry has a "dev" file holding "major:minor"; the entry that reads "8:2"
    // for device 8:2 returns its folder name, such as "sda2".
    const std::string wanted = std::to_string(entry.major) + ":" + std::to_string(entry.minor);
    std::error_code ec;
    for (fs::directory_iterator it(sysBlockFolder, ec), end; !ec && it != end; it.increment(ec)) {
      if (detail::readFirstLine(it->path() / "dev") == wanted) return it->path().filename().string();
    }
  }
  // Used when the numbers are 0 or nothing matched: a /dev source is resolved, so a by-label link
  // that points to "/dev/sdb1" gives "sdb1".
  if (entry.source.rfind("/dev/", 0) == 0) {
    std::error_code ec;
    const fs::path device = fs::canonical(entry.source, ec);
    if (!ec) return device.filename().string();
  }
  return std::nullopt;
}

namespace detail {

// The sysfs folder of the disk itself: the device's folder, or its parent for a partition.
std::optional<fs::path> diskFolder(std::string_view disk, const fs::path& sysBlockFolder) {
  if (disk.rfind("/dev/", 0) == 0) disk.remove_prefix(5);
  // A name with a slash, or a dot entry, is rejected so that the lookup stays one entry directly
  // inside sysBlockFolder; "/dev/sda2" and "sda2" are both accepted.
  if (disk.empty() || disk.find('/') != std::string_view::npos || disk == "." || disk == "..")
    return std::nullopt;
  std::error_code ec;
  fs::path device = sysBlockFolder / std::string(disk);
  if (!fs::exists(device, ec)) return std::nullopt;
  // Only partitions have a "partition" file; following the entry's link places it inside its
  // disk's folder, so the parent is the disk, for example sda for sda2.
  if (fs::exists(device / "partition", ec)) {
    const fs::path canonical = fs::canonical(device, ec);
    if (ec) return std::nullopt;
    return canonical.parent_path();
  }
  return device;
}

std::optional<bool> readFlag(const std::optional<fs::path>& folder, const fs::path& file) {
  if (!folder) return std::nullopt;
  const auto flag = readFirstLine(*folder / file);
  // Only an exact "1" or "0" counts; a missing file or any other text gives no value.
  if (flag == "1") return true;
  if (flag == "0") return false;
  return std::nullopt;
}

}  // namespace detail

std::optional<bool> isSolidState(std::string_view disk, const fs::path& sysBlockFolder) {
  const auto rotational =
      detail::readFlag(detail::diskFolder(disk, sysBlockFolder), fs::path("queue") / "rotational");
  if (!rotational) return std::nullopt;
  return !*rotational;
}

std::optional<bool> isRemovable(std::string_view disk, const fs::path& sysBlockFolder) {
  // Read from the disk's folder, so a partition reports the flag of its whole disk.
  return detail::readFlag(detail::diskFolder(disk, sysBlockFolder), "removable");
}

bool isSystemMountPoint(const fs::path& mountPoint) {
  // Each root covers itself and everything below it, such as "/run/user/1000" but not "/devices";
  // under /run only the /run/media subtree is excluded, so "/run/media/u/stick" gives false.
  for (const char* root : {"/proc", "/sys", "/dev", "/run"}) {
    if (detail::isPathPrefix(root, mountPoint)) {
      return !(std::string_view(root) == "/run" && detail::isPathPrefix("/run/media", mountPoint));
    }
  }
  return false;
}

}  // namespace ktv::volumes
