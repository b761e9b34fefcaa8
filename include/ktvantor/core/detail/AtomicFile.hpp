// Whole-file writes that never leave a half-written file behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ktv::detail {

// Writes `text` to a temporary file beside `path` and renames it over `path`, creating the parent
// folder first (missing folders are made private, 0700). The new file gets `mode` (before the
// umask): private to the user unless the caller says otherwise. Returns the error text on failure
// (the old file, if any, is left as it was).
[[nodiscard]] std::optional<std::string> writeFileAtomically(const std::filesystem::path& path,
                                                             std::string_view text, unsigned mode = 0600);

// Creates the folder and its missing parents; the folders it creates get `mode` (before the umask),
// existing ones are left as they are. False, with `error` set, when one cannot be made.
bool createFolders(const std::filesystem::path& folder, unsigned mode, std::error_code& error);

// The whole content of a file; absent when it cannot be read.
[[nodiscard]] std::optional<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace ktv::detail
