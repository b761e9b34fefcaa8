// On-screen developer log panes ("units") and the on-screen log window of KTCustomLogVC.
//
// The framework keeps the text of every pane; the windows belong to the application, which
// installs KTCustomLogHooks to show them. Without hooks the panes still keep their text.
//
// - KTCustomLog::newUnit creates a named unit; while KTCustomLog::debugMode() is on it also gets a
//   pane (a KTCustomLogVC) and the application is asked, on the main thread, to show that pane in
//   a window titled "KT Custom Log: <name>".
// - KTCustomLog::log/display/mark/clear find the first unit with the name. They do nothing while
//   debugMode() is off or when no unit has that name. log(name, text) makes `name` the default unit
//   name used by the forms without a name.
// - KTCustomLogVC::log(text, forceShowWindow) always appends `text` to the shared file log
//   "KTCustomLog" (KTLog::shared()); when the persistent setting KTCustomLogVC::debugMode() (key
//   "KTCustomLogVC.debugmode" in the user-defaults store) is on, it also asks the application to
//   show the log window and appends `text` to that window's pane.
//
// Threading: every function may be called from any thread. The unit list is guarded by a lock.
// Pane changes and every hook run on the main thread: directly when the caller is on it, otherwise
// posted to the main queue in call order, so a pane read right after a call from another thread
// may not show it yet. Hooks are called without any lock of this file held.
// Failure: nothing throws except std::bad_alloc; unknown names are ignored.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ktv {

class KTCustomLogVC;

// The application's side of the on-screen log: how panes are shown. Every hook is optional and is
// called on the main thread.
struct KTCustomLogHooks {
  // A unit got a pane: show it in a window titled `title` ("KT Custom Log: <unit name>").
  std::function<void(const std::shared_ptr<KTCustomLogVC>& pane, const std::string& title)> showUnitWindow;
  // KTCustomLogVC::log wants its window shown, opening it when none is open.
  std::function<void(const std::shared_ptr<KTCustomLogVC>& pane, bool forceShowWindow)> showLogWindow;
  // Close every window of the window group with this identifier ("works.tarvo.customlogvc").
  std::function<void(const std::string& windowGroupIdentifier)> closeWindowGroup;
  // The pane's text (and possibly its font) changed: display pane->logText() in full.
  std::function<void(const std::shared_ptr<KTCustomLogVC>& pane)> textChanged;
  // Scroll the pane's text view to its end.
  std::function<void(const std::shared_ptr<KTCustomLogVC>& pane)> scrollToEnd;
};

// The content of one log window: the text it shows. Created by the framework; state is guarded, so
// it can be read from any thread, and changed by the framework on the main thread only.
class KTCustomLogVC : public std::enable_shared_from_this<KTCustomLogVC> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // The font a cleared pane is set to.
  struct Font {
    std::string name;
    double size = 0;
    friend bool operator==(const Font&, const Font&) = default;
  };

  // The identifier of the window group that shows the KTCustomLogVC::log window.
  static constexpr const char* windowGroupIdentifier = "works.tarvo.customlogvc";
  // The user-defaults key of debugMode().
  static constexpr const char* debugModeKey = "KTCustomLogVC.debugmode";

  KTCustomLogVC(Passkey, std::string name, bool upwardDirection);
  KTCustomLogVC(const KTCustomLogVC&) = delete;
  KTCustomLogVC& operator=(const KTCustomLogVC&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] bool upwardDirection() const { return upwardDirection_; }
  // A paused pane ignores appends (the application's pause button sets it).
  [[nodiscard]] bool paused() const;
  void setPaused(bool paused);
  // The whole text shown.
  [[nodiscard]] std::string logText() const;
  // The font of the text view: unset until the pane is first cleared, then "Menlo" at 9 points.
  [[nodiscard]] std::optional<Font> font() const;

  // The persistent on-screen debug setting (default false), read from the user-defaults store at
  // each call. Turning it off asks the application to close the window group
  // "works.tarvo.customlogvc".
  [[nodiscard]] static bool debugMode();
  static void setDebugMode(bool on);

  // The pane of the KTCustomLogVC::log window (one per process, named "KTCustomLog").
  [[nodiscard]] static std::shared_ptr<KTCustomLogVC> shared();

  // Writes `text` to the file log "KTCustomLog"; then, when debugMode() is on, asks the application
  // to show the log window (passing forceShowWindow on) and appends `text` to its pane.
  static void log(std::string_view text, bool forceShowWindow);

  // Pane operations (main thread). append: when debugMode() is on and the pane is not paused, the
  // text becomes text + "\n" + entry (entry + "\n" + text when upwardDirection), and the
  // application is told. clear: empty text, font "Menlo" at 9 points.
  void append(const std::string& entry);
  void clear();

 private:
  friend class KTCustomLog;
  [[nodiscard]] static std::shared_ptr<KTCustomLogVC> make(std::string name, bool upwardDirection);

  const std::string name_;
  const bool upwardDirection_;
  mutable std::mutex mutex_;
  bool paused_ = false;
  std::string logText_;
  std::optional<Font> font_;
};

