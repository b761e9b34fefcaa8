// Copy, move, rename, delete, trash, contents and dates on real files.
#include "support/PrintCapture.hpp"
#include "support/TestEnvironment.hpp"

#include "ktvantor/files/Files.hpp"
#include "ktvantor/platform/Folders.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

namespace fs = std::filesystem;
using ktvtest::readFile;
using ktvtest::writeFile;

namespace {

// Names of temporary items the operations may have left in a folder.
std::vector<std::string> leftovers(const fs::path& folder) {
  // Any name containing ".ktv-" counts, and tests end by expecting none after both the successful
  // and the failed operations.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (name.find(".ktv-") != std::string::npos) names.push_back(name);
  }
  return names;
}

TEST(FileCopy, CopiesFilesAndFoldersAndRefusesAnExistingDestination) {
  ktvtest::TempDir dir;
  // Captures printed lines so that the failure messages can be checked.
  ktvtest::PrintCapture printed;
  writeFile(dir / "a.txt", "alpha");
  writeFile(dir / "b.txt", "beta");

  EXPECT_TRUE(ktv::fu_copyFile(dir / "a.txt", dir / "c.txt"));
  EXPECT_EQ(readFile(dir / "c.txt"), "alpha");

  // Without overwrite the destination stays and the failure is printed.
  EXPECT_FALSE(ktv::fu_copyFile(dir / "a.txt", dir / "b.txt"));
  // The refused copy leaves the destination's content untouched.
  EXPECT_EQ(readFile(dir / "b.txt"), "beta");
  EXPECT_TRUE(printed.anyStartsWith("Ooops! Something went wrong: "))
      << ::testing::PrintToString(printed.lines());

  // With overwrite the destination is replaced.
  EXPECT_TRUE(ktv::fu_copyFile(dir / "a.txt", dir / "b.txt", true));
  EXPECT_EQ(readFile(dir / "b.txt"), "alpha");

  // A missing source does nothing and prints nothing.
  const auto linesBefore = printed.lines().size();
  // A missing source returns false silently, unlike the existing destination above, which printed
  // a message.
  EXPECT_FALSE(ktv::fu_copyFile(dir / "missing", dir / "d.txt"));
  EXPECT_FALSE(fs::exists(dir / "d.txt"));
  EXPECT_EQ(printed.lines().size(), linesBefore);

  // Folders copy recursively; links stay links.
  writeFile(dir / "tree" / "sub" / "x.txt", "x");
  // A relative link inside the tree; the copy has to keep the link text "sub/x.txt" rather than
  // copy the file it points to.
  fs::create_symlink("sub/x.txt", dir / "tree" / "link");
  EXPECT_TRUE(ktv::fu_copyFile(dir / "tree", dir / "copy"));
  EXPECT_EQ(readFile(dir / "copy" / "sub" / "x.txt"), "x");
  EXPECT_TRUE(fs::is_symlink(dir / "copy" / "link"));
  EXPECT_EQ(fs::read_symlink(dir / "copy" / "link"), "sub/x.txt");

  // A folder is never copied into itself.
  EXPECT_FALSE(ktv::fu_copyFile(dir / "tree", dir / "tree" / "sub" / "inner"));
  // The refused copy creates nothing inside the source.
  EXPECT_FALSE(fs::exists(dir / "tree" / "sub" / "inner"));

  // A folder replaces a folder with overwrite.
  writeFile(dir / "other" / "old.txt", "old");
  // With overwrite the destination folder is replaced as a whole, so old.txt does not survive and
  // the two folders are not merged.
  EXPECT_TRUE(ktv::fu_copyFile(dir / "tree", dir / "other", true));
  EXPECT_FALSE(fs::exists(dir / "other" / "old.txt"));
  EXPECT_TRUE(fs::exists(dir / "other" / "sub" / "x.txt"));

  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(FileCopy, WithCheckCreatesTheFolderAndWithProgressReportsToOne) {
  ktvtest::TempDir dir;
  // A size that is not a round number of mebibytes.
  writeFile(dir / "src.bin", std::string(3 * 1024 * 1024 + 17, 'z'));
  // The WithCheck variant creates the missing parent folders deep and er.
  EXPECT_TRUE(ktv::fu_copyFileWithCheck(dir / "src.bin", dir / "deep" / "er" / "dst.bin"));
  EXPECT_EQ(fs::file_size(dir / "deep" / "er" / "dst.bin"), 3u * 1024 * 1024 + 17);

  std::vector<double> fractions;
  EXPECT_TRUE(ktv::fu_copyFileWithProgress(dir / "src.bin", dir / "p.bin", false,
                                           [&](double f) { fractions.push_back(f); }));
  // Progress is reported at least four times, never decreases, and ends at exactly 1.0.
  ASSERT_GE(fractions.size(), 4u);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  EXPECT_EQ(readFile(dir / "p.bin"), readFile(dir / "src.bin"));
  // The copy keeps the source's permission bits.
  fs::permissions(dir / "src.bin", fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  // An overwrite with an empty progress callback also succeeds.
  EXPECT_TRUE(ktv::fu_copyFileWithProgress(dir / "src.bin", dir / "p.bin", true, {}));
  EXPECT_TRUE((fs::status(dir / "p.bin").permissions() & fs::perms::owner_exec) != fs::perms::none);
  // Without overwrite an existing destination fails and stays.
  EXPECT_FALSE(ktv::fu_copyFileWithProgress(dir / "src.bin", dir / "deep", false, {}));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(FileMove, MovesAndHonoursOverwrite) {
  ktvtest::TempDir dir;
  ktvtest::PrintCapture printed;
  writeFile(dir / "a.txt", "alpha");
  writeFile(dir / "b.txt", "beta");

  // Without overwrite the move fails, prints a message, and leaves both files as they were.
  EXPECT_FALSE(ktv::fu_moveFile(dir / "a.txt", dir / "b.txt"));
  EXPECT_TRUE(printed.anyStartsWith("Ooops! Something went wrong: "));
  EXPECT_EQ(readFile(dir / "a.txt"), "alpha");
  EXPECT_EQ(readFile(dir / "b.txt"), "beta");

  EXPECT_TRUE(ktv::fu_moveFile(dir / "a.txt", dir / "b.txt", true));
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
  EXPECT_EQ(readFile(dir / "b.txt"), "alpha");

  // A folder moves over a folder with overwrite.
  writeFile(dir / "f1" / "one.txt", "1");
  writeFile(dir / "f2" / "two.txt", "2");
  // With overwrite f2's old content is replaced rather than merged, so two.txt is gone.
  EXPECT_TRUE(ktv::fu_moveFile(dir / "f1", dir / "f2", true));
  EXPECT_TRUE(fs::exists(dir / "f2" / "one.txt"));
  EXPECT_FALSE(fs::exists(dir / "f2" / "two.txt"));

  const auto linesBefore = printed.lines().size();
  // A missing source fails without printing.
  EXPECT_FALSE(ktv::fu_moveFile(dir / "missing", dir / "x"));
  EXPECT_EQ(printed.lines().size(), linesBefore);
  EXPECT_TRUE(ktv::URL(dir / "b.txt").move(dir / "c.txt"));
  EXPECT_EQ(readFile(dir / "c.txt"), "alpha");
}

TEST(FileRename, CollisionsPrintTheRenameMessage) {
  ktvtest::TempDir dir;
  ktvtest::PrintCapture printed;
  writeFile(dir / "a.txt", "alpha");
  writeFile(dir / "b.txt", "beta");

  // The message names both paths and the system error text, and exactly one line is printed.
  EXPECT_FALSE(ktv::fu_renameFile(dir / "a.txt", dir / "b.txt"));
  const std::string expected = "Error while renaming file " + (dir / "a.txt").string() + " to " +
                               (dir / "b.txt").string() + ", error: File exists";
  ASSERT_EQ(printed.lines().size(), 1u);
  EXPECT_EQ(printed.lines().front(), expected);
  EXPECT_EQ(readFile(dir / "b.txt"), "beta");

  EXPECT_TRUE(ktv::fu_renameFile(dir / "a.txt", dir / "c.txt"));
  EXPECT_EQ(readFile(dir / "c.txt"), "alpha");

  // A new name in the same folder; a failure gives back the input.
  const ktv::URL renamed = ktv::fu_renameFileName(dir / "c.txt", "d.txt");
  EXPECT_EQ(renamed, dir / "d.txt");
  EXPECT_TRUE(fs::exists(dir / "d.txt"));
  // A name already taken gives back the input path unchanged.
  EXPECT_EQ(ktv::fu_renameFileName(dir / "d.txt", "b.txt"), dir / "d.txt");
  // A name that climbs out of the folder is refused: the input path comes back and nothing is
  // created in the parent.
  EXPECT_EQ(ktv::fu_renameFileName(dir / "d.txt", "../escape.txt"), dir / "d.txt");
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.txt"));
  EXPECT_EQ(ktv::URL(dir / "d.txt").rename("e.txt"), dir / "e.txt");

  // Duplicates land beside the original.
  EXPECT_EQ(ktv::fu_duplicateFile(dir / "e.txt", "f.txt"), ktv::URL(dir / "f.txt"));
  // The suffix goes before the extension, so e.txt becomes e_copy.txt; a second try with the same
  // suffix gives nullopt because the target now exists.
  EXPECT_EQ(ktv::URL(dir / "e.txt").duplicateWithSuffix("_copy"), ktv::URL(dir / "e_copy.txt"));
  EXPECT_EQ(readFile(dir / "e_copy.txt"), "alpha");
  EXPECT_EQ(ktv::URL(dir / "e.txt").duplicateWithSuffix("_copy"), std::nullopt);
}

TEST(FileDelete, DeletesItemsAndTheirParentWhenAsked) {
  ktvtest::TempDir dir;
  writeFile(dir / "x" / "a.txt", "a");
  writeFile(dir / "y" / "b.txt", "b");
  // The folder is deleted with its contents, and deleting it again returns false.
  EXPECT_TRUE(ktv::fu_deleteFile(dir / "x"));
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_FALSE(ktv::fu_deleteFile(dir / "x"));
  // With true the now-empty parent y is removed as well.
  EXPECT_TRUE(ktv::URL(dir / "y" / "b.txt").deleteFile(true));
  EXPECT_FALSE(fs::exists(dir / "y"));

  EXPECT_TRUE(ktv::fu_createFolder(dir / "m" / "n"));
  EXPECT_TRUE(fs::is_directory(dir / "m" / "n"));
  // createParentFolder creates p and q but not the file itself.
  EXPECT_TRUE(ktv::URL(dir / "p" / "q" / "file.txt").createParentFolder());
  EXPECT_TRUE(fs::is_directory(dir / "p" / "q"));
  EXPECT_FALSE(fs::exists(dir / "p" / "q" / "file.txt"));
  // Appending the components with true creates the folder r and returns the full path.
  EXPECT_EQ(ktv::URL(dir.path()).append({"r", "s.txt"}, true), dir / "r" / "s.txt");
  EXPECT_TRUE(fs::is_directory(dir / "r"));
}

TEST(FileTrash, MovesIntoTheUserTrashWithARecord) {
  ktvtest::TempDir dir;
  writeFile(dir / "my file.txt", "one");
  // Two items with the same name are trashed in turn, first with the free function and then with
  // the URL method.
  ASSERT_TRUE(ktv::fu_moveToTrash(dir / "my file.txt"));
  writeFile(dir / "my file.txt", "two");
  ASSERT_TRUE(ktv::URL(dir / "my file.txt").moveToTrash());
  EXPECT_FALSE(fs::exists(dir / "my file.txt"));

  // The trash is looked up under XDG_DATA_HOME, with files and info subfolders as in the
  // freedesktop trash layout.
  const fs::path trash = fs::path(std::getenv("XDG_DATA_HOME")) / "Trash";
  // The first item keeps its own name in the trash.
  EXPECT_EQ(readFile(trash / "files" / "my file.txt"), "one");
  const std::string info = readFile(trash / "info" / "my file.txt.trashinfo");
  EXPECT_EQ(info.rfind("[Trash Info]\n", 0), 0u) << info;
  // The original path is recorded percent-encoded, so the space becomes %20.
  EXPECT_NE(info.find("Path=" + dir.path().string() + "/my%20file.txt\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\nDeletionDate="), std::string::npos) << info;

  // The second item of the same name got a name of its own, with its own record.
  int records = 0;
  // Each of the two trashed items has its own info record starting with "my file".
  for (const auto& entry : fs::directory_iterator(trash / "info")) {
    if (entry.path().filename().string().rfind("my file", 0) == 0) ++records;
  }
  EXPECT_EQ(records, 2);
  EXPECT_FALSE(ktv::fu_moveToTrash(dir / "missing"));
}

TEST(FileContents, TextBytesRangesAndConcatenation) {
  ktvtest::TempDir dir;
  // Writing creates the missing sub folder; readTextFile gives nullopt for a missing file and for
  // bytes it cannot read as text.
  EXPECT_TRUE(ktv::fu_writeTextToFile("héllo", dir / "sub" / "t.txt"));
  EXPECT_EQ(ktv::fu_readTextFile(dir / "sub" / "t.txt"), "héllo");
  EXPECT_EQ(ktv::fu_readTextFile(dir / "nothing"), std::nullopt);
  writeFile(dir / "bad.txt", std::string("\xff\xfe", 2));
  EXPECT_EQ(ktv::fu_readTextFile(dir / "bad.txt"), std::nullopt);
  // New files get the usual permissions, not those of a private temporary file.
  EXPECT_TRUE((fs::status(dir / "sub" / "t.txt").permissions() & fs::perms::others_read) != fs::perms::none);

  const ktv::Data bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_TRUE(ktv::fu_writeUInt8Array(dir / "b.bin", bytes));
  EXPECT_EQ(ktv::fu_readIntoUInt8Array(dir / "b.bin"), bytes);
  EXPECT_EQ(ktv::URL(dir / "b.bin").data(), bytes);

  // trimFile copies the bytes from start up to end: 2 to 5 gives 2, 3, 4, and an end past the size
  // is cut, so 8 to 100 gives 8 and 9; an empty range or a start at the size, 10, fails.
  EXPECT_TRUE(ktv::fu_trimFile(dir / "b.bin", dir / "trim.bin", 2, 5));
  EXPECT_EQ(ktv::fu_readIntoUInt8Array(dir / "trim.bin"), (ktv::Data{2, 3, 4}));
  EXPECT_TRUE(ktv::fu_trimFile(dir / "b.bin", dir / "tail.bin", 8, 100));
  EXPECT_EQ(ktv::fu_readIntoUInt8Array(dir / "tail.bin"), (ktv::Data{8, 9}));
  EXPECT_FALSE(ktv::fu_trimFile(dir / "b.bin", dir / "none.bin", 5, 5));
  EXPECT_FALSE(ktv::fu_trimFile(dir / "b.bin", dir / "none.bin", 10, 12));

  // Ranges larger than any buffer are copied in pieces: a range spanning several chunks keeps
  // every byte, and a terabyte of a sparse file fails cleanly where it cannot be written.
  std::string big(3 * 1024 * 1024 + 77, '\0');
  // A repeating pattern, so a byte out of place changes the result.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  writeFile(dir / "big.bin", big);
  // Bytes 5 up to 3 MiB + 70, that is 3 MiB + 65 bytes.
  EXPECT_TRUE(ktv::fu_trimFile(dir / "big.bin", dir / "big-trim.bin", 5, 3 * 1024 * 1024 + 70));
  EXPECT_EQ(readFile(dir / "big-trim.bin"), big.substr(5, 3 * 1024 * 1024 + 65));
  { std::ofstream(dir / "sparse.bin").close(); }
  // The file is resized to 2^40 bytes without writing them, so it is sparse.
  fs::resize_file(dir / "sparse.bin", std::uintmax_t{1} << 40);
  {
    ktvtest::PrintCapture printed;
    // The destination lies under a regular file, b.bin, so it cannot be created; the call fails
    // and prints a message.
    EXPECT_FALSE(
        ktv::fu_trimFile(dir / "sparse.bin", dir / "b.bin" / "under-a-file", 0, std::int64_t{1} << 40));
    EXPECT_TRUE(printed.anyStartsWith("Ooops! Something went wrong: "));
  }
  fs::remove(dir / "sparse.bin");

  writeFile(dir / "p1", "ab");
  writeFile(dir / "p2", "");
  writeFile(dir / "p3", "cd");
  // The empty middle part adds nothing, so the result is "ab" + "cd".
  EXPECT_TRUE(ktv::fu_concatenateFiles({(dir / "p1").string(), (dir / "p2").string(), (dir / "p3").string()},
                                       (dir / "all").string()));
  EXPECT_EQ(readFile(dir / "all"), "abcd");
  // One unreadable part: nothing is written.
  EXPECT_FALSE(
      ktv::fu_concatenateFiles({(dir / "p1").string(), (dir / "gone").string()}, (dir / "all").string()));
  // The earlier content of all is left as it was.
  EXPECT_EQ(readFile(dir / "all"), "abcd");

  // smartOverwrite replaces the content of all with that of p1.
  EXPECT_TRUE(ktv::fu_smartOverwrite(dir / "p1", dir / "all"));
  EXPECT_EQ(readFile(dir / "all"), "ab");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(FileDates, ModificationDateRoundTripsAndCreationDateCannotBeSet) {
  ktvtest::TempDir dir;
  writeFile(dir / "d.txt", "d");
  const ktv::URL url(dir / "d.txt");
  // The extra quarter second checks that sub-second precision survives the round trip.
  const auto when = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(250);
  EXPECT_TRUE(url.setModificationDate(when));
  EXPECT_EQ(url.modificationDate(), when);
  EXPECT_EQ(url.notNilModificationDate(), when);
  // Setting the creation date returns false here.
  EXPECT_FALSE(url.setCreationDate(when));
  const auto before = std::chrono::system_clock::now();
  // For a missing file notNilModificationDate falls back to a time no earlier than the call, while
  // modificationDate gives nullopt.
  EXPECT_GE(ktv::URL(dir / "missing").notNilModificationDate(), before);
  EXPECT_EQ(ktv::URL(dir / "missing").modificationDate(), std::nullopt);
}

}  // namespace
