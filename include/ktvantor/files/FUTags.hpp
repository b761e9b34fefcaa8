// FUTags: the tag names of a file (see ktvantor/platform/FileTags.hpp for where they are kept).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ktv {

// Stateless; every operation is static, may run on any thread and never throws. Tags live in the
// "user.xdg.tags" extended attribute (comma-separated); a file system that refuses user attributes
// gives no tags and refuses to set them (false, the error printed).
struct FUTags {
  // The file's tags; an empty list when it has none or they cannot be read.
  [[nodiscard]] static std::vector<std::string> tags(const std::filesystem::path& of);
  // Replaces the file's tags (an empty list removes them all).
  static bool set(const std::vector<std::string>& tags, const std::filesystem::path& to);
  // Adds one tag unless the file has it already.
  static bool add(const std::string& tag, const std::filesystem::path& to);
};

}  // namespace ktv
