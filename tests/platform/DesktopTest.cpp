// Desktop hand-offs through stand-in tools on PATH: small scripts that record their arguments and
// answer as xdg-open, gio, udisksctl, zenity and kdialog would.
#include "support/PrintCapture.hpp"
#include "support/TestEnvironment.hpp"

#include "ktvantor/platform/Desktop.hpp"
#include "ktvantor/platform/Print.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
namespace desktop = ktv::desktop;
using ktvtest::readFile;
using ktvtest::writeFile;

namespace {

class Desktop : public ::testing::Test {
 protected:
  // PATH is replaced by the test's own bin folder alone, so only tools a test adds can be found;
  // TearDown puts the old value back.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    fs::create_directories(bin());
    ::setenv("PATH", bin().c_str(), 1);
    // The capture is made here and dropped in TearDown, so it holds only what the test prints.
    capture_.emplace();
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    capture_.reset();
  }

  [[nodiscard]] fs::path bin() const { return dir_ / "bin"; }
  [[nodiscard]] fs::path record(const std::string& tool) const { return dir_ / (tool + ".args"); }

  // A stand-in tool that writes its arguments (one per line) to its record, prints `output` and
  // exits with `status`.
  void addTool(const std::string& name, const std::string& output = "", int status = 0) {
    const fs::path script = bin() / name;
    // The script writes each argument on its own line to the tool's record, overwriting any
    // earlier record. It then prints output and exits with status. Calling addTool again for the
    // same name replaces the script.
    writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record(name).string() + "'\nprintf '%s' '" +
                          output + "'\nexit " + std::to_string(status) + "\n");
    // The script must be executable to be found as a tool on PATH.
    fs::permissions(script, fs::perms::owner_all);
  }

  // The record of a detached tool, once it has been written.
  std::string waitForRecord(const std::string& tool) {
    // Polls up to 200 times 20 ms, about four seconds, for a detached tool to write its record;
    // the extra 50 ms lets the script finish writing before it is read.
    for (int i = 0; i < 200 && !fs::exists(record(tool)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return readFile(record(tool));
  }

  ktvtest::TempDir dir_;
  std::string savedPath_;
  std::optional<ktvtest::PrintCapture> capture_;
};

TEST_F(Desktop, WithoutToolsPrintsALineAndDoesNothing) {
  EXPECT_FALSE(desktop::findTool("xdg-open").has_value());
  EXPECT_FALSE(desktop::showInFileManager(dir_ / "x"));
  EXPECT_FALSE(desktop::openWithDefaultApplication(dir_ / "x"));
  EXPECT_FALSE(desktop::ejectVolume("/media/none", "/dev/none"));
  EXPECT_EQ(desktop::runFilePanel({}), std::nullopt);
  // Five calls but four lines: each action prints one line when its tool is missing, while
  // findTool prints none.
  EXPECT_EQ(capture_->lines().size(), 4u);
}

TEST_F(Desktop, ShowAndOpenGoThroughXdgOpen) {
  addTool("xdg-open");
  writeFile(dir_ / "docs" / "a.txt", "a");
  // Showing a file opens its parent folder; showing a folder with true opens that folder itself.
  EXPECT_TRUE(desktop::showInFileManager(dir_ / "docs" / "a.txt"));
  EXPECT_EQ(waitForRecord("xdg-open"), (dir_ / "docs").string() + "\n");
  // Removing the record makes the next waitForRecord wait for the new run instead of reading the
  // old file.
  fs::remove(record("xdg-open"));
  EXPECT_TRUE(desktop::showInFileManager(dir_ / "docs", true));
  EXPECT_EQ(waitForRecord("xdg-open"), (dir_ / "docs").string() + "\n");
  fs::remove(record("xdg-open"));
  EXPECT_TRUE(desktop::openWithDefaultApplication(dir_ / "docs" / "a.txt"));
  EXPECT_EQ(waitForRecord("xdg-open"), (dir_ / "docs" / "a.txt").string() + "\n");
}

TEST_F(Desktop, OpenWithAnApplicationOrADesktopEntry) {
  addTool("player");
  addTool("gio");
  EXPECT_TRUE(desktop::openWithApplication(dir_ / "clip.mov", "player"));
  EXPECT_EQ(waitForRecord("player"), (dir_ / "clip.mov").string() + "\n");
  // A name ending in .desktop goes through gio launch rather than being run as a program.
  EXPECT_TRUE(desktop::openWithApplication(dir_ / "clip.mov", "org.example.Player.desktop"));
  EXPECT_EQ(waitForRecord("gio"),
            "launch\norg.example.Player.desktop\n" + (dir_ / "clip.mov").string() + "\n");
  EXPECT_FALSE(desktop::openWithApplication(dir_ / "clip.mov", "no-such-player"));
}

TEST_F(Desktop, EjectUnmountsThroughUdisksctlThenGio) {
  addTool("udisksctl");
  EXPECT_TRUE(desktop::ejectVolume("/media/disk", "/dev/sdz1"));
  // The last call powers the drive off.
  EXPECT_EQ(readFile(record("udisksctl")), "power-off\n--no-user-interaction\n-b\n/dev/sdz1\n");
  // With udisksctl failing, ejecting falls back to gio mount -e on the mount point.
  addTool("udisksctl", "", 1);
  addTool("gio");
  EXPECT_TRUE(desktop::ejectVolume("/media/disk", "/dev/sdz1"));
  EXPECT_EQ(readFile(record("gio")), "mount\n-e\n/media/disk\n");
}

TEST_F(Desktop, FilePanelsReturnTheChoiceOrNothing) {
  addTool("zenity", (dir_ / "chosen folder").string() + "\n");
  desktop::PanelOptions options;
  options.kind = desktop::PanelKind::selectFolder;
  options.title = "Pick";
  // The trailing newline of the tool's output is not part of the returned path.
  EXPECT_EQ(desktop::runFilePanel(options), dir_ / "chosen folder");
  EXPECT_EQ(readFile(record("zenity")), "--file-selection\n--directory\n--title=Pick\n");

  addTool("zenity", "", 1);  // cancelled
  EXPECT_EQ(desktop::runFilePanel(options), std::nullopt);

  // With zenity gone the panel uses kdialog, which gets the folder and the suggested name joined
  // as its start path.
  fs::remove(bin() / "zenity");
  addTool("kdialog", "/tmp/saved.mov\n");
  options.kind = desktop::PanelKind::saveFile;
  options.folder = dir_.path();
  options.suggestedName = "clip.mov";
  EXPECT_EQ(desktop::runFilePanel(options), fs::path("/tmp/saved.mov"));
  EXPECT_EQ(readFile(record("kdialog")),
            "--getsavefilename\n" + (dir_ / "clip.mov").string() + "\n--title\nPick\n");
}

}  // namespace
