// Test environment shared by all test executables.
#pragma once

#include <filesystem>
#include <string>

namespace ktvtest {

// Creates a fresh folder and points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME,
// XDG_DOCUMENTS_DIR and TMPDIR into it. Called once by the test main. A death-test child (the test
// program run again by GoogleTest to die) uses the home of the run that started it.
void installTemporaryHome(bool deathTestChild = false);
// Removes the home made by installTemporaryHome (not an inherited one).
void removeTemporaryHome();

// The temporary home made by installTemporaryHome().
[[nodiscard]] const std::filesystem::path& temporaryHome();

// A fresh, empty folder below the temporary home, removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes text to a file, creating the parent folders.
void writeFile(const std::filesystem::path& path, const std::string& text);
[[nodiscard]] std::string readFile(const std::filesystem::path& path);

}  // namespace ktvtest
