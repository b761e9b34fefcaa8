// The user's well-known folders, resolved the freedesktop.org (XDG) way, and the application's
// identity, which names its per-application files.
//
// Every function reads the environment at each call (HOME, XDG_*, TMPDIR, the user-dirs.dirs
// file), so a change of those variables takes effect at the next call. Nothing here creates a
// folder: callers create what they write into. All functions are safe to call from any thread as
// long as nobody changes the environment at the same moment (setenv is not thread-safe).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ktv::folders {

// The user's home folder: $HOME when it is an absolute path, else the password database entry of
// the current user, else "/".
[[nodiscard]] std::filesystem::path home();

// Documents: $XDG_DOCUMENTS_DIR when set to an absolute path, else the XDG_DOCUMENTS_DIR line of
// $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Documents.
[[nodiscard]] std::filesystem::path documents();
// Desktop and downloads, resolved the same way (XDG_DESKTOP_DIR, XDG_DOWNLOAD_DIR; ~/Desktop and
// ~/Downloads by default).
[[nodiscard]] std::filesystem::path desktop();
[[nodiscard]] std::filesystem::path downloads();

// Application Support: $XDG_DATA_HOME, else ~/.local/share.
[[nodiscard]] std::filesystem::path applicationSupport();
// Caches: $XDG_CACHE_HOME, else ~/.cache.
[[nodiscard]] std::filesystem::path caches();
// Preferences: $XDG_CONFIG_HOME, else ~/.config.
[[nodiscard]] std::filesystem::path preferences();
// Temporary files: $TMPDIR, else /tmp.
[[nodiscard]] std::filesystem::path temporary();

// The user's trash, $XDG_DATA_HOME/Trash, with its "files" and "info" sub-folders.
[[nodiscard]] std::filesystem::path trash();
[[nodiscard]] std::filesystem::path trashFiles();
[[nodiscard]] std::filesystem::path trashInfo();

// Moves a file or folder into the user's trash, writing its "<name>.trashinfo" record (original
// path and deletion date) so that desktop file managers can restore it. Names already in the
// trash get a numeric suffix. Across file systems the item is copied and then removed. Returns
// the item's new location, or nothing (with `error` filled when given) when the item does not
// exist or cannot be moved; a failed move leaves neither the item's copy nor its record behind.
std::optional<std::filesystem::path> moveToTrash(const std::filesystem::path& item,
                                                 std::string* error = nullptr);

// The absolute path of the running executable (empty when it cannot be found).
[[nodiscard]] std::filesystem::path executablePath();

// The application's identity: what names its per-application files (the user-defaults store, for
// one). Defaults to the executable's file name. Thread-safe.
[[nodiscard]] std::string applicationIdentity();
// Sets the identity. It must be usable as one file name: not empty, not "." or "..", without "/"
// or NUL; anything else throws std::invalid_argument. An empty optional restores the default.
void setApplicationIdentity(std::optional<std::string> identity);

}  // namespace ktv::folders
