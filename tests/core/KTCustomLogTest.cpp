/*
 * Tests on-screen log units. A unit created while debug mode is on gets a pane, text sent through
 * KTCustomLog is applied to that pane on the main thread, and the pane's text layout depends on
 * the unit's doubleCR and upward flags. The fixture starts the main loop, turns both debug
 * switches on and installs hooks that record window titles, log-window shows, closed window
 * groups, scrolls and text changes under a mutex, noting any hook that runs off the main thread.
 * Tests call flush after posting work so pane state has settled before they read it, and teardown
 * removes every unit so names do not carry into later tests.
 */
#include <ktvantor/core/KTCustomLog.hpp>
#include <ktvantor/core/KTLog.hpp>
#include <ktvantor/platform/RunLoop.hpp>
#include <ktvantor/platform/UserDefaults.hpp>

#include "support/MainLoopFixture.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

using ktv::KTCustomLog;
using ktv::KTCustomLogVC;

namespace {

// Runs the main loop, switches both debug settings on and records the hooks the framework calls.
class CustomLogTest : public ktvtest::MainLoopFixture {
 protected:
  // Snapshot of hook activity; calls() copies it out under the mutex, so a test always sees one
  // consistent set of counts.
  struct Calls {
    std::vector<std::string> titles;
    std::vector<bool> logWindowShown;
    std::vector<std::string> closedGroups;
    int scrolls = 0;
    int textChanges = 0;
    // Set as soon as any hook runs on a thread other than the main one; tests assert that it stays
    // false.
    bool offMain = false;
  };

  void SetUp() override {
    MainLoopFixture::SetUp();
    KTCustomLog::setDebugMode(true);
    KTCustomLogVC::setDebugMode(true);
    // Designated initialisers: any hook not named here stays empty.
    KTCustomLog::setHooks({
        .showUnitWindow =
            [this](const auto&, const std::string& title) {
              record([&](Calls& c) { c.titles.push_back(title); });
            },
        .showLogWindow = [this](const auto&,
                                bool force) { record([&](Calls& c) { c.logWindowShown.push_back(force); }); },
        .closeWindowGroup =
            [this](const std::string& id) { record([&](Calls& c) { c.closedGroups.push_back(id); }); },
        .textChanged = [this](const auto&) { record([](Calls& c) { ++c.textChanges; }); },
        .scrollToEnd = [this](const auto&) { record([](Calls& c) { ++c.scrolls; }); },
    });
  }

  // Pending appends are flushed while the hooks still point at this fixture. The hooks are cleared
  // before the units are removed, so later main-thread work cannot record into a fixture that is
  // going away.
  void TearDown() override {
    flush();
    KTCustomLog::setHooks({});
    KTCustomLog::setDebugMode(false);
    KTCustomLogVC::setDebugMode(false);
    for (const auto& unit : KTCustomLog::units()) KTCustomLog::remove(unit->name());
    // The second flush lets anything the removals posted to the main thread run before the loop
    // stops.
    flush();
    MainLoopFixture::TearDown();
  }

  // Waits until everything posted to the main thread so far has run.
  void flush() {
    // An empty block is enough, because it can only run after the blocks posted before it.
    onMain([] {});
  }

  Calls calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  template <class F>
  void record(F&& f) {
    std::lock_guard lock(mutex_);
    // The thread check and the update happen under the same lock, so offMain and the counts always
    // change together.
    if (!ktv::isMainThread()) calls_.offMain = true;
    f(calls_);
  }

