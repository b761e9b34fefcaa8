// Tags in the user.xdg.tags extended attribute.
#include "support/TestEnvironment.hpp"

#include "ktvantor/platform/FileTags.hpp"

#include <gtest/gtest.h>

#include <sys/xattr.h>

namespace fs = std::filesystem;
namespace filetags = ktv::filetags;

namespace {

TEST(FileTags, NormalizedSplitsAtCommasAndDropsRepeats) {
  // Empty items go, "a,b" is split in place, and the second "red" is dropped while the first keeps
  // its position.
  EXPECT_EQ(filetags::normalized({"red", "", "a,b", "red", "green"}),
            (std::vector<std::string>{"red", "a", "b", "green"}));
}

TEST(FileTags, RoundTripThroughTheAttribute) {
  ktvtest::TempDir dir;
  const fs::path file = dir / "tagged.txt";
  ktvtest::writeFile(file, "t");
  std::error_code error;
  if (!filetags::write(file, {"Red", "Work"}, &error)) {
    // Skipped, not failed, where the file system refuses user attributes.
    if (error == std::errc::not_supported) GTEST_SKIP() << "this file system refuses user attributes";
    FAIL() << error.message();
  }
  EXPECT_EQ(filetags::read(file), (std::vector<std::string>{"Red", "Work"}));
  char raw[64] = {};
  const auto size = ::getxattr(file.c_str(), "user.xdg.tags", raw, sizeof raw);
  // Stored as the tags joined by commas, with no trailing NUL.
  EXPECT_EQ(std::string(raw, size > 0 ? static_cast<std::size_t>(size) : 0), "Red,Work");

  // Text written by other tools, with a trailing NUL and empty items.
  const std::string foreign("a,,b,a", 6);
  ASSERT_EQ(::setxattr(file.c_str(), "user.xdg.tags", (foreign + '\0').data(), foreign.size() + 1, 0), 0);
  // Reading drops the trailing NUL, the empty items and the repeated a.
  EXPECT_EQ(filetags::read(file), (std::vector<std::string>{"a", "b"}));

  EXPECT_TRUE(filetags::write(file, {}));
  EXPECT_EQ(filetags::read(file), std::vector<std::string>{});
  // Writing no tags removes the attribute instead of storing an empty one, so getxattr fails.
  EXPECT_LT(::getxattr(file.c_str(), "user.xdg.tags", raw, sizeof raw), 0);
  EXPECT_TRUE(filetags::write(file, {}));  // removing what is not there is fine

  EXPECT_EQ(filetags::read(dir / "missing", &error), std::nullopt);
  // A missing file yields nullopt and sets error.
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

}  // namespace
