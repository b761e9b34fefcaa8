// Handing items to the desktop (file manager, applications, file panels) and running a program.
#include "ktvantor/files/Files.hpp"
#include "ktvantor/platform/Desktop.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/process/Process.hpp"
#include "ktvantor/tasks/Queue.hpp"

#include <exception>

namespace fs = std::filesystem;

namespace ktv {
namespace detail {
namespace {

// Shows a panel off the caller's thread and hands the choice to the callback there.
template <class Result>
void runPanel(desktop::PanelOptions options, std::function<void(std::optional<Result>)> callback,
              std::optional<Result> (*convert)(const std::optional<fs::path>&)) {
  // The options and callback are moved into the task, so the caller's copies may go away before
  // the panel shows.
  Queue::execute(true, [options = std::move(options), callback = std::move(callback), convert] {
    // The panel runs even when no callback was given; its result is then dropped.
    const auto chosen = desktop::runFilePanel(options);
    if (!callback) return;
    // Exceptions from the callback are caught and printed, so none leaves the queued task.
    try {
      callback(convert(chosen));
    } catch (const std::exception& e) {
      print(std::string("file panel callback threw: ") + e.what());
    } catch (...) {
      print("file panel callback threw");
    }
  });
}

// An empty optional from the panel stays empty; a chosen path becomes a `URL`.
std::optional<URL> toURL(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  return URL(*path);
}

// Only the save panel passes a suggested name; the others keep it empty.
desktop::PanelOptions panel(desktop::PanelKind kind, std::string title, std::string suggestedName = {}) {
  desktop::PanelOptions options;
  options.kind = kind;
  options.title = std::move(title);
  options.suggestedName = std::move(suggestedName);
  return options;
}

// Same mapping as `toURL`, but the result is the path's text.
std::optional<std::string> toString(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  return path->string();
}

}  // namespace
}  // namespace detail

// Returns what `shell` returns for the launch path.
std::string fu_executeShell(const std::string& launchPath) {
  return shell(launchPath);
}

void fu_showInFinder(const fs::path& url, bool openIfFolder) {
  desktop::showInFileManager(url, openIfFolder);
}
void fu_openFileWithItsApp(const fs::path& url) {
  desktop::openWithDefaultApplication(url);
}
void fu_open(const fs::path& file, const std::string& withApp) {
  desktop::openWithApplication(file, withApp);
}

void fu_selectFolder(std::function<void(std::optional<std::string>)> callback) {
  detail::runPanel<std::string>(detail::panel(desktop::PanelKind::selectFolder, "Select a folder"),
                                std::move(callback), &detail::toString);
}

// Differs from `fu_selectFolder` only in the converter, which yields a `URL` instead of a string.
void fu_selectFolderUrl(std::function<void(std::optional<URL>)> callback) {
  detail::runPanel<URL>(detail::panel(desktop::PanelKind::selectFolder, "Select a folder"),
                        std::move(callback), &detail::toURL);
}

void fu_openFile(std::function<void(std::optional<URL>)> callback) {
  detail::runPanel<URL>(detail::panel(desktop::PanelKind::openFile, "Open"), std::move(callback),
                        &detail::toURL);
}

// `fileName` becomes the name suggested in the save panel.
void fu_saveFileDialog(const std::string& fileName, std::function<void(std::optional<URL>)> callback) {
  detail::runPanel<URL>(detail::panel(desktop::PanelKind::saveFile, "Save", fileName), std::move(callback),
                        &detail::toURL);
}

void URL::showInFinder(bool openIfFolder) const {
  fu_showInFinder(path_, openIfFolder);
}

}  // namespace ktv
