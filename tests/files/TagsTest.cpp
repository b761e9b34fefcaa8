// FUTags and the URL tag operations on real files.
#include "support/TestEnvironment.hpp"

#include "ktvantor/files/FUTags.hpp"
#include "ktvantor/files/URL.hpp"
#include "ktvantor/platform/FileTags.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

TEST(FUTags, SetAddAndClear) {
  ktvtest::TempDir dir;
  const fs::path file = dir / "clip.mov";
  ktvtest::writeFile(file, "c");
  std::error_code error;
  // Writing no tags and then a probe tag shows whether this file system stores user attributes. A
  // not_supported error skips the test, and any other error fails it.
  if (!ktv::filetags::write(file, {}, &error) || !ktv::filetags::write(file, {"probe"}, &error)) {
    if (error == std::errc::not_supported) GTEST_SKIP() << "this file system refuses user attributes";
    FAIL() << error.message();
  }
  // set replaces the tags with exactly the given list, in its order.
  EXPECT_TRUE(ktv::FUTags::set({"Red", "Work"}, file));
  EXPECT_EQ(ktv::FUTags::tags(file), (std::vector<std::string>{"Red", "Work"}));

  const ktv::URL url(file);
  EXPECT_TRUE(url.addTag("Blue"));
  // Adding a tag that is already present succeeds and leaves a single copy. New tags are kept
  // after the existing ones.
  EXPECT_TRUE(ktv::FUTags::add("Red", file));  // already there: kept once
  EXPECT_EQ(url.tags(), (std::vector<std::string>{"Red", "Work", "Blue"}));
  EXPECT_TRUE(url.setTags({}));
  EXPECT_TRUE(url.tags().empty());

  // A missing file can't be tagged, and reading its tags gives an empty list.
  EXPECT_FALSE(ktv::URL(dir / "missing").setTags({"x"}));
  EXPECT_FALSE(ktv::URL(dir / "missing").addTag("x"));
  EXPECT_TRUE(ktv::URL(dir / "missing").tags().empty());
}

}  // namespace
