// Tags of files on Linux: the freedesktop.org "user.xdg.tags" extended attribute, a comma-separated
// list of tag names (the form desktop file managers read and write).
//
// The attribute's text has no escape for a comma, so a tag containing one comes back as two tags.
// Empty names are dropped and repeated names are kept once, in their first position. Writing an
// empty list removes the attribute. All functions are safe from any thread (each call is one
// system call on the file) and never throw; failures come back as an empty result with the error
// in `error` when it is given (std::errc::not_supported when the file system refuses user
// attributes).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace ktv::filetags {

// The name of the extended attribute that holds the tags.
inline constexpr const char* attributeName = "user.xdg.tags";

// The tags of the item (an empty list when it has none); nullopt when the attribute cannot be read.
[[nodiscard]] std::optional<std::vector<std::string>> read(const std::filesystem::path& item,
                                                           std::error_code* error = nullptr);

// Replaces the tags of the item. Returns false when the attribute cannot be written or removed.
bool write(const std::filesystem::path& item, const std::vector<std::string>& tags,
           std::error_code* error = nullptr);

// The list as it is stored: names split at commas, empty names dropped, repeats kept once.
[[nodiscard]] std::vector<std::string> normalized(const std::vector<std::string>& tags);

}  // namespace ktv::filetags
