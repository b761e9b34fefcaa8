// The mount table, capacities, UUID and label links, and the block layer's flags, read from the
// real system and from small trees laid out like /dev/disk and /sys/class/block.
#include "support/TestEnvironment.hpp"

#include "ktvantor/platform/Volumes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace fs = std::filesystem;
namespace volumes = ktv::volumes;
using ktvtest::writeFile;

namespace {

// Each mountinfo line gives its major:minor pair, mount point, type after the lone dash, source
// and "ro" option, and the octal escape in the mount point is decoded to a space. The malformed
// line yields no entry.
TEST(Volumes, ParsesMountInfoLines) {
  const std::string text =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "40 28 8:17 / /media/user/My\\040Disk ro,nosuid master:2 shared:7 - vfat /dev/sdb1 ro\n"
      "malformed line\n"
      "41 28 0:50 / /net rw - nfs4 server:/export rw\n"
      "42 28 0:51 / /net rw - tmpfs tmpfs rw\n";
  // Six lines give four entries: the malformed line is dropped, and the nfs4 mount on /net is
  // replaced by the tmpfs mount after it. Entry 0 is proc, so pseudo file systems are kept at this
  // stage.
  const auto entries = volumes::parseMountInfo(text);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].mountPoint, "/");
  EXPECT_EQ(entries[1].major, 254u);
  EXPECT_EQ(entries[1].source, "/dev/vda");
  EXPECT_EQ(entries[2].mountPoint, "/media/user/My Disk");
  EXPECT_EQ(entries[2].fileSystemType, "vfat");
  EXPECT_TRUE(entries[2].readOnly);
  EXPECT_EQ(entries[2].minor, 17u);
  // The later mount on /net hides the earlier one.
  EXPECT_EQ(entries[3].mountPoint, "/net");
  EXPECT_EQ(entries[3].fileSystemType, "tmpfs");

  // tmpfs is not counted as pseudo. Paths under /media and /run/media are not system mount points,
  // while /sys/fs/cgroup is.
  EXPECT_TRUE(volumes::isPseudoFileSystem("proc"));
  EXPECT_FALSE(volumes::isPseudoFileSystem("tmpfs"));
  EXPECT_TRUE(volumes::isNetworkFileSystem("nfs4"));
  EXPECT_FALSE(volumes::isNetworkFileSystem("ext4"));
  EXPECT_TRUE(volumes::isSystemMountPoint("/sys/fs/cgroup"));
  EXPECT_FALSE(volumes::isSystemMountPoint("/run/media/user/Disk"));
  EXPECT_FALSE(volumes::isSystemMountPoint("/media/x"));
}

TEST(Volumes, TheRootVolumeIsMountedAndMeasured) {
  const auto entries = volumes::mounts();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.mountPoint == "/"; }));
  ktvtest::TempDir dir;
  // None of the last three parts of this path exist, yet a containing mount is still found.
  const auto holder = volumes::mountContaining(dir / "not" / "yet" / "there");
  ASSERT_TRUE(holder.has_value());
  const fs::path canonical = fs::canonical(dir.path());
  // rfind from position 0 can only match at the start, so this is a prefix check on the canonical
  // temp folder path.
  EXPECT_EQ(canonical.string().rfind(holder->mountPoint.string(), 0), 0u) << holder->mountPoint;
  const auto capacity = volumes::capacity("/");
  ASSERT_TRUE(capacity.has_value());
  EXPECT_GT(capacity->total, 0u);
  EXPECT_LE(capacity->available, capacity->total);
}

// Only the link whose target resolves to the entry's source names it. The 0000-1111 link points at
// a file that was never made. The label's escaped space is decoded.
TEST(Volumes, UuidAndLabelLinksNameTheDevice) {
  ktvtest::TempDir dir;
  writeFile(dir / "dev" / "sdz1", "");
  fs::create_directories(dir / "by-uuid");
  fs::create_directories(dir / "by-label");
  fs::create_symlink("../dev/other", dir / "by-uuid" / "0000-1111");
  fs::create_symlink("../dev/sdz1", dir / "by-uuid" / "1234-ABCD");
  fs::create_symlink("../dev/sdz1", dir / "by-label" / "My\\x20Disk");
  volumes::MountEntry entry;
  entry.mountPoint = "/media/disk";
  entry.source = (dir / "dev" / "sdz1").string();
  EXPECT_EQ(volumes::uuid(entry, dir / "by-uuid"), "1234-ABCD");
  EXPECT_EQ(volumes::label(entry, dir / "by-label"), "My Disk");
  // A network source is no device path, so no UUID is found.
  entry.source = "server:/export";
  EXPECT_EQ(volumes::uuid(entry, dir / "by-uuid"), std::nullopt);
}

TEST(Volumes, RotationalAndRemovableFlagsOfDisksAndPartitions) {
  ktvtest::TempDir dir;
  // The entries under class/block are symlinks into devices, and a partition's folder sits inside
  // its disk's folder.
  const fs::path sys = dir / "class" / "block";
  writeFile(dir / "devices" / "sdz" / "queue" / "rotational", "0\n");
  writeFile(dir / "devices" / "sdz" / "removable", "1\n");
  writeFile(dir / "devices" / "sdz" / "sdz1" / "partition", "1\n");
  writeFile(dir / "devices" / "sdz" / "sdz1" / "dev", "8:1\n");
  writeFile(dir / "devices" / "hdy" / "queue" / "rotational", "1\n");
  fs::create_directories(sys);
  fs::create_directory_symlink("../../devices/sdz", sys / "sdz");
  fs::create_directory_symlink("../../devices/sdz/sdz1", sys / "sdz1");
  fs::create_directory_symlink("../../devices/hdy", sys / "hdy");

  // A rotational value of 0 reads as solid state.
  EXPECT_EQ(volumes::isSolidState("sdz", sys), true);
  EXPECT_EQ(volumes::isSolidState("/dev/sdz1", sys), true);  // a partition answers for its disk
  EXPECT_EQ(volumes::isSolidState("hdy", sys), false);
  EXPECT_EQ(volumes::isSolidState("nothere", sys), std::nullopt);
  // A name with parent steps is refused, even though it would reach a real device folder.
  EXPECT_EQ(volumes::isSolidState("../devices/sdz", sys), std::nullopt);
  // sdz1 has no removable file of its own, so the answer comes from sdz's "1".
  EXPECT_EQ(volumes::isRemovable("sdz1", sys), true);

  volumes::MountEntry entry;
  entry.major = 8;
  entry.minor = 1;
  // The device is found by matching 8:1 against the contents of each dev file.
  EXPECT_EQ(volumes::blockDeviceName(entry, sys), "sdz1");
}

}  // namespace
