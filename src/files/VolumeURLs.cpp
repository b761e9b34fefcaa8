// Volumes as URLs: listings, names, identities, capacities and eject.
#include "FileSupport.hpp"

#include "ktvantor/files/FileMemo.hpp"
#include "ktvantor/files/Files.hpp"
#include "ktvantor/platform/Desktop.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/platform/Volumes.hpp"
#include "ktvantor/tasks/Queue.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace fs = std::filesystem;

namespace ktv {
namespace detail {
namespace {

bool holdsFiles(const volumes::MountEntry& entry) {
  return !volumes::isPseudoFileSystem(entry.fileSystemType) && !volumes::isSystemMountPoint(entry.mountPoint);
}

bool isUserVolume(const volumes::MountEntry& entry) {
  // The root counts, and so does any mount under /media/, /run/media/ or /mnt/. rfind(root, 0) ==
  // 0 is a prefix test, and the trailing slash means "/mnt" itself does not match while "/mnt/usb"
  // does.
  if (entry.mountPoint == "/") return true;
  const std::string point = entry.mountPoint.string();
  for (const char* root : {"/media/", "/run/media/", "/mnt/"}) {
    if (point.rfind(root, 0) == 0) return true;
  }
  return false;
}

std::vector<URL> mountPoints(bool (*keep)(const volumes::MountEntry&)) {
  std::vector<URL> result;
  for (const auto& entry : volumes::mounts()) {
    // A null keep lists every mount, in the order volumes::mounts() gives.
    if (keep == nullptr || keep(entry)) result.emplace_back(entry.mountPoint);
  }
  return result;
}

std::optional<volumes::MountEntry> rootEntry() {
  for (const auto& entry : volumes::mounts()) {
    if (entry.mountPoint == "/") return entry;
  }
  return std::nullopt;
}

std::string volumeName(const volumes::MountEntry& entry) {
  if (auto label = volumes::label(entry)) return *label;
  return lastComponent(entry.mountPoint);
}

std::optional<volumes::MountEntry> entryNamed(std::string_view name) {
  // An empty name gives nullopt. Otherwise the lookup checks labels of mounts that hold files,
  // then the last components of their mount points, then the boot volume's name, which maps to the
  // root entry. The first match wins, so two volumes with the same label resolve to whichever is
  // listed first.
  if (name.empty()) return std::nullopt;
  const auto table = volumes::mounts();
  // A label names a volume more surely than a mount point's last component.
  for (const auto& entry : table) {
    if (holdsFiles(entry) && volumes::label(entry) == std::string(name)) return entry;
  }
  for (const auto& entry : table) {
    if (holdsFiles(entry) && lastComponent(entry.mountPoint) == name) return entry;
  }
  if (name == URL::bootVolume()) return rootEntry();
  return std::nullopt;
}

std::optional<std::string> memoisedUuid(const volumes::MountEntry& entry) {
  // Keyed by the mount point as given, not by fu_memoKey.
  return volumeUuidPrecalc().getValueOrCalc(URL(entry.mountPoint), [&] { return volumes::uuid(entry); });
}

}  // namespace
}  // namespace detail

std::vector<URL> URL::volumes() {
  return detail::mountPoints(
      [](const volumes::MountEntry& e) { return detail::holdsFiles(e) && detail::isUserVolume(e); });
}
std::vector<URL> URL::mountedVolumes() {
  return detail::mountPoints(&detail::holdsFiles);
}
std::vector<URL> URL::allMountedVolumes() {
  return detail::mountPoints(nullptr);
}
std::vector<URL> URL::networkVolumes() {
  return detail::mountPoints(
      [](const volumes::MountEntry& e) { return volumes::isNetworkFileSystem(e.fileSystemType); });
}
std::vector<URL> URL::volumeUrls() {
  return mountedVolumes();
}

URL URL::boot() {
  return URL("/");
}

std::string URL::bootVolume() {
  // Falls back from the label to the block device name to "/". "/" is also returned when no root
  // mount entry exists.
  const auto root = detail::rootEntry();
  if (!root) return "/";
  if (auto label = volumes::label(*root)) return *label;
  if (auto device = volumes::blockDeviceName(*root)) return *device;
  return "/";
}

std::optional<std::string> URL::bootVolumeId() {
  // Cached under the single key 0. The UUID is upper-cased and its dashes removed, so "ab-12"
  // becomes "AB12".
  return bootVolumeIdPrecalc().getValueOrCalc(0, []() -> std::optional<std::string> {
    const auto root = detail::rootEntry();
    if (!root) return std::nullopt;
    const auto uuid = volumes::uuid(*root);
    if (!uuid) return std::nullopt;
    std::string id;
    for (char c : *uuid) {
      if (c != '-') id.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return id;
  });
}

std::optional<URL> URL::urlForVolume(std::string_view named) {
  const auto entry = detail::entryNamed(named);
  if (!entry) return std::nullopt;
  return URL(entry->mountPoint);
}

std::optional<std::string> URL::volumeId(const URL& url) {
  return url.volumeUuid();
}

std::optional<std::int64_t> URL::freeSpace(std::string_view on) {
  const auto volume = urlForVolume(on);
  if (!volume) return std::nullopt;
  // Reads the capacity fresh on every call, unlike totalSpace below.
  const auto capacity = volumes::capacity(*volume);
  if (!capacity) return std::nullopt;
  return static_cast<std::int64_t>(capacity->available);
}

std::optional<std::int64_t> URL::totalSpace(std::string_view on) {
  const auto volume = urlForVolume(on);
  if (!volume) return std::nullopt;
  const URL key = fu_memoKey(*volume);
  // Shares the attributes table with fu_getFileSize, so the value may come from an earlier call on
  // the same key. A size of 0 or less gives nullopt.
  const auto attributes = attributesPrecalc().getValueOrCalc(key, [&] { return fu_readAttributes(key); });
  if (!attributes || attributes->fileSystemSize <= 0) return std::nullopt;
  return attributes->fileSystemSize;
}

void URL::ejectVolume(std::string_view withName) {
  const auto entry = detail::entryNamed(withName);
  if (!entry) {
    print("Volume not found: " + std::string(withName));
    return;
  }
  // The entry is copied into the closure, so the task does not depend on the caller's locals. A
  // failure is only printed; ejectVolume returns nothing to its caller.
  Queue::execute(false, [entry = *entry] {
    if (!desktop::ejectVolume(entry.mountPoint, entry.source)) {
      print("Could not eject " + entry.mountPoint.string());
    }
  });
}

std::optional<bool> URL::isSSD(std::string_view disk) {
  return volumes::isSolidState(disk);
}

std::optional<URL> URL::volume() const {
  const auto entry = volumes::mountContaining(path_);
  if (!entry) return std::nullopt;
  return URL(entry->mountPoint);
}

std::optional<VolumeProperties> URL::volumeProperties() const {
  const auto entry = volumes::mountContaining(path_);
  if (!entry) return std::nullopt;
  VolumeProperties properties;
  properties.url = URL(entry->mountPoint);
  // The root mount takes bootVolume()'s label-or-device name. Other mounts use their label or the
  // last component of their mount point.
  properties.name = entry->mountPoint == "/" ? bootVolume() : detail::volumeName(*entry);
  properties.device = entry->source;
  properties.fileSystemType = entry->fileSystemType;
  properties.uuid = detail::memoisedUuid(*entry);
  if (const auto capacity = volumes::capacity(entry->mountPoint)) {
    properties.totalCapacity = static_cast<std::int64_t>(capacity->total);
    properties.availableCapacity = static_cast<std::int64_t>(capacity->available);
  }
  properties.isReadOnly = entry->readOnly;
  properties.isNetwork = volumes::isNetworkFileSystem(entry->fileSystemType);
  // The removable and SSD flags are set only when a block device name is found for the mount.
  if (const auto device = volumes::blockDeviceName(*entry)) {
    properties.isRemovable = volumes::isRemovable(*device);
    properties.isSSD = volumes::isSolidState(*device);
  }
  return properties;
}

std::optional<std::string> URL::volumeUuid() const {
  const auto entry = volumes::mountContaining(path_);
  if (!entry) return std::nullopt;
  return detail::memoisedUuid(*entry);
}

std::optional<std::uint64_t> URL::volumeUInt64Id() const {
  // Keeps the UUID's hex digits in order and parses at most the first 16, which is 64 bits. For
  // example, "12345678-9abc-def0-…" uses "123456789abcdef0". With no UUID, or no hex digits in it,
  // the device major fills the high 32 bits and the minor the low 32: major 8 and minor 1 give
  // 0x0000000800000001.
  if (const auto uuid = volumeUuid()) {
    std::string hex;
    for (char c : *uuid) {
      if (std::isxdigit(static_cast<unsigned char>(c)) != 0) hex.push_back(c);
    }
    if (hex.size() > 16) hex.resize(16);
    if (!hex.empty()) return std::stoull(hex, nullptr, 16);
  }
  const auto entry = volumes::mountContaining(path_);
  if (!entry) return std::nullopt;
  return (static_cast<std::uint64_t>(entry->major) << 32) | entry->minor;
}

std::optional<std::string> URL::folderNodeId() const {
  const auto volume = volumeUInt64Id();
  const auto node = inode();
  if (!volume || !node) return std::nullopt;
  char buffer[64];
  // Formats the volume id as 16 zero-padded hex digits, a dash, and then the inode in decimal. For
  // example, volume 0x800000001 with inode 42 gives "0000000800000001-42". If either part is
  // missing, the result is nullopt.
  std::snprintf(buffer, sizeof buffer, "%016llx-%llu", static_cast<unsigned long long>(*volume),
                static_cast<unsigned long long>(*node));
  return std::string(buffer);
}

std::optional<std::uint64_t> URL::folderNodeIntId() const {
  // Returns the inode alone, without the volume, so paths on two volumes can give the same value.
  return inode();
}

std::optional<std::uint64_t> URL::inode() const {
  const auto st = detail::statOf(path_);
  if (!st) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_ino);
}

}  // namespace ktv
