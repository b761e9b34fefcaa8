// FUName: renaming rules for file names (suffixes, prefixes, extensions, joined folder paths).
#pragma once

#include "ktvantor/files/URL.hpp"

#include <string>

namespace ktv {

// Stateless; every operation is static and may run on any thread.
//
// addSuffix/addPrefix/addPrefixAndSuffix: stem = the last component without its extension; the new
// name is prefix + stem + suffix, then "." + extension when the extension is not empty, in the same
// folder. The folder is created when missing; with `rename` the item on disk is moved to the new
// name (fu_renameFile, which prints its message on failure). The new path or URL is returned
// whether or not the rename succeeded.
class FUName {
 public:
  static std::string addSuffix(const std::string& path, const std::string& suffix, bool rename = false);
  static URL addSuffix(const URL& url, const std::string& suffix, bool rename = false);
  static std::string addPrefix(const std::string& path, const std::string& prefix, bool rename = false);
  static URL addPrefix(const URL& url, const std::string& prefix, bool rename = false);
  static std::string addPrefixAndSuffix(const std::string& path, const std::string& prefix,
                                        const std::string& suffix, bool rename = false);
  static URL addPrefixAndSuffix(const URL& url, const std::string& prefix, const std::string& suffix,
                                bool rename = false);

  // The name (or path) without its extension, then ".", then `extension`.
  [[nodiscard]] static std::string forceExtension(const std::string& name, const std::string& extension);

  // parentFolder + "/" + childPath, with every run of slashes folded to one ("/a/" + "/b" -> "/a/b").
  [[nodiscard]] static std::string concatFolderPaths(const std::string& parentFolder,
                                                     const std::string& childPath);
};

}  // namespace ktv
