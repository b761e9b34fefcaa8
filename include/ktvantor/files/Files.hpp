// The file utilities: the `fu_` free functions every file-handling piece of the framework uses.
//
// Sizes and their readable text, existence with a minimum size, copy/move/rename/delete/trash,
// names and paths, well-known folders, desktop hand-offs and file panels.
//
// Failure: no function throws. Platform errors are printed (ktv::print) with the messages noted
// below where they have one, and turned into a neutral result: nullopt or 0 for sizes and dates,
// false for queries and actions, the unchanged input for name operations. A missing source makes
// copy, move and rename do nothing (false, nothing printed).
// Threading: every function may be called from any thread. The memo tables (FileMemo.hpp) are
// shared and locked on their own. Blocking: everything blocks the caller except the file panels,
// which return at once and call back later.
//
// Forms: functions whose path form and URL form behave alike take `const std::filesystem::path&`
// (a ktv::URL, a path, a std::string or a C string all fit). Where the two forms differ
// (fu_getFileSize, fu_getReadableFileSize, fu_fileExists), the path form takes a std::string (or
// a C string) and the URL form a std::filesystem::path or a ktv::URL.
#pragma once

#include "ktvantor/files/URL.hpp"
#include "ktvantor/platform/Types.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ktv {

// --- Sizes and readable text ---

// Size of the item at `url`: nullopt for an empty URL. A folder gives nullopt when
// `ignoreIfIsFolder` is set and it is not a package, else its total size (folder size memo
// table). A file gives its size (attribute memo table); nullopt when it cannot be read.
[[nodiscard]] std::optional<std::int64_t> fu_getFileSize(const std::filesystem::path& url,
                                                         bool ignoreIfIsFolder = false);
// Size of the item at `path`: for a path with the extension "app" (any letter case) the package
// size (package memo table), 0 when unknown. Otherwise, unless `assureItExists`, 0 when the item
// does not exist or measures less than 1 byte; then the item's size attribute (0 when unreadable;
// for a folder its directory entry's size, not its contents).
[[nodiscard]] std::int64_t fu_getFileSize(const std::string& path, bool assureItExists = false);
[[nodiscard]] inline std::int64_t fu_getFileSize(const char* path, bool assureItExists = false) {
  return fu_getFileSize(std::string(path), assureItExists);
}

// The sum of the sizes of the regular files below the folder, recursively (hidden files included,
// symbolic links not followed), memoised per URL; 0 when unknown.
[[nodiscard]] std::int64_t fu_getFolderSize(const std::filesystem::path& url);

// fu_getReadableFileSizeBySize(fu_getFileSize(url, true)), nullopt counting as 0 (so a plain
// folder reads "0 bytes" and a package its total size).
[[nodiscard]] std::string fu_getReadableFileSize(const std::filesystem::path& url);
// fu_getReadableFileSizeBySize(fu_getFileSize(path, false)).
[[nodiscard]] std::string fu_getReadableFileSize(const std::string& path);
[[nodiscard]] inline std::string fu_getReadableFileSize(const char* path) {
  return fu_getReadableFileSize(std::string(path));
}

// Readable sizes in decimal units (1000 bytes to the kilobyte). Ranges: bytes up to 1000, kilo up
// to 10^6, mega up to 10^9, giga up to 10^12, tera above.
// Long: "1000 bytes", "1.5 kbytes", "2.0 Mbytes", "1000.0 Gbytes", "1.50 Tbytes" (printf "%.1f",
// "%.2f" for tera).
[[nodiscard]] std::string fu_getReadableFileSizeBySize(std::int64_t size);
// Short: "1000 B", "1.5 kB", "15 MB": the quotient in single precision, from 10 on its integer part,
// below 10 truncated to one decimal.
[[nodiscard]] std::string fu_getReadableFileSizeBySizeShort(std::int64_t size);
// Super-short: "1000b", "999k", "1M": integer division, no space.
[[nodiscard]] std::string fu_getReadableFileSizeBySizeSuperShort(std::int64_t size);

// --- Existence, creation, deletion ---

// True when the item exists and its size (path form of fu_getFileSize) is at least
// max(minSizeInKB * 1000, 1) bytes. An empty file counts as missing.
[[nodiscard]] bool fu_fileExists(const std::string& path, std::int64_t minSizeInKB = 0);
[[nodiscard]] inline bool fu_fileExists(const char* path, std::int64_t minSizeInKB = 0) {
  return fu_fileExists(std::string(path), minSizeInKB);
}
// The URL form: a plain folder measures 0 (and so counts as missing); a package its total size.
[[nodiscard]] bool fu_fileExists(const std::filesystem::path& url, std::int64_t minSizeInKB = 0);