  std::mutex mutex_;
  Calls calls_;
};

TEST_F(CustomLogTest, PaneTextFollowsDoubleCRAndDirection) {
  struct Case {
    const char* name;
    bool doubleCR;
    bool upward;
    const char* expected;  // after clear, then entries "a" and "b"
  };
  // After clear the pane is empty. With plain settings each entry gets a leading newline, giving
  // "\na\nb". doubleCR doubles that newline, and upward puts the newest entry first with its
  // newline after it, as in "b\na\n".
  const Case cases[] = {
      {"plain", false, false, "\na\nb"},
      {"double", true, false, "\n\na\n\nb"},
      {"upward", false, true, "b\na\n"},
      {"upwardDouble", true, true, "b\n\na\n\n"},
  };
  int expectedScrolls = 0;
  for (const auto& c : cases) {
    auto unit = KTCustomLog::newUnit(c.name, c.doubleCR, c.upward);
    ASSERT_NE(unit->viewController(), nullptr);
    KTCustomLog::clear(std::string(c.name));
    KTCustomLog::log(c.name, "a");
    KTCustomLog::log(c.name, "b");
    flush();
    EXPECT_EQ(unit->viewController()->logText(), c.expected) << c.name;
    // Only downward panes scroll to the end, once per entry, so the two downward cases give 4
    // expected scrolls.
    if (!c.upward) expectedScrolls += 2;
  }
  const auto seen = calls();
  // Each newUnit opens a window titled "KT Custom Log: " plus the unit name, in creation order.
  EXPECT_EQ(seen.titles, (std::vector<std::string>{"KT Custom Log: plain", "KT Custom Log: double",
                                                   "KT Custom Log: upward", "KT Custom Log: upwardDouble"}));
  EXPECT_EQ(seen.scrolls, expectedScrolls);
  EXPECT_FALSE(seen.offMain);
}

TEST_F(CustomLogTest, PanesChangeOnTheMainThreadEvenWhenCalledThere) {
  auto unit = KTCustomLog::newUnit("mainCaller");
  onMain([] {
    KTCustomLog::clear(std::string("mainCaller"));
    KTCustomLog::log("mainCaller", "now");
  });
  // Called on the main thread, the change is done before the call returns.
  EXPECT_EQ(unit->viewController()->logText(), "\nnow");
  // The pane's default font is Menlo at size 9.
  EXPECT_EQ(unit->viewController()->font(), (KTCustomLogVC::Font{"Menlo", 9}));
  EXPECT_FALSE(calls().offMain);
}

TEST_F(CustomLogTest, CallsWithoutEffect) {
  auto unit = KTCustomLog::newUnit("quiet");
  const auto pane = unit->viewController();
  KTCustomLog::log("quiet", "seen");
  flush();
  const std::string before = pane->logText();

  // Unknown names, a removed name and a paused pane change nothing.
  KTCustomLog::log("never-created", "lost");
  // Logging to an unknown name leaves the default unit as it was.
  EXPECT_EQ(KTCustomLog::defaultUnitName(), "quiet");
  const auto count = KTCustomLog::units().size();
  KTCustomLog::remove("never-created");
  EXPECT_EQ(KTCustomLog::units().size(), count);
  // While the pane is paused, appends leave its text unchanged.
  pane->setPaused(true);
  KTCustomLog::log("quiet", "while paused");
  flush();
  EXPECT_EQ(pane->logText(), before);
  pane->setPaused(false);

  // On-screen logging off: neither switch lets text through.
  KTCustomLog::setDebugMode(false);
  KTCustomLog::log("quiet", "switched off");
  KTCustomLog::display("quiet", "switched off");
  KTCustomLog::mark("quiet");
  KTCustomLog::setDebugMode(true);
  KTCustomLogVC::setDebugMode(false);
  KTCustomLog::log("quiet", "setting off");
  flush();  // the pane reads the setting when the append runs on the main thread
  // Turning the setting back on and flushing shows that the dropped append is not replayed later.
  KTCustomLogVC::setDebugMode(true);
  flush();
  EXPECT_EQ(pane->logText(), before);

  // A unit made while debug mode is off has no pane; logging to it is harmless.
  KTCustomLog::setDebugMode(false);
  // A unit created while KTCustomLog's debug mode is off gets no view controller.
  auto bare = KTCustomLog::newUnit("bare");
  KTCustomLog::setDebugMode(true);
  EXPECT_EQ(bare->viewController(), nullptr);
  KTCustomLog::log("bare", "nowhere");
  flush();
}

TEST_F(CustomLogTest, RemoveDropsEveryUnitOfTheName) {
  KTCustomLog::newUnit("twice");
  KTCustomLog::newUnit("other");
  // Duplicate names are allowed: two units called "twice" exist side by side until remove drops
  // both.
  KTCustomLog::newUnit("twice");
  KTCustomLog::remove("twice");
  const auto units = KTCustomLog::units();
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0]->name(), "other");
}

