// The file panels of the file utilities hand the choice to their callback off the caller's thread.
#include "support/TestEnvironment.hpp"

#include "ktvantor/files/Files.hpp"
#include "ktvantor/platform/Print.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

namespace fs = std::filesystem;

namespace {

// PATH points at a bin folder inside the temporary directory so the test controls which panel tool
// is found; printing is silenced, and both are restored at the end.
TEST(FilePanels, CallBackWithTheChoiceOrNothing) {
  ktvtest::TempDir dir;
  const char* path = std::getenv("PATH");
  const std::string savedPath = path != nullptr ? path : "";
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  ktv::setPrintSink([](std::string_view) {});

  // No panel tool: the callback receives nothing.
  std::promise<std::optional<ktv::URL>> none;
  // With no zenity on PATH, fu_openFile still calls back, with nullopt; the future waits up to ten
  // seconds because the callback runs on another thread.
  ktv::fu_openFile([&](std::optional<ktv::URL> url) { none.set_value(std::move(url)); });
  auto noneFuture = none.get_future();
  ASSERT_EQ(noneFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(noneFuture.get(), std::nullopt);

  // A stub zenity script echoes one path; fu_selectFolder hands that line back as the chosen
  // folder, without its newline.
  ktvtest::writeFile(dir / "bin" / "zenity", "#!/bin/sh\necho '" + (dir / "picked").string() + "'\n");
  fs::permissions(dir / "bin" / "zenity", fs::perms::owner_all);
  std::promise<std::optional<std::string>> picked;
  ktv::fu_selectFolder([&](std::optional<std::string> folder) { picked.set_value(std::move(folder)); });
  auto pickedFuture = picked.get_future();
  ASSERT_EQ(pickedFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pickedFuture.get(), (dir / "picked").string());

  ::setenv("PATH", savedPath.c_str(), 1);
  ktv::setPrintSink({});
}

}  // namespace
