/*
 * Drives an on-screen debug log of named units. A unit may own a pane, a KTCustomLogVC that
 * accumulates text, and a process-wide state holds the units, the name last logged to and
 * host-installed UI hooks. Entries are formatted on the caller's thread, and panes are updated and
 * hooks called on the main thread. Two separate switches exist: KTCustomLog's atomic flag gates
 * unit logging and pane creation, while KTCustomLogVC's flag lives in user defaults and gates what
 * panes accept.
 */
#include "ktvantor/core/KTCustomLog.hpp"

#include "ktvantor/core/KTLog.hpp"
#include "ktvantor/platform/RunLoop.hpp"
#include "ktvantor/platform/UserDefaults.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <utility>

namespace ktv {
namespace {

// The process-wide state of the on-screen log.
struct CustomLogState {
  // Guards units, defaultUnitName and hooks.
  std::mutex mutex;
  std::vector<std::shared_ptr<KTCustomLogUnit>> units;
  std::string defaultUnitName;
  KTCustomLogHooks hooks;
};

CustomLogState& state() {
  static CustomLogState s;
  return s;
}

std::atomic<bool> g_debugMode{false};

// Returns a copy, so a hook runs with no lock held and may call back into the log.
KTCustomLogHooks currentHooks() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.hooks;
}

// Runs the block on the main thread: now when already there, else posted to the main queue.
void onMain(Block block) {
  // On the main thread the block runs before onMain returns.
  if (isMainThread()) {
    block();
  } else {
    DispatchQueue::main().async(std::move(block));
  }
}

// Returns the earliest unit with the name, or nullptr when there is none.
std::shared_ptr<KTCustomLogUnit> findUnit(const std::string& name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  const auto it =
      std::find_if(s.units.begin(), s.units.end(), [&](const auto& u) { return u->name() == name; });
  return it == s.units.end() ? nullptr : *it;
}

std::string currentDefaultName() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.defaultUnitName;
}

// The standard textual form of a date: "yyyy-MM-dd HH:mm:ss +0000" in UTC.
std::string describeNow() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[40];
  // The formatted text is 25 characters for four-digit years, well within the 40-byte buffer.
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return std::string(text, n);
}

void logToUnit(const std::shared_ptr<KTCustomLogUnit>& unit, std::string_view text) {
  std::string entry = KTCustomLog::embedTextInSuffixAndPrefix(*unit, text);
  auto pane = unit->viewController();
  // A unit made while debug mode was off has no pane, so its text is dropped here.
  if (!pane) return;
  // The direction is captured now, so the block uses the value at log time.
  onMain([pane = std::move(pane), entry = std::move(entry), upward = unit->upwardDirection()] {
    pane->append(entry);
    // Only downward panes scroll to the end, since upward panes put the newest entry at the top.
    if (!upward) {
      if (auto hook = currentHooks().scrollToEnd) hook(pane);
    }
  });
}

void clearUnit(const std::shared_ptr<KTCustomLogUnit>& unit) {
  if (!unit) return;
  if (auto pane = unit->viewController()) onMain([pane = std::move(pane)] { pane->clear(); });
}

}  // namespace

// ---- KTCustomLogVC

KTCustomLogVC::KTCustomLogVC(Passkey, std::string name, bool upwardDirection)
    : name_(std::move(name)), upwardDirection_(upwardDirection) {}

std::shared_ptr<KTCustomLogVC> KTCustomLogVC::make(std::string name, bool upwardDirection) {
  return std::make_shared<KTCustomLogVC>(Passkey{}, std::move(name), upwardDirection);
}

bool KTCustomLogVC::paused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

void KTCustomLogVC::setPaused(bool paused) {
  std::lock_guard lock(mutex_);
  paused_ = paused;
}

std::string KTCustomLogVC::logText() const {
  std::lock_guard lock(mutex_);
  return logText_;
}

std::optional<KTCustomLogVC::Font> KTCustomLogVC::font() const {
  std::lock_guard lock(mutex_);
  return font_;
}

bool KTCustomLogVC::debugMode() {
  // Stored in user defaults, not in KTCustomLog's atomic flag; it defaults to false.
  return UserDefaults::standard()->boolean(debugModeKey, false);
}

void KTCustomLogVC::setDebugMode(bool on) {
  UserDefaults::standard()->set(debugModeKey, on);
  // Turning debug mode off also asks the host to close the log window group; turning it on shows
  // nothing until the next log.
  if (on) return;
  onMain([] {
    if (auto hook = currentHooks().closeWindowGroup) hook(windowGroupIdentifier);
  });
}

std::shared_ptr<KTCustomLogVC> KTCustomLogVC::shared() {
  // Created once, with thread-safe static initialization, as a downward pane.
  static const std::shared_ptr<KTCustomLogVC> pane = make("KTCustomLog", false);
  return pane;
}

void KTCustomLogVC::log(std::string_view text, bool forceShowWindow) {
  // The text always goes to KTLog, even when debug mode is off.
  KTLog::shared().log(text);
  if (!debugMode()) return;
  onMain([text = std::string(text), forceShowWindow] {
    auto pane = shared();
    if (auto hook = currentHooks().showLogWindow) hook(pane, forceShowWindow);
    pane->append(text);
  });
}

