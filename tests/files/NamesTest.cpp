// Names and paths: FUName, URL rewriting and queries, image sequences, empty-folder removal.
#include "support/TestEnvironment.hpp"

#include "ktvantor/files/FUName.hpp"
#include "ktvantor/files/FURemoveEmptyFolders.hpp"
#include "ktvantor/files/Files.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using ktv::URL;
using ktvtest::writeFile;

namespace {

TEST(Names, StripFileAndConcatFolderPaths) {
  // The scheme is matched regardless of case. "file:/", with a single slash, comes back unchanged,
  // and so does the empty string.
  const std::pair<std::string, std::string> strips[] = {
      {"FILE:///tmp/a", "/tmp/a"}, {"file:///x", "/x"}, {"/plain", "/plain"}, {"", ""}, {"file:/", "file:/"},
  };
  for (const auto& [input, output] : strips) EXPECT_EQ(ktv::fu_stripFileAtBegnning(input), output) << input;

  EXPECT_EQ(ktv::FUName::concatFolderPaths("/a/", "/b"), "/a/b");
  // Extra slashes are collapsed at the join and inside the second part, and the trailing slash is
  // dropped.
  EXPECT_EQ(ktv::FUName::concatFolderPaths("/a//", "//b//c"), "/a/b/c");
  // Two relative parts stay relative, joined by one slash.
  EXPECT_EQ(ktv::FUName::concatFolderPaths("a", "b"), "a/b");
  EXPECT_EQ(ktv::FUName::forceExtension("/x/clip.mov", "mp4"), "/x/clip.mp4");
  // forceExtension replaces an existing extension and appends one when the name has none.
  EXPECT_EQ(ktv::FUName::forceExtension("clip", "mp4"), "clip.mp4");
}

TEST(Names, PathArithmetic) {
  EXPECT_EQ(ktv::fu_getFileNameFromPath("/a/b/c.tar.gz"), "c.tar.gz");
  // With true, only the last extension is removed: "c.tar.gz" becomes "c.tar".
  EXPECT_EQ(ktv::fu_getFileNameFromURL("/a/b/c.tar.gz", true), "c.tar");
  // The leading dot of a dotfile doesn't start an extension, so the name is kept whole.
  EXPECT_EQ(ktv::fu_getFileNameWithoutExtension("/a/.bashrc"), ".bashrc");
  // The extension keeps its case and has no leading dot.
  EXPECT_EQ(ktv::fu_getExtension("/a/b/C.MOV"), "MOV");
  EXPECT_EQ(ktv::fu_getExtension("/a/b/noext"), "");
  EXPECT_EQ(ktv::fu_getFilePath("/a/b/c.txt"), "/a/b");
  // A trailing slash is ignored, so the parent of "/a/b/c/" is "/a/b".
  EXPECT_EQ(ktv::fu_getFileParentUrl("/a/b/c/"), URL("/a/b"));
  EXPECT_EQ(ktv::fu_addSuffix("/a/clip.mov", "_v2"), "/a/clip_v2.mov");
  EXPECT_EQ(ktv::fu_addSuffix("/a/noext", "_v2"), "/a/noext_v2");
  EXPECT_TRUE(ktv::fu_isHidden("/a/.hidden"));
  EXPECT_FALSE(ktv::fu_isHidden("/a/shown"));
  EXPECT_EQ(ktv::fu_getMimeType("/a/x.JPG"), "image/jpeg");
  // Extensions with no known type fall back to the generic binary type.
  EXPECT_EQ(ktv::fu_getMimeType("/a/x.nosuchext"), "application/octet-stream");

  const URL clip("/media/Shots/take 1.mov");
  EXPECT_EQ(clip.name(), "take 1.mov");
  EXPECT_EQ(clip.parentName(), "Shots");
  EXPECT_EQ(clip.suffix("_b"), URL("/media/Shots/take 1_b.mov"));
  EXPECT_EQ(clip.prefix("old_"), URL("/media/Shots/old_take 1.mov"));
  EXPECT_EQ(clip.changeExtension("mp4"), URL("/media/Shots/take 1.mp4"));
  EXPECT_EQ(clip.changeExtension(""), URL("/media/Shots/take 1"));
  // renamingPath replaces the matching folder component and keeps the file name.
  EXPECT_EQ(clip.renamingPath("Shots", "Edits"), URL("/media/Edits/take 1.mov"));
  // mapTo swaps the "/media" prefix for "/backup" and keeps the rest of the path. When the prefix
  // doesn't match, as on the next line, only the file name is placed under the target.
  EXPECT_EQ(clip.mapTo("/backup", "/media"), URL("/backup/Shots/take 1.mov"));
  EXPECT_EQ(clip.mapTo("/backup", "/elsewhere"), URL("/backup/take 1.mov"));
  // isA compares extensions without regard to case and accepts any of several; isOne takes them
  // with a leading dot.
  EXPECT_TRUE(clip.isA("MOV", "mp4"));
  EXPECT_TRUE(clip.isOne({".mov"}));
  EXPECT_FALSE(clip.isA("mp4"));
  EXPECT_EQ(clip.mimeType(), "video/quicktime");
  EXPECT_EQ(clip.utType(), "com.apple.quicktime-movie");

  // File URL texts round-trip, escapes included.
  EXPECT_EQ(clip.absoluteString(), "file:///media/Shots/take%201.mov");
  EXPECT_EQ(URL::fromString(clip.absoluteString()), clip);
  // The "localhost" host is accepted and "%25" decodes to a literal "%". Any other scheme or host
  // gives nullopt.
  EXPECT_EQ(URL::fromString("file://localhost/a%25b"), URL("/a%b"));
  EXPECT_EQ(URL::fromString("https://example.invalid/x"), std::nullopt);
  EXPECT_EQ(URL::fromString("file://otherhost/x"), std::nullopt);
}

TEST(Names, FUNameRewritesAndRenamesOnDisk) {
  ktvtest::TempDir dir;
  writeFile(dir / "clip.mov", "c");
  // The string form only computes the new name; the file on disk stays where it is.
  EXPECT_EQ(ktv::FUName::addSuffix((dir / "clip.mov").string(), "_1"), (dir / "clip_1.mov").string());
  EXPECT_TRUE(fs::exists(dir / "clip.mov"));  // not renamed without `rename`
  // With true as the last argument, the file is renamed on disk and the new URL is returned.
  EXPECT_EQ(ktv::FUName::addPrefix(URL(dir / "clip.mov"), "x_", true), URL(dir / "x_clip.mov"));
  EXPECT_TRUE(fs::exists(dir / "x_clip.mov"));
  // The prefix goes before the whole name and the suffix before the extension.
  EXPECT_EQ(ktv::FUName::addPrefixAndSuffix(URL(dir / "x_clip.mov"), "a_", "_z", true),
            URL(dir / "a_x_clip_z.mov"));
  EXPECT_TRUE(fs::exists(dir / "a_x_clip_z.mov"));
  // The folder of the new name is created when missing.
  EXPECT_EQ(ktv::FUName::addSuffix(URL(dir / "new" / "n.txt"), "_s"), URL(dir / "new" / "n_s.txt"));
  EXPECT_TRUE(fs::is_directory(dir / "new"));
  // uploadable: spaces become underscores; the item itself keeps its name.
  writeFile(dir / "my clip.mov", "m");
  // uploadable() returns the rewritten URL but leaves the item on disk as it is.
  EXPECT_EQ(URL(dir / "my clip.mov").uploadable(), URL(dir / "my_clip.mov"));
  EXPECT_TRUE(fs::exists(dir / "my clip.mov"));
}

TEST(Names, ImageSequenceFolders) {
  ktvtest::TempDir dir;
  writeFile(dir / "seq" / "f001.jpg", "1");
  writeFile(dir / "seq" / "f002.JPG", "2");
  writeFile(dir / "mixed" / "f001.jpg", "1");
  writeFile(dir / "mixed" / "f002.png", "2");
  writeFile(dir / "text" / "a.txt", "t");
  fs::create_directories(dir / "empty");
  // "seq" counts although its extensions differ in case. "mixed" has two image types and fails,
  // and a text-only folder, an empty folder and a missing folder all fail too.
  EXPECT_TRUE(URL(dir / "seq").isImageSequenceFolder());
  EXPECT_FALSE(URL(dir / "mixed").isImageSequenceFolder());
  EXPECT_FALSE(URL(dir / "text").isImageSequenceFolder());
  EXPECT_FALSE(URL(dir / "empty").isImageSequenceFolder());
  EXPECT_FALSE(URL(dir / "missing").isImageSequenceFolder());
}

TEST(Names, BundleInformationFromInfoPlist) {
  ktvtest::TempDir dir;
  writeFile(dir / "Player.app" / "Contents" / "Info.plist",
            "<?xml version=\"1.0\"?>\n<plist><dict>\n"
            "  <key>CFBundleIdentifier</key>\n  <string>works.tarvo.player</string>\n"
            "  <key>CFBundleShortVersionString</key><string>2.1 &amp; more</string>\n"
            "</dict></plist>\n");
  const URL app(dir / "Player.app");
  // The bundle values are read from Contents/Info.plist inside the package folder.
  EXPECT_EQ(app.bundleIdentifier(), "works.tarvo.player");
  // XML entities in the value are decoded: "&amp;" becomes "&".
  EXPECT_EQ(app.bundleShortVersion(), "2.1 & more");
  // A key that is absent from the plist gives nullopt.
  EXPECT_EQ(app.bundleBuildNumber(), std::nullopt);
}

TEST(RemoveEmptyFolders, RemovesEmptyChainsAndKeepsTheRest) {
  ktvtest::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "a" / "b" / "c");
  writeFile(root / "ds" / ".DS_Store", "junk");
  writeFile(root / "kept" / "file.txt", "keep");
  fs::create_directories(root / "kept" / "emptyInside");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", root / "link");

  // Passing true removes the folders during construction. urlList() then holds what was found, and
  // it is not empty here.
  ktv::FURemoveEmptyFolders remover(URL(root), true);
  EXPECT_FALSE(remover.urlList().empty());
  EXPECT_FALSE(fs::exists(root / "a"));
  // A folder holding only a .DS_Store file counts as empty and is removed.
  EXPECT_FALSE(fs::exists(root / "ds"));
  // An empty child is removed even though its parent holds a file and stays.
  EXPECT_FALSE(fs::exists(root / "kept" / "emptyInside"));
  EXPECT_TRUE(fs::exists(root / "kept" / "file.txt"));
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_directory(dir / "outside"));  // links are not followed

  fs::create_directories(root / "x");
  writeFile(root / "y" / "z.txt", "z");
  // doRemove returns true for an empty folder it removed and false for a folder with a file, which
  // stays untouched.
  EXPECT_TRUE(ktv::FURemoveEmptyFolders::doRemove(URL(root / "x")));
  EXPECT_FALSE(ktv::FURemoveEmptyFolders::doRemove(URL(root / "y")));
  EXPECT_TRUE(fs::exists(root / "y" / "z.txt"));
}

}  // namespace