// Creates the folder with its intermediates; true when it exists afterwards.
bool fu_createFolder(const std::filesystem::path& url);
// Creates the folder that holds `url` when it is missing.
bool fu_createFolderIfNeeded(const std::filesystem::path& url);
// Removes the file or folder (with its contents). False (and the error printed) when it fails;
// false without a line when there is nothing to remove.
bool fu_deleteFile(const std::filesystem::path& url);
// Moves the item to the user's trash (the freedesktop.org trash below $XDG_DATA_HOME/Trash).
// A failure is swallowed: false, nothing printed.
bool fu_moveToTrash(const std::filesystem::path& url);

// --- Copy, move, rename, edit ---

// Copies a file or a folder (recursively, symbolic links kept as links). Without `overwrite` an
// existing destination fails; with it the destination is replaced (the copy is made beside it
// first, so a failed copy leaves the old destination in place). On failure prints
// "Ooops! Something went wrong: " followed by the error's description.
bool fu_copyFile(const std::filesystem::path& src, const std::filesystem::path& dst, bool overwrite = false);
// fu_copyFile after creating the destination's folder, then flushes the file systems (ktSync) and
// checks that the destination measures what the source does.
bool fu_copyFileWithCheck(const std::filesystem::path& srcURL, const std::filesystem::path& dstURL,
                          bool overwrite = false);
// Copies a file in chunks, calling `callback` with the fraction done (0...1) after each chunk, on
// the caller's thread. A folder is copied whole and reported once at 1.
bool fu_copyFileWithProgress(const std::filesystem::path& srcURL, const std::filesystem::path& dstURL,
                             bool overwrite, const std::function<void(double)>& callback);
// Moves (renames, or copies and removes across file systems). Without `overwrite` an existing
// destination fails. On failure prints "Ooops! Something went wrong: " followed by the error.
bool fu_moveFile(const std::filesystem::path& from, const std::filesystem::path& to, bool overwrite = false);
// Renames; an existing destination fails. On failure prints "Error while renaming file " +
// source + " to " + destination + ", error: " + the error.
bool fu_renameFile(const std::filesystem::path& src, const std::filesystem::path& dst);
// Gives the item a new last component in the same folder; the new URL, or `url` on failure.
URL fu_renameFileName(const std::filesystem::path& url, const std::string& newName);
// Copies the item beside itself under `newName`; the copy's URL.
std::optional<URL> fu_duplicateFile(const std::filesystem::path& url, const std::string& newName);
// Replaces the destination with a copy of the source, atomically (the destination is never
// missing or half-written). The source stays.
bool fu_smartOverwrite(const std::filesystem::path& srcUrl, const std::filesystem::path& dstUrl);
// Writes the bytes [start, end) of the source to the destination (end is clamped to the file's
// size). False when the range is empty or invalid or the source unreadable.
bool fu_trimFile(const std::filesystem::path& srcPath, const std::filesystem::path& dstPath,
                 std::int64_t start, std::int64_t end);
// Writes the files one after another into the destination. False, and nothing written, when one
// of them cannot be read.
bool fu_concatenateFiles(const std::vector<std::string>& srcFileList, const std::string& destFilePath);
// UTF-8 text of the whole file; nullopt when unreadable.
[[nodiscard]] std::optional<std::string> fu_readTextFile(const std::filesystem::path& url);
// Writes the text atomically (temporary file and rename), creating the folder.
bool fu_writeTextToFile(const std::string& text, const std::filesystem::path& url);
[[nodiscard]] std::optional<Data> fu_readIntoUInt8Array(const std::filesystem::path& path);
bool fu_writeUInt8Array(const std::filesystem::path& path, const Data& data);

// --- Names and paths ---

[[nodiscard]] std::string fu_getFileNameFromPath(const std::string& path);
[[nodiscard]] std::string fu_getFileNameFromURL(const std::filesystem::path& url,
                                                bool stripExtension = false);
