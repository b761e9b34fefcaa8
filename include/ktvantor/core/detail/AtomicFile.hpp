// Whole-file writes that never leave a half-written file behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ktv::detail {

// Writes `text` to a temporary file beside `path` and renames it over `path`, creating the parent
// folder first. The new file gets `mode` (before the umask). Returns the error text on failure (the
// old file, if any, is left as it was).
[[nodiscard]] std::optional<std::string> writeFileAtomically(const std::filesystem::path& path,
                                                             std::string_view text, unsigned mode = 0644);

// The whole content of a file; absent when it cannot be read.
[[nodiscard]] std::optional<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace ktv::detail