TEST_F(CustomLogTest, DefaultUnitDisplayAndMark) {
  auto first = KTCustomLog::newUnit("first");
  auto second = KTCustomLog::newUnit("second");
  KTCustomLog::clear(std::string("first"));
  KTCustomLog::clear(std::string("second"));
  KTCustomLog::log("second", "x");
  KTCustomLog::log("y");  // goes to the default unit, now "second"
  flush();
  EXPECT_EQ(second->viewController()->logText(), "\nx\ny");
  EXPECT_EQ(first->viewController()->logText(), "");

  // display targets the default unit and replaces its whole text with the one entry, keeping the
  // leading newline.
  KTCustomLog::display("only this");
  flush();
  EXPECT_EQ(second->viewController()->logText(), "\nonly this");
  EXPECT_EQ(KTCustomLog::defaultUnitName(), "second");

  // clear with no name empties the default unit. mark on "first" then makes "first" the default.
  KTCustomLog::clear();
  KTCustomLog::mark("first");
  flush();
  EXPECT_EQ(second->viewController()->logText(), "");
  // A mark is two newlines, "*** MARK: " and a UTC time stamp ending in +0000.
  EXPECT_TRUE(std::regex_match(first->viewController()->logText(),
                               std::regex(R"(\n\n\*\*\* MARK: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \+0000)")))
      << first->viewController()->logText();
  EXPECT_EQ(KTCustomLog::defaultUnitName(), "first");
}

TEST_F(CustomLogTest, ViewControllerLogWritesTheFileLogAndThePane) {
  std::error_code ec;
  // The shared log file is removed first, so the later line count is exact; the error code absorbs
  // a missing file.
  std::filesystem::remove(ktv::KTLog::shared().logFileUrl(), ec);
  const auto pane = KTCustomLogVC::shared();
  // Pane changes belong on the main thread, so the clear is run there.
  onMain([&] { pane->clear(); });
  KTCustomLogVC::log("to: peer, subject: s, body: b", true);
  flush();
  EXPECT_EQ(pane->logText(), "\nto: peer, subject: s, body: b");
  // Passing true shows the log window with force set to true.
  EXPECT_EQ(calls().logWindowShown, std::vector<bool>{true});
  // The pane's debug setting is kept in the standard user defaults under
  // "KTCustomLogVC.debugmode".
  EXPECT_TRUE(ktv::UserDefaults::standard()->boolean("KTCustomLogVC.debugmode"));

  // Turning the pane setting off closes the pane's window group, and log calls after that reach
  // only the file.
  KTCustomLogVC::setDebugMode(false);
  EXPECT_FALSE(KTCustomLogVC::debugMode());
  KTCustomLogVC::log("file only", false);
  flush();
  EXPECT_EQ(pane->logText(), "\nto: peer, subject: s, body: b");
  EXPECT_EQ(calls().closedGroups, std::vector<std::string>{"works.tarvo.customlogvc"});

  std::ifstream in(ktv::KTLog::shared().logFileUrl());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Both calls wrote to the shared file, whatever the pane setting was at the time.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(": to: peer, subject: s, body: b"));
  EXPECT_TRUE(lines[1].ends_with(": file only"));
}

TEST(KTCustomLogText, EmbedTextInSuffixAndPrefix) {
  struct Case {
    bool doubleCR;
    bool upward;
    const char* expected;
  };
  for (const Case& c :
       {Case{false, false, "t"}, Case{true, false, "\nt"}, Case{false, true, "t"}, Case{true, true, "t\n"}}) {
    // The unit is built with no pane, since the helper only needs its two flags. Only doubleCR
    // adds a newline: before the text when the unit runs downward, after it when upward.
    const ktv::KTCustomLogUnit unit("u", c.doubleCR, c.upward, nullptr);
    EXPECT_EQ(KTCustomLog::embedTextInSuffixAndPrefix(unit, "t"), c.expected);
  }
}

}  // namespace
