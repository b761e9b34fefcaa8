// FURemoveEmptyFolders: removing the empty folders below a root.
#include "FileSupport.hpp"

#include "ktvantor/files/FURemoveEmptyFolders.hpp"
#include "ktvantor/platform/Print.hpp"

#include <unistd.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace ktv {
namespace detail {
namespace {

bool isLeftover(const fs::path& entry) {
  // Only an entry named .ds_store after lowercasing counts as a leftover. A folder that holds
  // nothing else still counts as empty.
  return lowercased(entry.filename().string()) == ".ds_store";
}

}  // namespace
}  // namespace detail

// With performImmediately, both the scan and the removal happen here. Otherwise getList() must run
// before remove(), because remove() works only on the list that getList() built.
FURemoveEmptyFolders::FURemoveEmptyFolders(URL url, bool performImmediately) : url_(std::move(url)) {
  if (performImmediately) {
    getList();
    remove();
  }
}

void FURemoveEmptyFolders::getList() {
  urlList_.clear();
  std::error_code ec;
  fs::recursive_directory_iterator it(url_.path(), fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    print("Ooops! Something went wrong: " + detail::describe(ec, url_));
    return;
  }
  std::vector<std::pair<std::size_t, URL>> found;
  // increment(ec) reports errors without throwing. The first error ends the walk, and the folders
  // found so far are kept.
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entryEc;
    // symlink_status keeps links to folders out of the list. The root itself is never listed,
    // since the iterator yields only the entries below it.
    if (it->symlink_status(entryEc).type() == fs::file_type::directory) {
      found.emplace_back(static_cast<std::size_t>(it.depth()), URL(it->path()));
    }
  }
  // Deepest first, so that a folder is looked at after everything inside it.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [depth, folder] : found) urlList_.push_back(std::move(folder));
}

int FURemoveEmptyFolders::remove() {
  int removed = 0;
  for (const auto& folder : urlList_) {
    if (doRemove(folder)) ++removed;
  }
  return removed;
}

bool FURemoveEmptyFolders::doRemove(const URL& url) {
  std::error_code ec;
  std::vector<fs::path> leftovers;
  // Returns false at the first entry that is not a leftover. Only after all entries have been seen
  // are the leftovers unlinked and the folder removed with rmdir. Because the list runs deepest
  // first, a child folder removed earlier no longer blocks its parent.
  for (fs::directory_iterator it(url.path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!detail::isLeftover(it->path())) return false;  // not empty
    leftovers.push_back(it->path());
  }
  if (ec) return false;
  for (const auto& leftover : leftovers) {
    if (::unlink(leftover.c_str()) != 0) return false;
  }
  if (::rmdir(url.path().c_str()) == 0) return true;
  print("Ooops! Something went wrong: " +
        detail::describe(std::error_code(errno, std::generic_category()), url));
  return false;
}

}  // namespace ktv
