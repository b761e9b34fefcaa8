// KTMassiveLocalStorage: a permanent file store sharded into folders by the first characters of
// each item's name.
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace ktv {

// Items stored by name below a root folder. A name of fewer than 4 characters goes to
// root/"0000"/name; any other to root/<characters 1-2>/<characters 3-4>/name, counting
// characters as user-perceived characters (grapheme clusters), not bytes: "abcdef.jpg" is stored
// at root/ab/cd/abcdef.jpg. Names are expected to be hashes or other well-spread identifiers; the
// store does not hash them.
//
// Names never reach outside the root: a name is first made one safe path component
// (detail::fileNameComponent: "/", NUL and "%" percent-encoded, "", "." and ".." replaced), and the
// shards are taken from that form; a shard that would read ".." is encoded as well. Ordinary names
// are used unchanged.
//
// Files the store writes are private to the user (0600) and the folders it creates 0700; an
// ingested copy keeps the permission bits of its source.
//
// Threading: no state besides the root, so any thread may call; concurrent writes of one name
// leave one complete version (writes are atomic). Failures: none are reported; a failed folder
// creation, copy or write is ignored and a later read misses.
class KTMassiveLocalStorage {
 public:
  explicit KTMassiveLocalStorage(std::filesystem::path baseFolderUrl);

  // Root <Application Support>/"Tarvo.Works Massive Local Storage"/<app>; the root's parent is
  // created when missing. The app name is made a safe path component.
  [[nodiscard]] static KTMassiveLocalStorage newInApplicationSupportFolder(const std::string& forApp);
  // The same below the user's Caches folder.
  [[nodiscard]] static KTMassiveLocalStorage newInCacheFolder(const std::string& forApp);

  // The sharded location of a name; creates the shard folder when missing.
  [[nodiscard]] std::filesystem::path fileUrl(const std::string& name) const;
  // The same; both make sure the folder that will hold the item exists. The second takes the
  // name from the last path component of `url`.
  std::filesystem::path fileUrlAndCreateIt(const std::string& name) const;
  std::filesystem::path fileUrlAndCreateIt(const std::filesystem::path& url) const;

  // Copies the file at `url` into the store under its last path component, replacing an
  // existing item atomically, and returns the stored location (also when the copy failed).
  std::filesystem::path ingestAndGetUrl(const std::filesystem::path& url) const;

  // Writes the bytes atomically (temporary file in the same folder, flushed, then renamed); a
  // failed write is ignored and leaves any earlier item intact.
  void save(const Data& data, const std::string& toDestinationWithName) const;
  // The bytes stored under the name; nothing when missing or unreadable.
  [[nodiscard]] std::optional<Data> read(const std::string& fromDestinationWithName) const;

  [[nodiscard]] const std::filesystem::path& baseFolderUrl() const { return baseFolderUrl_; }

 private:
  std::filesystem::path baseFolderUrl_;
};

}  // namespace ktv
