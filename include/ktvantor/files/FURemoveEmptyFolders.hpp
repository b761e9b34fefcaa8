// FURemoveEmptyFolders: removes the empty folders below a root folder.
#pragma once

#include "ktvantor/files/URL.hpp"

#include <vector>

namespace ktv {

// Gathers the folders below `url` (getList) and removes the empty ones (remove). A folder is
// empty when it holds no entry other than ".DS_Store" files (compared without letter case); such
// leftovers are removed with it. remove() works deepest first, so a chain of folders that only
// hold each other goes away whole. The root itself is never removed. Symbolic links are not
// followed. Failures are printed and skipped.
// Not thread-safe: one object belongs to one thread at a time. Blocking: walks the disk.
class FURemoveEmptyFolders {
 public:
  // With `performImmediately`, gathers and removes at once.
  explicit FURemoveEmptyFolders(URL url, bool performImmediately = false);

  // Gathers every folder below the root (the root not included), deepest first.
  void getList();
  // Removes the gathered folders that are empty; returns how many were removed.
  int remove();

  // Removes one folder when it is empty (".DS_Store" files aside). True when it is gone.
  static bool doRemove(const URL& url);

  [[nodiscard]] const URL& url() const { return url_; }
  [[nodiscard]] const std::vector<URL>& urlList() const { return urlList_; }

 private:
  URL url_;
  std::vector<URL> urlList_;
};

}  // namespace ktv
