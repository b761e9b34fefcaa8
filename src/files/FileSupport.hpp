// Helpers shared by the file utilities. Internal to the files area.
#pragma once

#include "ktvantor/files/URL.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ktv::detail {

// The extension of a file name without its dot: the text after the last ".", unless that dot
// starts the name (".bashrc" has none).
[[nodiscard]] std::string extensionOfName(std::string_view name);
// The name without its extension and dot.
[[nodiscard]] std::string stemOfName(std::string_view name);
// The last component of a path, ignoring trailing slashes ("/a/b/" -> "b").
[[nodiscard]] std::string lastComponent(const std::filesystem::path& path);
// The folder holding `path`, ignoring trailing slashes.
[[nodiscard]] std::filesystem::path parentOf(const std::filesystem::path& path);
[[nodiscard]] std::string lowercased(std::string_view text);
// Bundle extensions that make a folder a package.
[[nodiscard]] bool isPackageExtension(std::string_view extension);

// The date of a file-system time stamp (seconds and nanoseconds since 1970).
[[nodiscard]] Date dateOf(std::int64_t seconds, std::int64_t nanoseconds);

// stat (following links) / lstat; nullopt when the item cannot be read.
[[nodiscard]] std::optional<struct stat> statOf(const std::filesystem::path& path);
[[nodiscard]] std::optional<struct stat> lstatOf(const std::filesystem::path& path);
// The item exists (a dangling symbolic link counts).
[[nodiscard]] bool itemExists(const std::filesystem::path& path);

// The sum of the sizes of the regular files below `folder` (not following links); nullopt when
// the folder cannot be read at all.
[[nodiscard]] std::optional<std::int64_t> measureFolder(const std::filesystem::path& folder);

// A fresh, unused name beside `path` for a temporary item: ".<name>.ktv-XXXXXX". With `folder`
// the item is created as an empty folder, otherwise as an empty file (0600).
[[nodiscard]] std::optional<std::filesystem::path> makeTemporarySibling(const std::filesystem::path& path,
                                                                        bool folder, std::error_code& error);

// Writes the bytes to a temporary file beside `path`, flushes it and renames it over `path`,
// creating the folder first. Returns the error text on failure (nothing is left behind then).
[[nodiscard]] std::optional<std::string> writeAtomically(const std::filesystem::path& path,
                                                         std::string_view bytes);
// Fills the open temporary file (its descriptor); returns the error text on failure.
using FileFiller = std::function<std::optional<std::string>(int fd)>;
// The same with the content written by `fill`.
[[nodiscard]] std::optional<std::string> writeAtomically(const std::filesystem::path& path,
                                                         const FileFiller& fill);
// The same with `length` bytes of `source` from `offset`, copied in bounded chunks.
[[nodiscard]] std::optional<std::string> writeRangeAtomically(const std::filesystem::path& path,
                                                              const std::filesystem::path& source,
                                                              std::int64_t offset, std::int64_t length);

// Gives a freshly written temporary file the permission bits `target` has, or those of a new file
// (0666 less the umask) when `target` does not exist.
void setModeForNewFile(const std::filesystem::path& temporary, const std::filesystem::path& target);

// Removes a file, a link or a folder with its contents. ec is left clear when nothing was there.
void removeItem(const std::filesystem::path& path, std::error_code& ec);

// Copies a file (its permission bits too), a symbolic link (as a link) or a folder recursively.
// The destination must not exist.
void copyItem(const std::filesystem::path& src, const std::filesystem::path& dst, std::error_code& ec);

// The human text of an error: its message, with the paths it concerns.
[[nodiscard]] std::string describe(const std::error_code& ec, const std::filesystem::path& a,
                                   const std::filesystem::path& b = {});

// The message printed by the copy and move operations on failure.
void printOoops(const std::string& description);

}  // namespace ktv::detail
