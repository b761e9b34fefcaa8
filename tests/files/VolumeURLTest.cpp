// Volumes seen through ktv::URL: listings, the root volume, names and identities.
#include "support/TestEnvironment.hpp"

#include "ktvantor/files/Files.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using ktv::URL;

namespace {

// The test expects the machine's root "/" to be a mounted volume: both mountedVolumes and volumes
// must list it, allMountedVolumes may hold more entries but never fewer, and the root's
// properties, name and space must all resolve.
TEST(VolumeURLs, ListTheRootVolumeAndDescribeIt) {
  const auto listed = URL::mountedVolumes();
  EXPECT_NE(std::find(listed.begin(), listed.end(), URL("/")), listed.end());
  const auto shown = URL::volumes();
  EXPECT_NE(std::find(shown.begin(), shown.end(), URL("/")), shown.end());
  const auto all = URL::allMountedVolumes();
  EXPECT_GE(all.size(), listed.size());
  // rfind(prefix, 0) returns 0 only when the string begins with the prefix, so this fails for any
  // listed volume whose path starts with "/proc".
  for (const auto& volume : listed) EXPECT_NE(volume.string().rfind("/proc", 0), 0u) << volume;

  const auto properties = URL("/").volumeProperties();
  ASSERT_TRUE(properties.has_value());
  EXPECT_EQ(properties->url, URL("/"));
  // value_or(0) turns a missing capacity into 0, so an absent value fails this check instead of
  // throwing; the next line then requires available capacity not to exceed total capacity.
  EXPECT_GT(properties->totalCapacity.value_or(0), 0);
  EXPECT_LE(properties->availableCapacity.value_or(0), properties->totalCapacity.value_or(0));
  EXPECT_EQ(URL::boot(), URL("/"));
  EXPECT_FALSE(URL::bootVolume().empty());
  // The boot volume is found by its own name.
  EXPECT_EQ(URL::urlForVolume(URL::bootVolume()), URL("/"));
  EXPECT_GT(URL::totalSpace(URL::bootVolume()).value_or(0), 0);
  EXPECT_GT(URL::freeSpace(URL::bootVolume()).value_or(0), 0);
  // An identifier, when the system has one, is upper-case hex without dashes.
  if (const auto id = URL::bootVolumeId()) {
    // The block runs only when bootVolumeId returns a value, so systems without an identifier skip
    // these checks instead of failing.
    EXPECT_EQ(id->find('-'), std::string::npos);
    EXPECT_TRUE(
        std::all_of(id->begin(), id->end(), [](char c) { return std::isxdigit(c) && !std::islower(c); }));
  }
}

TEST(VolumeURLs, UnknownNamesGiveNothing) {
  // A name that matches no volume must give nullopt from every lookup; the ejectVolume call only
  // shows that it returns without throwing.
  EXPECT_EQ(URL::urlForVolume("no such volume name"), std::nullopt);
  EXPECT_EQ(URL::freeSpace("no such volume name"), std::nullopt);
  EXPECT_EQ(URL::totalSpace("no such volume name"), std::nullopt);
  EXPECT_EQ(URL::isSSD("/dev/no-such-disk"), std::nullopt);
  URL::ejectVolume("no such volume name");  // prints a line, ejects nothing
}

TEST(VolumeURLs, ItemsKnowTheirVolumeAndNode) {
  ktvtest::TempDir dir;
  ktvtest::writeFile(dir / "f.txt", "f");
  const URL file(dir / "f.txt");
  ASSERT_TRUE(file.volume().has_value());
  // A file and the temporary folder that holds it must report the same volume.
  EXPECT_EQ(file.volume(), URL(dir.path()).volume());
  const auto node = file.folderNodeId();
  ASSERT_TRUE(node.has_value());
  // The node identity survives a rename within the volume.
  ASSERT_TRUE(ktv::fu_renameFile(dir / "f.txt", dir / "g.txt"));
  EXPECT_EQ(URL(dir / "g.txt").folderNodeId(), node);
  // For an existing file the two integer identities must agree, while a path that does not exist
  // gives nullopt.
  EXPECT_EQ(URL(dir / "g.txt").inode(), URL(dir / "g.txt").folderNodeIntId());
  EXPECT_TRUE(URL(dir / "g.txt").volumeUInt64Id().has_value());
  EXPECT_EQ(URL(dir / "missing").inode(), std::nullopt);
}

}  // namespace
