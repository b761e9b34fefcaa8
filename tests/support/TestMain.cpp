// Entry point of every test executable: points HOME, the XDG folders and TMPDIR at a fresh
// temporary folder before any test runs, so no test reads or writes the real home folder.
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <string_view>

int main(int argc, char** argv) {
  bool deathTestChild = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test")) deathTestChild = true;
  }
  ktvtest::installTemporaryHome(deathTestChild);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  ktvtest::removeTemporaryHome();
  return rc;
}