// One named on-screen log. Settings are fixed at creation.
class KTCustomLogUnit {
 public:
  KTCustomLogUnit(std::string name, bool doubleCR, bool upwardDirection,
                  std::shared_ptr<KTCustomLogVC> viewController);

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] bool doubleCR() const { return doubleCR_; }
  [[nodiscard]] bool upwardDirection() const { return upwardDirection_; }
  // The unit's pane; absent when the unit was created while debug mode was off.
  [[nodiscard]] const std::shared_ptr<KTCustomLogVC>& viewController() const { return viewController_; }

 private:
  std::string name_;
  bool doubleCR_;
  bool upwardDirection_;
  std::shared_ptr<KTCustomLogVC> viewController_;
};

// The process-wide list of units and the on-screen logging switch (see the file comment).
class KTCustomLog {
 public:
  KTCustomLog() = delete;

  // Master switch of all on-screen logging (default false).
  [[nodiscard]] static bool debugMode();
  static void setDebugMode(bool on);

  // Installs the application's hooks (replacing earlier ones).
  static void setHooks(KTCustomLogHooks hooks);

  // Creates a unit and appends it to the list; with debugMode() on it gets a pane that the
  // application is asked to show. Names need not be unique: lookups find the first.
  static std::shared_ptr<KTCustomLogUnit> newUnit(const std::string& name, bool doubleCR = false,
                                                  bool upwardDirection = false);
  // Removes every unit with that name from the list (their windows stay as they are).
  static void remove(const std::string& name);
  // The units, oldest first.
  [[nodiscard]] static std::vector<std::shared_ptr<KTCustomLogUnit>> units();
  // The current default unit name (initially empty).
  [[nodiscard]] static std::string defaultUnitName();

  // Appends the text to the unit's pane, scrolling to the end unless the unit is upwardDirection,
  // and makes `name` the default unit name.
  static void log(const std::string& name, std::string_view text);
  // The same for the default unit; the default does not change.
  static void log(std::string_view text);
  // Like log, after clearing the pane, so that it shows only the new text.
  static void display(const std::string& name, std::string_view text);
  static void display(std::string_view text);
  // Logs an empty entry, then "*** MARK: " and the current UTC date and time
  // ("yyyy-MM-dd HH:mm:ss +0000").
  static void mark(const std::string& name);
  // Clears the pane of the named unit (the default unit when absent).
  static void clear(const std::optional<std::string>& name = std::nullopt);

  // The entry added for `text`: with doubleCR, a line feed before the text (after it when
  // upwardDirection); otherwise the text unchanged.
  [[nodiscard]] static std::string embedTextInSuffixAndPrefix(const KTCustomLogUnit& log,
                                                              std::string_view text);
};

}  // namespace ktv