[[nodiscard]] std::string fu_getFileNameWithoutExtension(const std::filesystem::path& url);
// The extension without its dot ("" when there is none).
[[nodiscard]] std::string fu_getExtension(const std::filesystem::path& url);
// The folder part of a path ("/a/b/c.txt" -> "/a/b").
[[nodiscard]] std::string fu_getFilePath(const std::string& path);
[[nodiscard]] URL fu_getFileParentUrl(const std::filesystem::path& url);
// The path text of a URL.
[[nodiscard]] std::string fu_urlToString(const std::filesystem::path& url);
[[nodiscard]] std::string fu_filePath(const std::filesystem::path& url);
[[nodiscard]] URL fu_fileUrl(const std::string& path);
// `s` without a leading "file://" (any letter case); otherwise `s` unchanged.
[[nodiscard]] std::string fu_stripFileAtBegnning(const std::string& s);
// The suffix put before the extension of the last component.
[[nodiscard]] std::string fu_addSuffix(const std::string& path, const std::string& suffix);
// The name starts with ".".
[[nodiscard]] bool fu_isHidden(const std::filesystem::path& url);
// Linux has symbolic links where the design has aliases.
[[nodiscard]] bool fu_isAlias(const std::filesystem::path& url);
// The absolute, fully resolved target of a symbolic link; nullopt when `url` is not one or its
// target is missing.
[[nodiscard]] std::optional<URL> fu_aliasDestination(const std::filesystem::path& url);
// The MIME type of the extension; "application/octet-stream" when unknown.
[[nodiscard]] std::string fu_getMimeType(const std::filesystem::path& url);

// --- Well-known folders (XDG; nothing is created unless noted) ---
// `user` false names the machine-wide folder: /usr/local/share (Application Support),
// /var/cache (Caches), /etc/xdg (Preferences).

[[nodiscard]] std::string fu_getDocumentsDirectory();
[[nodiscard]] URL fu_getDocumentsFolderURL();
// "PrivateDocuments" in the Application Support folder, created when missing.
[[nodiscard]] URL fu_getPrivateDocumentsFolderURL();
// The user's library: ~/.local.
[[nodiscard]] std::string fu_getLibraryDirectory();
[[nodiscard]] URL fu_getLibraryDirectoryURL();
[[nodiscard]] std::string fu_getApplicationSupportDirectory(bool user = true);
[[nodiscard]] URL fu_getApplicationSupportFolderURL(bool user = true);
[[nodiscard]] URL fu_getCacheFolderUrl(bool user = true);
[[nodiscard]] URL fu_getPreferencesFolderUrl(bool user = true);
[[nodiscard]] std::string fu_getTempFolder();
[[nodiscard]] std::string fu_desktopPath();
[[nodiscard]] URL fu_desktopUrl();
[[nodiscard]] URL fu_downloadUrl();
// The folder of the system's application entries (/usr/share/applications), and every folder that
// holds application entries (the user's first).
[[nodiscard]] URL fu_getApplicationsFolder();
[[nodiscard]] std::vector<URL> fu_getApplicationsFolders();
[[nodiscard]] std::string fu_getCurrentPath();
[[nodiscard]] URL fu_getURLOfFileInDocumentsFolder(const std::string& fileName);
// Copies the item into the documents folder (created when missing); the copy's URL.
std::optional<URL> fu_copyToDocumentsFolder(const std::filesystem::path& url, bool overwrite = false);

// --- Shell and desktop ---

// Runs the program (no arguments) and returns its standard output without the trailing line
// feed; empty when it cannot run.
std::string fu_executeShell(const std::string& launchPath);
// Shows the item's folder in the file manager (xdg-open or gio); prints a line when neither is
// installed. Returns at once.
void fu_showInFinder(const std::filesystem::path& url, bool openIfFolder = false);
// Opens the item with its default application (xdg-open or gio).
void fu_openFileWithItsApp(const std::filesystem::path& url);
// Opens the item with an application: a .desktop entry (through gio) or an executable.
void fu_open(const std::filesystem::path& file, const std::string& withApp);
// File panels (zenity or kdialog). Return at once; the panel waits for the user on a background
// queue, whose thread then calls `callback` with the choice, or nullopt when the user cancelled or
// no panel tool is installed.
void fu_selectFolder(std::function<void(std::optional<std::string>)> callback);
void fu_selectFolderUrl(std::function<void(std::optional<URL>)> callback);
void fu_openFile(std::function<void(std::optional<URL>)> callback);
void fu_saveFileDialog(const std::string& fileName, std::function<void(std::optional<URL>)> callback);

}  // namespace ktv
