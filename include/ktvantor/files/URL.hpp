// ktv::URL: a file URL (a local path) carrying the framework's file operations as members and
// statics, so that application code reads `url.exists(1)`, `url.parent()`, `URL::temp()`.
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ktv {

struct VolumeProperties;

// A file URL: a value holding a local path, made implicitly from a std::filesystem::path, a
// std::string or a C string, and usable wherever a `const std::filesystem::path&` is expected.
//
// Ordering and equality are those of the paths (component by component). Name operations are
// pure path arithmetic and return new URLs; nothing is changed on disk unless the operation says
// so. Operations on disk follow the file utilities (Files.hpp): they never throw, print the
// platform error where noted and return a neutral result (false, 0, nullopt, an empty list).
// Threading: a URL is an immutable value once built; every operation may run on any thread.
// Blocking: operations on disk block the caller; `zip(to)` and `asyncUnzip()` return futures
// and never block; `ejectVolume` returns at once.
class URL {
 public:
  URL() = default;
  URL(std::filesystem::path path) : path_(std::move(path)) {}  // NOLINT(google-explicit-constructor)
  URL(const std::string& path) : path_(path) {}                // NOLINT(google-explicit-constructor)
  URL(const char* path) : path_(path) {}                       // NOLINT(google-explicit-constructor)

  // The URL of a "file://" URL text (percent-escapes decoded) or of a plain path; nullopt for
  // another scheme or a remote host.
  [[nodiscard]] static std::optional<URL> fromString(std::string_view text);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const { return path_; }  // NOLINT(google-explicit-constructor)
  [[nodiscard]] std::string string() const { return path_.string(); }
  [[nodiscard]] bool empty() const { return path_.empty(); }
  // "file://" followed by the absolute path, percent-encoded (unreserved characters and "/" kept).
  [[nodiscard]] std::string absoluteString() const;
  // The same as absoluteString().
  [[nodiscard]] std::string description() const { return absoluteString(); }

  friend bool operator==(const URL& a, const URL& b) { return a.path_ == b.path_; }
  friend bool operator==(const URL& a, const std::filesystem::path& b) { return a.path_ == b; }
  friend std::strong_ordering operator<=>(const URL& a, const URL& b) {
    return a.path_.compare(b.path_) <=> 0;
  }
  friend URL operator/(const URL& url, const std::filesystem::path& component) {
    return URL(url.path_ / component);
  }

  // --- Names and path rewriting (no disk access unless noted) ---

  // The last path component.
  [[nodiscard]] std::string name() const;
  // The extension without its dot ("" for none; a leading dot does not start an extension).
  [[nodiscard]] std::string pathExtension() const;
  [[nodiscard]] std::string nameWithoutExtension() const;
  [[nodiscard]] URL parent() const;
  [[nodiscard]] std::string parentName() const;
  // This URL with the components appended; with `andCreateParent` the folder that will hold the
  // result is created when missing.
  [[nodiscard]] URL append(std::string_view component, bool andCreateParent = false) const;
  [[nodiscard]] URL append(std::initializer_list<std::string_view> components,
                           bool andCreateParent = false) const;
  // The text put before the extension ("a.mov" + "_1" -> "a_1.mov") or before the name.
  [[nodiscard]] URL suffix(std::string_view text) const;
  [[nodiscard]] URL prefix(std::string_view text) const;
  // As suffix(), and the folder of the result is created when missing (FUName::addSuffix without
  // renaming).
  [[nodiscard]] URL add(std::string_view suffix) const;
  // The same name with another extension ("" removes it).
  [[nodiscard]] URL changeExtension(std::string_view to) const;
  // The whole path with every occurrence of `replace` changed to `to`.
  [[nodiscard]] URL renamingPath(std::string_view replace, std::string_view to) const;
  // The place of this URL below `folder` that matches its place below `formBaseUrl`; when this URL
  // is not below `formBaseUrl`, its name directly in `folder`.
  [[nodiscard]] URL mapTo(const URL& folder, const URL& formBaseUrl) const;
  // The same folder with every space of the name changed to "_"; the folder is created when
  // missing. The item itself is not renamed.
  [[nodiscard]] URL uploadable() const;

  // --- Queries ---

  [[nodiscard]] bool isFolder() const;
  // A folder whose extension names a bundle ("app", "bundle", "framework", "plugin", "pkg", ...).
  [[nodiscard]] bool isPackage() const;
  // A folder with the extension "app".
  [[nodiscard]] bool isApp() const;
  // The name starts with ".".
  [[nodiscard]] bool isHidden() const;
  // The extension is one of the given ones (letter case ignored, with or without the dot).
  template <class... Extensions>
  [[nodiscard]] bool isA(const Extensions&... extensions) const {
    return isOne({std::string(std::string_view(extensions))...});
  }
  [[nodiscard]] bool isOne(const std::vector<std::string>& extensions) const;
  // The MIME type of the extension; "application/octet-stream" when unknown.
  [[nodiscard]] std::string mimeType() const;
  // The uniform type identifier of the extension ("public.jpeg"); nullopt when unknown.
  [[nodiscard]] std::optional<std::string> utType() const;
  // From a bundle's Contents/Info.plist (XML): CFBundleIdentifier, CFBundleShortVersionString,
  // CFBundleVersion. nullopt when there is no such file or key.
  [[nodiscard]] std::optional<std::string> bundleIdentifier() const;
  [[nodiscard]] std::optional<std::string> bundleShortVersion() const;
  [[nodiscard]] std::optional<std::string> bundleBuildNumber() const;
  // True when the folder's entries (not recursive) all share one extension among "jpg", "jpeg",
  // "png", "tiff", "tif" (letter case ignored). An empty or unreadable folder is false.
  [[nodiscard]] bool isImageSequenceFolder() const;

  // --- Sizes ---

  // A file's size; a package's total size; 0 for a plain folder or what cannot be read.
  [[nodiscard]] std::int64_t fileSize() const;
  // The total size of the files below the folder (package memo table); 0 when unknown.
  [[nodiscard]] std::int64_t packageSize() const;
  // The total capacity of the volume holding this URL; nullopt when unknown.
  [[nodiscard]] std::optional<std::int64_t> totalCapacity() const;

  // --- Existence, creation, deletion ---

  // True when the item exists and measures more than 0 bytes (a plain folder measures 0), and at
  // least minSizeInKB * 1000 bytes.
  [[nodiscard]] bool exists(std::int64_t minSizeInKB = 0) const;
  // Creates the folder with its intermediates. True when it exists afterwards.
  bool createFolder() const;
  // Creates the folder that holds this URL when missing.
  bool createParentFolder() const;
  // Removes the item (a folder with its contents); with `andParent` the folder holding it as well.
  bool deleteFile(bool andParent = false) const;
  bool deleteFolder() const;
  // Moves the item to the user's trash; failures are swallowed (false).
  bool moveToTrash() const;

  // --- Copy, move, rename, contents ---

  bool copy(const URL& to, bool overwrite = false) const;
  bool move(const URL& to, bool overwrite = false) const;
  // Renames the item within its folder; the new URL, or this one when renaming failed.
  URL rename(const std::string& to) const;
  // A copy beside the item under a new name, or with a suffix before the extension.
  std::optional<URL> duplicate(const std::string& withNewName) const;
  std::optional<URL> duplicateWithSuffix(const std::string& suffix) const;
  // Writes UTF-8 text (atomically: temporary file and rename).
  bool write(const std::string& text) const;
  // The whole file.
  [[nodiscard]] std::optional<Data> data() const;
  // The creation (birth) date where the file system records one.
  [[nodiscard]] std::optional<Date> creationDate() const;
  [[nodiscard]] std::optional<Date> modificationDate() const;
  // The modification date, or now when it is unknown.
  [[nodiscard]] Date notNilModificationDate() const;
  // Linux keeps no settable creation date: prints a line and returns false.
  bool setCreationDate(Date date) const;
  bool setModificationDate(Date date) const;

  // --- Tags ---

  [[nodiscard]] std::vector<std::string> tags() const;
  bool setTags(const std::vector<std::string>& tags) const;
  bool addTag(const std::string& tag) const;

  // --- Well-known folders ---

  [[nodiscard]] static URL temp();
  [[nodiscard]] static URL desktop();
  [[nodiscard]] static URL download();
  [[nodiscard]] static URL applicationSupport();

  // --- Volumes ---

  // The volumes a file manager shows: the root volume and those mounted below /media, /run/media
  // and /mnt.
  [[nodiscard]] static std::vector<URL> volumes();
  // Every mounted volume that holds files (kernel and virtual file systems and the system's own
  // mounts below /proc, /sys, /dev and /run are left out).
  [[nodiscard]] static std::vector<URL> mountedVolumes();
  // Every mount point of the mount table.
  [[nodiscard]] static std::vector<URL> allMountedVolumes();
  // The mounted volumes reached over the network.
  [[nodiscard]] static std::vector<URL> networkVolumes();
  // The same as mountedVolumes().
  [[nodiscard]] static std::vector<URL> volumeUrls();
  // The root volume "/".
  [[nodiscard]] static URL boot();
  // The display name of the root volume: its label, else its device's name, else "/".
  [[nodiscard]] static std::string bootVolume();
  // The root file system's UUID, upper-case, without "-" (memoised); nullopt when unknown.
  [[nodiscard]] static std::optional<std::string> bootVolumeId();
  // The mount point of the volume with that name (its label or its mount point's last component).
  [[nodiscard]] static std::optional<URL> urlForVolume(std::string_view named);
  // The UUID of the volume holding `url`.
  [[nodiscard]] static std::optional<std::string> volumeId(const URL& url);
  // Available space (for an unprivileged user) and total size of the named volume.
  [[nodiscard]] static std::optional<std::int64_t> freeSpace(std::string_view on);
  [[nodiscard]] static std::optional<std::int64_t> totalSpace(std::string_view on);
  // Finds the named volume and ejects it in the background; returns at once.
  static void ejectVolume(std::string_view withName);
  // Whether the block device ("/dev/sda", "nvme0n1p2") does not rotate; nullopt when unknown.
  [[nodiscard]] static std::optional<bool> isSSD(std::string_view disk);

  // The mount point of the volume holding this URL (the nearest existing ancestor counts).
  [[nodiscard]] std::optional<URL> volume() const;
  [[nodiscard]] std::optional<VolumeProperties> volumeProperties() const;
  // The UUID of the volume holding this URL (volume UUID memo table).
  [[nodiscard]] std::optional<std::string> volumeUuid() const;
  // The first 64 bits of the volume's UUID; the device number when it has none.
  [[nodiscard]] std::optional<std::uint64_t> volumeUInt64Id() const;
  // "<volume id in hex>-<inode>": the item's identity across renames within its volume.
  [[nodiscard]] std::optional<std::string> folderNodeId() const;
  // The item's inode number (folderNodeIntId and inode are the same number).
  [[nodiscard]] std::optional<std::uint64_t> folderNodeIntId() const;
  [[nodiscard]] std::optional<std::uint64_t> inode() const;

  // --- Desktop ---

  // Shows the item in the file manager (see fu_showInFinder).
  void showInFinder(bool openIfFolder = false) const;

  // --- Archives and flushing ---

  // Zips this folder (kept as the archive's top folder) or file to `to` off the caller's thread.
  [[nodiscard]] std::future<bool> zip(const URL& to) const;
  // Unzips this archive into the current folder, off the caller's thread (see unzip()).
  [[nodiscard]] std::future<bool> asyncUnzip() const;
  // Unzips this archive into the process's current folder ("unzip -o"); an archive with entries
  // that would land outside it is refused.
  bool unzip() const;
  // Flushes the file systems' buffers ("/bin/sync").
  static void ktSync();
  static void flush() { ktSync(); }

 private:
  std::filesystem::path path_;
};

std::ostream& operator<<(std::ostream& out, const URL& url);

// What a volume is: its mount point, name, device, capacities and medium.
struct VolumeProperties {
  URL url;                          // the mount point
  std::string name;                 // label, else the mount point's last component ("/" for the root)
  std::string device;               // the mount source ("/dev/sda2", "server:/export")
  std::string fileSystemType;       // "ext4", "nfs4", ...
  std::optional<std::string> uuid;  // as the UUID links name it
  std::optional<std::int64_t> totalCapacity;
  std::optional<std::int64_t> availableCapacity;
  bool isReadOnly = false;
  bool isNetwork = false;
  std::optional<bool> isRemovable;  // the block device's removable flag
  std::optional<bool> isSSD;        // the block device does not rotate
};

}  // namespace ktv

template <>
struct std::hash<ktv::URL> {
  std::size_t operator()(const ktv::URL& url) const noexcept {
    return std::filesystem::hash_value(url.path());
  }
};
