// File tags in the "user.xdg.tags" extended attribute.
#include "ktvantor/platform/FileTags.hpp"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>

namespace ktv::filetags {
namespace detail {

void setError(std::error_code* error, int number) {
  if (error != nullptr) *error = std::error_code(number, std::generic_category());
}

// Splits on commas and drops empty and repeated tags, keeping first-seen order. For example,
// "a,,b,a" gives ["a", "b"]. Letting pos reach size() also checks the segment after the last
// comma, and empty text yields no tags.
std::vector<std::string> splitTags(const std::string& text) {
  std::vector<std::string> tags;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find(',', pos), text.size());
    std::string tag = text.substr(pos, end - pos);
    if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end())
      tags.push_back(std::move(tag));
    pos = end + 1;
  }
  return tags;
}

}  // namespace detail

// Joining and resplitting turns tags that contain commas into separate tags. For example, {"x,y",
// "x"} gives ["x", "y"].
std::vector<std::string> normalized(const std::vector<std::string>& tags) {
  std::string joined;
  for (const auto& tag : tags) {
    if (!joined.empty()) joined.push_back(',');
    joined += tag;
  }
  return detail::splitTags(joined);
}

// A missing attribute reads as an empty list. Other failures set the error and return nullopt.
// ERANGE repeats the loop with a larger buffer.
std::optional<std::vector<std::string>> read(const std::filesystem::path& item, std::error_code* error) {
  std::string buffer(256, '\0');
  while (true) {
    const ssize_t size = ::getxattr(item.c_str(), attributeName, buffer.data(), buffer.size());
    if (size >= 0) {
      buffer.resize(static_cast<std::size_t>(size));
      // Some writers end the text with a NUL.
      while (!buffer.empty() && buffer.back() == '\0') buffer.pop_back();
      return detail::splitTags(buffer);
    }
    if (errno == ENODATA) return std::vector<std::string>{};
    if (errno != ERANGE) {
      detail::setError(error, errno);
      return std::nullopt;
    }
    // The attribute grew between the two calls or the buffer was small: ask for its size.
    const ssize_t needed = ::getxattr(item.c_str(), attributeName, nullptr, 0);
    if (needed < 0) {
      if (errno == ENODATA) return std::vector<std::string>{};
      detail::setError(error, errno);
      return std::nullopt;
    }
    // Sized from the reported length plus one byte, and the loop retries if the attribute grew
    // again.
    buffer.assign(static_cast<std::size_t>(needed) + 1, '\0');
  }
}

// An empty normalized list removes the attribute, and a missing attribute counts as success.
// Otherwise the comma-joined text is set, with flag 0 creating or replacing it.
bool write(const std::filesystem::path& item, const std::vector<std::string>& tags, std::error_code* error) {
  const auto list = normalized(tags);
  if (list.empty()) {
    if (::removexattr(item.c_str(), attributeName) == 0 || errno == ENODATA) return true;
    detail::setError(error, errno);
    return false;
  }
  std::string text;
  for (const auto& tag : list) {
    if (!text.empty()) text.push_back(',');
    text += tag;
  }
  if (::setxattr(item.c_str(), attributeName, text.data(), text.size(), 0) == 0) return true;
  detail::setError(error, errno);
  return false;
}

}  // namespace ktv::filetags
