// The desktop on Linux: revealing and opening items, ejecting volumes and file panels, through
// the desktop's standard command-line tools found on this process's PATH:
// - open and reveal: `xdg-open`, else `gio open`;
// - open with a given application: `gio launch` for a .desktop entry, else the program itself;
// - eject: `udisksctl unmount` (and `power-off`) for the volume's device, else `gio mount -e`;
// - file panels: `zenity --file-selection`, else `kdialog`.
// When no tool is there, the function prints one line (ktv::print) and returns its neutral result.
//
// Programs are started directly with an argument list (never through a shell). Opening and
// revealing start the tool detached (its own session, reaped in the background) and return at
// once; eject and the panels wait for their tool. All functions are safe from any thread and never
// throw.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ktv::desktop {

// The first executable file named `name` in the folders of PATH; nullopt when there is none.
[[nodiscard]] std::optional<std::filesystem::path> findTool(std::string_view name);

// Starts arguments[0] (a path, or a name looked up on PATH) with the rest as arguments, in a new
// session with standard input from /dev/null, and does not wait for it. False when it could not be
// started.
bool launchDetached(const std::vector<std::string>& arguments);

// Shows the item in the file manager: opens its folder, or the item itself when it is a folder and
// `openIfFolder` is set. False when no tool is there or it could not be started.
bool showInFileManager(const std::filesystem::path& item, bool openIfFolder = false);

// Opens the item with the application the desktop associates with it.
bool openWithDefaultApplication(const std::filesystem::path& item);

// Opens the item with `application`: a .desktop file (path or bare entry name such as
// "org.gnome.Totem.desktop") through `gio launch`, or an executable (path or name on PATH) run
// with the item as its one argument.
bool openWithApplication(const std::filesystem::path& item, const std::string& application);

// Unmounts the volume mounted at `mountPoint` (from block device `device` when known) and powers
// its drive off where the tool can. Blocks until the tool is done; true when the volume was
// unmounted.
bool ejectVolume(const std::filesystem::path& mountPoint, const std::string& device);

// What a file panel asks for.
enum class PanelKind : std::uint8_t { openFile, selectFolder, saveFile };

struct PanelOptions {
  PanelKind kind = PanelKind::openFile;
  std::string title;
  std::optional<std::filesystem::path> folder;  // where the panel starts
  std::string suggestedName;                    // saveFile: the proposed file name
};

// Shows a file panel and waits for the user. The chosen item; nullopt when the user cancelled or
// no panel tool is there.
[[nodiscard]] std::optional<std::filesystem::path> runFilePanel(const PanelOptions& options);

}  // namespace ktv::desktop
