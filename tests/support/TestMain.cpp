// Entry point of every test executable: points HOME, the XDG folders and TMPDIR at a fresh
// temporary folder before any test runs, so no test reads or writes the real home folder.
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ktvtest::installTemporaryHome();
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  ktvtest::removeTemporaryHome();
  return rc;
}
