#include "support/TestEnvironment.hpp"

#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace ktvtest {
namespace {
fs::path g_home;
bool g_ownsHome = false;
// Names the home to the processes a test starts: a death-test child (a fresh run of the test
// program) takes the home of the run that started it instead of making one it would never remove.
constexpr const char* kHomeVariable = "KTV_TEST_HOME";

fs::path makeUniqueFolder(const fs::path& parent, const std::string& prefix) {
  std::string templ = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + parent.string());
  return templ;
}
}  // namespace

void installTemporaryHome(bool deathTestChild) {
  if (const char* inherited = std::getenv(kHomeVariable); deathTestChild && inherited != nullptr) {
    g_home = inherited;  // HOME, the XDG folders and TMPDIR are inherited too
    return;
  }
  const char* base = std::getenv("KTV_TEST_TMP");
  fs::path parent = base != nullptr ? fs::path(base) : fs::path("/tmp");
  fs::create_directories(parent);
  g_home = makeUniqueFolder(parent, "ktv-test-home-");
  g_ownsHome = true;
  ::setenv(kHomeVariable, g_home.c_str(), 1);
  const std::pair<const char*, fs::path> vars[] = {
      {"HOME", g_home},
      {"XDG_CONFIG_HOME", g_home / ".config"},
      {"XDG_DATA_HOME", g_home / ".local/share"},
      {"XDG_CACHE_HOME", g_home / ".cache"},
      {"XDG_DOCUMENTS_DIR", g_home / "Documents"},
      {"TMPDIR", g_home / "tmp"},
  };
  for (const auto& [name, value] : vars) {
    fs::create_directories(value);
    ::setenv(name, value.c_str(), 1);
  }
}

void removeTemporaryHome() {
  if (!g_ownsHome || std::getenv("KTV_KEEP_TEST_HOME") != nullptr) return;
  std::error_code ec;
  fs::remove_all(g_home, ec);
}

const fs::path& temporaryHome() {
  return g_home;
}

TempDir::TempDir() {
  fs::path parent = g_home.empty() ? fs::temp_directory_path() : g_home / "tmp";
  fs::create_directories(parent);
  path_ = makeUniqueFolder(parent, "dir-");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void writeFile(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace ktvtest