void KTCustomLogVC::append(const std::string& entry) {
  // Entries arriving while debug mode is off or the pane is paused are dropped, not queued.
  if (!debugMode()) return;
  {
    std::lock_guard lock(mutex_);
    if (paused_) return;
    if (upwardDirection_) {
      // Upward: appending "a" then "b" to empty text gives "b\na\n"; downward gives "\na\nb".
      logText_ = entry + "\n" + logText_;
    } else {
      logText_ += "\n";
      logText_ += entry;
    }
  }
  // The hook runs after mutex_ is released. shared_from_this() needs shared ownership, which
  // make() guarantees through the passkey.
  if (auto hook = currentHooks().textChanged) hook(shared_from_this());
}

void KTCustomLogVC::clear() {
  {
    std::lock_guard lock(mutex_);
    logText_.clear();
    // Clearing also resets the font to Menlo at size 9.
    font_ = Font{"Menlo", 9};
  }
  if (auto hook = currentHooks().textChanged) hook(shared_from_this());
}

// ---- KTCustomLogUnit

KTCustomLogUnit::KTCustomLogUnit(std::string name, bool doubleCR, bool upwardDirection,
                                 std::shared_ptr<KTCustomLogVC> viewController)
    : name_(std::move(name)),
      doubleCR_(doubleCR),
      upwardDirection_(upwardDirection),
      viewController_(std::move(viewController)) {}

// ---- KTCustomLog

bool KTCustomLog::debugMode() {
  // Acquire pairs with the release store in setDebugMode.
  return g_debugMode.load(std::memory_order_acquire);
}

void KTCustomLog::setDebugMode(bool on) {
  g_debugMode.store(on, std::memory_order_release);
}

void KTCustomLog::setHooks(KTCustomLogHooks hooks) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.hooks = std::move(hooks);
}

std::shared_ptr<KTCustomLogUnit> KTCustomLog::newUnit(const std::string& name, bool doubleCR,
                                                      bool upwardDirection) {
  std::shared_ptr<KTCustomLogVC> pane;
  // A pane is made only if debug mode is on now; turning it on later does not add one.
  if (debugMode()) pane = KTCustomLogVC::make(name, upwardDirection);
  auto unit = std::make_shared<KTCustomLogUnit>(name, doubleCR, upwardDirection, pane);
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Duplicate names are allowed; lookups by name find the earliest unit.
    s.units.push_back(unit);
  }
  if (pane) {
    onMain([pane, title = "KT Custom Log: " + name] {
      if (auto hook = currentHooks().showUnitWindow) hook(pane, title);
    });
  }
  return unit;
}

void KTCustomLog::remove(const std::string& name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Removes every unit with the name. A pane stays alive while a posted block still holds it.
  std::erase_if(s.units, [&](const auto& u) { return u->name() == name; });
}

std::vector<std::shared_ptr<KTCustomLogUnit>> KTCustomLog::units() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.units;
}

std::string KTCustomLog::defaultUnitName() {
  return currentDefaultName();
}

void KTCustomLog::log(const std::string& name, std::string_view text) {
  if (!debugMode()) return;
  std::shared_ptr<KTCustomLogUnit> unit;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const auto it =
        std::find_if(s.units.begin(), s.units.end(), [&](const auto& u) { return u->name() == name; });
    if (it == s.units.end()) return;
    unit = *it;
    // Only a named log that finds its unit makes it the default for the unnamed log, display and
    // clear.
    s.defaultUnitName = name;
  }
  logToUnit(unit, text);
}

void KTCustomLog::log(std::string_view text) {
  if (!debugMode()) return;
  if (auto unit = findUnit(currentDefaultName())) logToUnit(unit, text);
}

void KTCustomLog::display(const std::string& name, std::string_view text) {
  if (!debugMode()) return;
  // Clears the unit's pane before logging, so it shows just this text.
  clear(name);
  log(name, text);
}

void KTCustomLog::display(std::string_view text) {
  if (!debugMode()) return;
  clear(std::nullopt);
  log(text);
}

void KTCustomLog::mark(const std::string& name) {
  // The empty entry separates the mark from earlier text; both calls do nothing while debug mode
  // is off.
  log(name, "");
  log(name, "*** MARK: " + describeNow());
}

void KTCustomLog::clear(const std::optional<std::string>& name) {
  clearUnit(findUnit(name ? *name : currentDefaultName()));
}

// doubleCR adds a blank line on the side facing older entries: "x" becomes "\nx" downward and
// "x\n" upward.
std::string KTCustomLog::embedTextInSuffixAndPrefix(const KTCustomLogUnit& log, std::string_view text) {
  std::string entry;
  entry.reserve(text.size() + 1);
  if (log.doubleCR() && !log.upwardDirection()) entry += '\n';
  entry += text;
  if (log.doubleCR() && log.upwardDirection()) entry += '\n';
  return entry;
}

}  // namespace ktv
