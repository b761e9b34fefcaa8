// FUList: folder listings of regular files, as the folder watch uses them.
//
// What is listed: regular files only. Symbolic links are never followed (neither to files nor to
// folders), so a link loop cannot trap a listing; a folder reached twice through bind mounts is
// entered once. Names starting with "." (hidden files and folders) are skipped unless
// `searchInHiddenFolders` is set. Sub-folders are entered only with `recursive`.
//
// Order (stable): depth first; inside each folder the entries are taken in byte order of their
// names, and a sub-folder's files come at the place of the sub-folder's name. So the same tree
// always lists in the same order, whatever order the file system returns its entries in.
//
// Filter strings: when given, a file is kept when its name contains at least one of them, letter
// case ignored (ASCII). No filter strings keep every file.
//
// Nothing is cached: every call reads the disk. Thread-safe (no shared state); blocks the caller.
#pragma once

#include "ktvantor/files/URL.hpp"
#include "ktvantor/platform/Types.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ktv {

struct FUList {
  // One listed file with what a single stat of it said.
  struct Entry {
    URL url;
    std::int64_t size = 0;
    Date modificationDate;
  };

  struct Listing {
    std::vector<Entry> files;
    // Sub-folders that could not be opened or read (their files are missing from `files`).
    std::vector<URL> unreadableFolders;
  };

  struct Options {
    bool recursive = false;
    std::vector<std::string> filterStrings;
    bool searchInHiddenFolders = false;
  };

  // The URLs of the regular files under `url` (see the file comment). Empty when the folder cannot
  // be read.
  [[nodiscard]] static std::vector<URL> getFiles(const std::filesystem::path& url, bool recursive = false,
                                                 const std::vector<std::string>& filterStrings = {},
                                                 bool searchInHiddenFolders = false);

  // The same listing with each file's size and modification date, and the sub-folders that could
  // not be read. nullopt when `url` itself is not a readable folder (missing, unreadable, not a
  // folder): a caller can tell "no files" from "could not look".
  [[nodiscard]] static std::optional<Listing> list(const std::filesystem::path& url, const Options& options);

  // One file as the walk meets it. `path` is `url` joined with the file's relative path; the views
  // are valid during the visitor's call only.
  struct Found {
    std::string_view path;
    std::string_view name;
    std::int64_t size = 0;
    Date modificationDate;
  };
  // The walk behind list(), without building a URL per file: calls `visitor` for each file in the
  // listing's order and returns the sub-folders that could not be read (nullopt as for list()).
  [[nodiscard]] static std::optional<std::vector<URL>> walk(const std::filesystem::path& url,
                                                            const Options& options,
                                                            const std::function<void(const Found&)>& visitor);
};

}  // namespace ktv
