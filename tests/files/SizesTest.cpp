// Sizes of files, folders and packages; existence with a minimum size; the memo tables.
#include "support/TestEnvironment.hpp"

#include "ktvantor/files/FileMemo.hpp"
#include "ktvantor/files/Files.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace fs = std::filesystem;
using ktvtest::writeFile;

namespace {

TEST(FileExists, EmptyFilesCountAsMissingAndMinimumsAreInThousands) {
  ktvtest::TempDir dir;
  writeFile(dir / "empty", "");
  writeFile(dir / "999", std::string(999, 'x'));
  writeFile(dir / "1000", std::string(1000, 'x'));
  writeFile(dir / "folder" / "inside", "i");

  struct Case {
    std::string name;
    std::int64_t minSizeInKB;
    bool pathForm;
    bool urlForm;
  };
  // Minimums count thousands of bytes: 999 bytes fails a minimum of 1, and 1000 bytes passes 1 but
  // fails 2. An empty file counts as missing even with minimum 0.
  const Case cases[] = {
      {"empty", 0, false, false}, {"missing", 0, false, false}, {"999", 0, true, true},
      {"999", 1, false, false},   {"1000", 1, true, true},      {"1000", 2, false, false},
      {"folder", 0, true, false},  // a plain folder measures 0 in the URL form only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " min " + std::to_string(c.minSizeInKB));
    EXPECT_EQ(ktv::fu_fileExists((dir / c.name).string(), c.minSizeInKB), c.pathForm);
    EXPECT_EQ(ktv::fu_fileExists(dir / c.name, c.minSizeInKB), c.urlForm);
    // The URL's own exists() must agree with the URL form of fu_fileExists.
    EXPECT_EQ(ktv::URL(dir / c.name).exists(c.minSizeInKB), c.urlForm);
  }
}

TEST(FileSize, FoldersPackagesAndTheirReadableText) {
  ktvtest::TempDir dir;
  writeFile(dir / "plain" / "a", std::string(700, 'a'));
  writeFile(dir / "plain" / ".hidden", std::string(300, 'h'));
  writeFile(dir / "plain" / "sub" / "b", std::string(500, 'b'));
  writeFile(dir / "Tool.app" / "Contents" / "bin", std::string(1500, 'x'));
  writeFile(dir / "file.txt", std::string(1500, 'f'));
  fs::create_symlink(dir / "file.txt", dir / "plain" / "link");  // not followed

  // An empty URL has no size at all.
  EXPECT_EQ(ktv::fu_getFileSize(ktv::URL(), true), std::nullopt);
  EXPECT_EQ(ktv::fu_getFileSize(dir / "file.txt", true), 1500);
  EXPECT_EQ(ktv::fu_getFileSize(dir / "missing", false), std::nullopt);
  // With true, a plain folder gives no size. With false it sums its files, hidden ones included:
  // 700 + 300 + 500 = 1500, and the link to file.txt is not counted.
  EXPECT_EQ(ktv::fu_getFileSize(dir / "plain", true), std::nullopt);
  EXPECT_EQ(ktv::fu_getFileSize(dir / "plain", false), 1500);
  // A .app package is measured by its contents even where a plain folder gives nullopt.
  EXPECT_EQ(ktv::fu_getFileSize(dir / "Tool.app", true), 1500);
  EXPECT_EQ(ktv::fu_getFolderSize(dir / "plain"), 1500);
  // A missing folder measures 0 rather than nullopt.
  EXPECT_EQ(ktv::fu_getFolderSize(dir / "missing"), 0);

  // The path form: packages by their extension, files by their size, missing ones 0.
  EXPECT_EQ(ktv::fu_getFileSize((dir / "Tool.app").string()), 1500);
  EXPECT_EQ(ktv::fu_getFileSize((dir / "file.txt").string()), 1500);
  EXPECT_EQ(ktv::fu_getFileSize((dir / "missing").string()), 0);

  // A plain folder measures 0 through the URL form, so its readable text is "0 bytes".
  EXPECT_EQ(ktv::fu_getReadableFileSize(dir / "plain"), "0 bytes");
  EXPECT_EQ(ktv::fu_getReadableFileSize(dir / "Tool.app"), "1.5 kbytes");
  EXPECT_EQ(ktv::fu_getReadableFileSize((dir / "file.txt").string()), "1.5 kbytes");
  EXPECT_EQ(ktv::fu_getReadableFileSize((dir / "missing").string()), "0 bytes");

  EXPECT_EQ(ktv::URL(dir / "file.txt").fileSize(), 1500);
  EXPECT_EQ(ktv::URL(dir / "plain").fileSize(), 0);
  EXPECT_EQ(ktv::URL(dir / "Tool.app").fileSize(), 1500);
  EXPECT_TRUE(ktv::URL(dir / "Tool.app").isPackage());
  EXPECT_TRUE(ktv::URL(dir / "Tool.app").isApp());
  EXPECT_FALSE(ktv::URL(dir / "plain").isPackage());
  // value_or(0) turns a missing capacity into a failure of this check.
  EXPECT_GT(ktv::URL(dir.path()).totalCapacity().value_or(0), 0);
}

TEST(FileMemo, FolderSizesAreServedFromTheTableUntilRemoved) {
  ktvtest::TempDir dir;
  writeFile(dir / "f" / "a", std::string(100, 'a'));
  // This call stores the folder's size, 100, in the memo table.
  EXPECT_EQ(ktv::fu_getFolderSize(dir / "f"), 100);
  writeFile(dir / "f" / "b", std::string(50, 'b'));
  // "f/" and "f" name the same key.
  EXPECT_EQ(ktv::fu_getFolderSize((dir / "f").string() + "/"), 100);
  // After b was added the table still answers 100. Only removing the key makes the next call
  // measure again: 100 + 50 = 150.
  ktv::folderSizePrecalc().remove(ktv::fu_memoKey(dir / "f"));
  EXPECT_EQ(ktv::fu_getFolderSize(dir / "f"), 150);
}

TEST(FileMemo, DotDotAfterALinkIsTheParentOfItsTarget) {
  ktvtest::TempDir dir;
  writeFile(dir / "b" / "f", std::string(20, 'f'));
  writeFile(dir / "b" / "c" / "g", "g");
  writeFile(dir / "a" / "f", "other");
  fs::create_directory_symlink(dir / "b" / "c", dir / "a" / "lnk");
  // The file system resolves ".." from the link's target b/c, so this path reaches b/f, not a/f.
  const fs::path through = dir / "a" / "lnk" / ".." / "f";  // the file system reads b/f
  EXPECT_EQ(ktv::fu_memoKey(through), ktv::fu_memoKey(dir / "b" / "f"));
  EXPECT_EQ(ktv::fu_getFileSize(through, true), 20);
  EXPECT_EQ(ktv::fu_getFileSize(through.string(), true), 20);
  // The folder reached is b, holding f (20 bytes) and c/g (1 byte): 21.
  EXPECT_EQ(ktv::fu_getFolderSize(dir / "a" / "lnk" / ".."), 21);
  // Plain ".." and "." still fold lexically, and a missing tail is kept.
  EXPECT_EQ(ktv::fu_memoKey(dir / "a" / "." / ".." / "b" / "missing" / ".." / "f"),
            ktv::fu_memoKey(dir / "b" / "f"));
}

TEST(FileMemo, FileSizesFollowAGrowingFileWithinASecond) {
  ktvtest::TempDir dir;
  writeFile(dir / "growing", std::string(10, 'g'));
  EXPECT_EQ(ktv::fu_getFileSize(dir / "growing", true), 10);
  writeFile(dir / "growing", std::string(20, 'g'));
  // A wait of 1.1 s is long enough for the second read to see the new size of 20 instead of the
  // first result.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(ktv::fu_getFileSize(dir / "growing", true), 20);
  const auto attributes = ktv::fu_readAttributes(dir / "growing");
  ASSERT_TRUE(attributes.has_value());
  EXPECT_EQ(attributes->type, ktv::FileAttributes::Type::regular);
  // fileSystemSize is the space the file takes on the file system, expected to be above zero here.
  EXPECT_GT(attributes->fileSystemSize, 0);
}

}  // namespace
