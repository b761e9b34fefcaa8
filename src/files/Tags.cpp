// FUTags and the URL tag operations, on the "user.xdg.tags" extended attribute.
#include "ktvantor/files/FUTags.hpp"
#include "ktvantor/files/URL.hpp"
#include "ktvantor/platform/FileTags.hpp"
#include "ktvantor/platform/Print.hpp"

#include <algorithm>

namespace ktv {

std::vector<std::string> FUTags::tags(const std::filesystem::path& of) {
  // A failed read gives an empty list, which cannot be told apart from a file with no tags.
  return filetags::read(of).value_or(std::vector<std::string>{});
}

bool FUTags::set(const std::vector<std::string>& tags, const std::filesystem::path& to) {
  std::error_code error;
  if (filetags::write(to, tags, &error)) return true;
  print("Ooops! Something went wrong: cannot set the tags of " + to.string() + ": " + error.message());
  return false;
}

bool FUTags::add(const std::string& tag, const std::filesystem::path& to) {
  std::error_code error;
  auto current = filetags::read(to, &error);
  if (!current) {
    print("Ooops! Something went wrong: cannot read the tags of " + to.string() + ": " + error.message());
    return false;
  }
  // A tag that is already present (exact match) is not added twice, and this counts as success
  // without a write.
  if (std::find(current->begin(), current->end(), tag) != current->end()) return true;
  current->push_back(tag);
  // The full list is written back, so adding a tag is a read followed by a rewrite.
  return set(*current, to);
}

std::vector<std::string> URL::tags() const {
  return FUTags::tags(path_);
}
bool URL::setTags(const std::vector<std::string>& tags) const {
  return FUTags::set(tags, path_);
}
bool URL::addTag(const std::string& tag) const {
  return FUTags::add(tag, path_);
}

}  // namespace ktv
