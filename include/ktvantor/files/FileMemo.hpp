// The process-wide memo tables of the file utilities: precalculation stores keyed by URL, each
// created on first use and living for the process.
//
// A value once computed is served from its table until the table drops it by its size bound or
// its time to live (below); an application that knows an item changed can remove its key or clear
// a table. Keys are absolute, normal URLs (see fu_memoKey). Thread-safe: the tables lock on their own.
#pragma once

#include "ktvantor/cache/KTUniversalPrecalc.hpp"
#include "ktvantor/files/URL.hpp"
#include "ktvantor/platform/Types.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ktv {

// What the file system says about an item (symbolic links followed).
struct FileAttributes {
  enum class Type : std::uint8_t { regular, folder, symbolicLink, other };
  Type type = Type::other;
  std::int64_t size = 0;             // bytes (for a folder: its directory entry's size)
  std::optional<Date> creationDate;  // where the file system records a birth time
  Date modificationDate;
  std::uint32_t permissions = 0;  // the mode's permission bits
  std::uint64_t inode = 0;
  std::uint64_t device = 0;             // st_dev
  std::int64_t fileSystemSize = 0;      // total size of the file system holding the item
  std::int64_t fileSystemFreeSize = 0;  // space an unprivileged user may fill there
};

// Reads the attributes now (not memoised); nullopt when the item cannot be read.
[[nodiscard]] std::optional<FileAttributes> fu_readAttributes(const std::filesystem::path& url);

// The key the tables use for `url`: absolute and normal, with ".." taken as the file system takes
// it (the parent of the link's target after a symbolic link).
[[nodiscard]] URL fu_memoKey(const std::filesystem::path& url);

// Folder URL -> total size in bytes (fu_getFolderSize). 4096 units, 5 seconds.
[[nodiscard]] KTUniversalPrecalc<URL, std::int64_t>& folderSizePrecalc();
// URL -> file attributes (fu_getFileSize, totalSpace). 8192 units, valid within the second it
// was read (time to live 0), so growing files are seen growing.
[[nodiscard]] KTUniversalPrecalc<URL, FileAttributes>& attributesPrecalc();
// Package URL -> total size in bytes. 1024 units, 5 seconds.
[[nodiscard]] KTUniversalPrecalc<URL, std::int64_t>& packageSizePrecalc();
// Volume mount point -> UUID. 256 units, 60 seconds (volumes come and go).
[[nodiscard]] KTUniversalPrecalc<URL, std::string>& volumeUuidPrecalc();
// One unit (key 0): the boot volume identifier. No time to live.
[[nodiscard]] KTUniversalPrecalc<int, std::string>& bootVolumeIdPrecalc();

}  // namespace ktv
