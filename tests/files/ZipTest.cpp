// Zip archives through the system's zip and unzip: keep-parent layout, progress, refusal of
// archives whose entries would land outside the destination.
#include "support/PrintCapture.hpp"
#include "support/RunTool.hpp"
#include "support/TestEnvironment.hpp"

#include "ktvantor/files/Files.hpp"
#include "ktvantor/files/ZipUtils.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using ktv::ZipUtils;
using ktvtest::readFile;
using ktvtest::writeFile;

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Writes an archive with exactly the given entry names, through Python's zipfile.
void writeCraftedArchive(const fs::path& archive, const std::vector<std::string>& names) {
  // The Python program is built line by line. PrintToString wraps each name in double quotes with
  // C-style escapes, which Python reads back as the same text for the names used here. The archive
  // path goes in as sys.argv[1], so it needs no quoting.
  std::string script = "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n";
  for (const auto& name : names)
    script += "    z.writestr(" + ::testing::PrintToString(name) + ", 'payload')\n";
  // Going through /usr/bin/env finds python3 on PATH. A failed ASSERT in a void helper only leaves
  // the helper, so the calling test keeps running and later fails on the archive it expected.
  const auto result = ktvtest::runProgram("/usr/bin/env", {"python3", "-c", script, archive.string()});
  ASSERT_EQ(result.exitCode, 0) << result.output;
}

// Writes an archive holding symbolic links ("name", "target") beside plain files ("name", "text").
void writeArchiveWithLinks(const fs::path& archive,
                           const std::vector<std::pair<std::string, std::string>>& files,
                           const std::vector<std::pair<std::string, std::string>>& links) {
  // zipfile keeps the Unix mode in the high 16 bits of external_attr. With create_system set to
  // Unix, that mode marks the entry as a symbolic link, and writestr stores the link target as the
  // entry's data.
  std::string script =
      "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    def link(name, target):\n"
      "        info = zipfile.ZipInfo(name)\n"
      "        info.create_system = 3\n"
      "        info.external_attr = 0o120777 << 16\n"
      "        z.writestr(info, target)\n";
  // Plain files are written before the links, and every name, text and target is quoted the same
  // way as in writeCraftedArchive.
  for (const auto& [name, text] : files)
    script +=
        "    z.writestr(" + ::testing::PrintToString(name) + ", " + ::testing::PrintToString(text) + ")\n";
  for (const auto& [name, target] : links)
    script += "    link(" + ::testing::PrintToString(name) + ", " + ::testing::PrintToString(target) + ")\n";
  const auto result = ktvtest::runProgram("/usr/bin/env", {"python3", "-c", script, archive.string()});
  ASSERT_EQ(result.exitCode, 0) << result.output;
}

// zipFolder must keep the folder's own name as the top entry. That covers the "Shots/" entry
// itself, hidden files and names with spaces, and every entry must start with "Shots/".
TEST(Zip, FolderRoundTripKeepsTheFolderAtTheTop) {
  ktvtest::TempDir dir;
  writeFile(dir / "Shots" / "a.txt", "alpha");
  writeFile(dir / "Shots" / ".hidden", "h");
  writeFile(dir / "Shots" / "sub dir" / "b.txt", "beta");
  const std::string archive = (dir / "out" / "shots.zip").string();

  ASSERT_TRUE(ZipUtils::zipFolder((dir / "Shots").string(), archive));
  const auto names = ZipUtils::entryNames(archive);
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(contains(*names, "Shots/")) << ::testing::PrintToString(*names);
  EXPECT_TRUE(contains(*names, "Shots/a.txt"));
  EXPECT_TRUE(contains(*names, "Shots/.hidden"));
  EXPECT_TRUE(contains(*names, "Shots/sub dir/b.txt"));
  for (const auto& name : *names) EXPECT_EQ(name.rfind("Shots/", 0), 0u) << name;
  // Nothing of the private build folder is left beside the archive.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);

  ASSERT_TRUE(ZipUtils::unzipFile(archive, (dir / "restored").string()));
  EXPECT_EQ(readFile(dir / "restored" / "Shots" / "a.txt"), "alpha");
  EXPECT_EQ(readFile(dir / "restored" / "Shots" / "sub dir" / "b.txt"), "beta");

  // Zipping again replaces the archive rather than adding to it.
  fs::remove(dir / "Shots" / "a.txt");
  // a.txt was removed before this second zip into the same archive, so its absence afterwards
  // shows the archive is rebuilt rather than added to.
  ASSERT_TRUE(ktv::KTZip::zipFolder(ktv::URL(dir / "Shots"), ktv::URL(archive)));
  EXPECT_FALSE(contains(ZipUtils::entryNames(archive).value(), "Shots/a.txt"));

  // Into the archive's own folder; existing files are overwritten with "-o".
  writeFile(dir / "out" / "Shots" / "sub dir" / "b.txt", "stale");
  // unzipFileInTheSameFolder returns the folder it extracted into. The stale b.txt written
  // beforehand must come back as "beta".
  EXPECT_EQ(ZipUtils::unzipFileInTheSameFolder(archive), (dir / "out").string());
  EXPECT_EQ(readFile(dir / "out" / "Shots" / "sub dir" / "b.txt"), "beta");
}

// zipFile and zipFileList store each file under its base name alone. For this reason x/one.txt and
// z/one.txt would collide.
TEST(Zip, FilesAndFileListsSitAtTheTop) {
  ktvtest::TempDir dir;
  writeFile(dir / "x" / "one.txt", "1");
  writeFile(dir / "y" / "two.txt", "2");
  writeFile(dir / "z" / "one.txt", "other 1");
  const std::string single = (dir / "single.zip").string();
  ASSERT_TRUE(ZipUtils::zipFile((dir / "x" / "one.txt").string(), single));
  EXPECT_EQ(ZipUtils::entryNames(single), (std::vector<std::string>{"one.txt"}));

  const std::string list = (dir / "list.zip").string();
  ASSERT_TRUE(
      ZipUtils::zipFileList({ktv::URL(dir / "x" / "one.txt"), ktv::URL(dir / "y" / "two.txt")}, list));
  EXPECT_EQ(ZipUtils::entryNames(list), (std::vector<std::string>{"one.txt", "two.txt"}));

  // PrintCapture keeps the messages printed by the failing calls below within this scope.
  ktvtest::PrintCapture printed;
  // Both paths end in "one.txt", so the list would give two entries with the same name; the call
  // fails and leaves no archive behind.
  EXPECT_FALSE(ZipUtils::zipFileList({(dir / "x" / "one.txt").string(), (dir / "z" / "one.txt").string()},
                                     (dir / "clash.zip").string()));
  EXPECT_FALSE(fs::exists(dir / "clash.zip"));
  EXPECT_FALSE(ZipUtils::zipFile((dir / "missing").string(), (dir / "m.zip").string()));
  EXPECT_FALSE(fs::exists(dir / "m.zip"));

  // unzipFolder never overwrites and drops __MACOSX.
  writeCraftedArchive(dir / "mac.zip", {"keep.txt", "__MACOSX/._keep.txt", "new.txt"});
  writeFile(dir / "dest" / "keep.txt", "mine");
  ASSERT_TRUE(ZipUtils::unzipFolder((dir / "mac.zip").string(), (dir / "dest").string()));
  EXPECT_EQ(readFile(dir / "dest" / "keep.txt"), "mine");
  EXPECT_EQ(readFile(dir / "dest" / "new.txt"), "payload");
  EXPECT_FALSE(fs::exists(dir / "dest" / "__MACOSX"));
}

// escapingEntry returns the first offending name, or nullopt. A ".." inside a name ("a..b/c",
// "..a") is allowed. Escapes include "a/../../x", which climbs two levels from a single folder,
// absolute names, backslash parents, and a name below a non-folder entry. "d/" marks a folder, and
// "e/f/g" makes its folders implicitly, so both pass.
TEST(Zip, RefusesArchivesThatEscapeTheDestination) {
  EXPECT_EQ(ZipUtils::escapingEntry({"a/b", "a..b/c", "..a"}), std::nullopt);
  EXPECT_EQ(ZipUtils::escapingEntry({"ok", "a/../../x"}), "a/../../x");
  EXPECT_EQ(ZipUtils::escapingEntry({"/etc/x"}), "/etc/x");
  EXPECT_EQ(ZipUtils::escapingEntry({"..\\x"}), "..\\x");
  EXPECT_EQ(ZipUtils::escapingEntry({"l", "./l/victim"}), "./l/victim");  // below a file or link
  EXPECT_EQ(ZipUtils::escapingEntry({"d/", "d/x", "e/f/g"}), std::nullopt);

  ktvtest::TempDir dir;
  // The second archive names an absolute path inside the temporary folder, so a wrong extraction
  // would leave a file that the checks below can see.
  const struct {
    const char* file;
    std::vector<std::string> names;
  } hostile[] = {
      {"dotdot.zip", {"fine.txt", "../evil.txt"}},
      {"absolute.zip", {"fine.txt", (dir / "abs-evil.txt").string()}},
  };
  for (const auto& archive : hostile) {
    SCOPED_TRACE(archive.file);
    writeCraftedArchive(dir / archive.file, archive.names);
    // A fresh PrintCapture in each pass means anyStartsWith only sees the messages for this
    // archive.
    ktvtest::PrintCapture printed;
    EXPECT_FALSE(ZipUtils::unzipFile((dir / archive.file).string(), (dir / "dest").string()));
    EXPECT_TRUE(printed.anyStartsWith("Refusing to unzip ")) << ::testing::PrintToString(printed.lines());
    // "fine.txt" comes before the bad entry in both archives, so its absence shows the whole
    // archive is rejected before anything is written.
    EXPECT_FALSE(fs::exists(dir / "dest" / "fine.txt"));  // nothing at all was extracted
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
    EXPECT_FALSE(fs::exists(dir / "abs-evil.txt"));
    // URL::unzip must refuse the same archives.
    EXPECT_FALSE(ktv::URL(dir / archive.file).unzip());
  }
  ktvtest::PrintCapture printed;
  writeFile(dir / "notazip.zip", "plain text");
  // A file that is not a zip archive also makes unzipFile return false.
  EXPECT_FALSE(ZipUtils::unzipFile((dir / "notazip.zip").string(), (dir / "dest").string()));
}

// The links cover four cases. "abs" points straight outside, and "up" climbs out. "via-dot" looks
// as if it stays inside, since lexically it is "outside" within dest, but "dot" resolves to dest
// itself, so "dot/.." is the temporary folder and the link leads out. "dot" and "ok" stay inside.
TEST(Zip, SymbolicLinksNeverLeadOutsideTheDestination) {
  ktvtest::TempDir dir;
  writeFile(dir / "outside" / "keep.txt", "untouched");
  const fs::path dest = dir / "dest";
  writeArchiveWithLinks(dir / "links.zip", {{"sub/file.txt", "inside"}},
                        {{"abs", (dir / "outside").string()},
                         {"up", "../outside"},
                         {"dot", "."},
                         {"via-dot", "dot/../outside"},  // leaves only through another link
                         {"ok", "sub/file.txt"}});
  {
    ktvtest::PrintCapture printed;
    // Dropping a link does not fail the extraction; unzipFile still returns true and prints one
    // message per dropped link.
    EXPECT_TRUE(ZipUtils::unzipFile((dir / "links.zip").string(), dest.string()));
    for (const char* dropped : {"abs", "up", "via-dot"}) {
      // symlink_status looks at the link itself, so even a dangling link would count as existing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest / dropped))) << dropped;
      EXPECT_TRUE(printed.anyStartsWith(std::string("Dropped the symbolic link \"") + dropped))
          << ::testing::PrintToString(printed.lines());
    }
  }
  // Reading through "ok" reaches sub/file.txt inside dest.
  EXPECT_EQ(readFile(dest / "ok"), "inside");
  EXPECT_TRUE(fs::is_symlink(dest / "dot"));
  // rfind(prefix, 0) is either 0 or npos, so npos means no entry's name starts with ".ktv-".
  for (const auto& entry : fs::directory_iterator(dest))
    EXPECT_EQ(entry.path().filename().string().rfind(".ktv-", 0), std::string::npos)
        << "no private folder left";

  // A link the destination already holds is never followed: overwriting replaces the link itself;
  // without overwriting, the archive's folder is left out.
  writeArchiveWithLinks(dir / "victim.zip", {{"l/victim.txt", "payload"}}, {});
  // dest/l now leads to the outside folder, and victim.zip holds l/victim.txt.
  fs::create_directory_symlink(dir / "outside", dest / "l");
  {
    ktvtest::PrintCapture printed;
    // unzipFolder does not overwrite, so the entries under the existing "l" are left out and the
    // call reports false, with the link still in place.
    EXPECT_FALSE(ZipUtils::unzipFolder((dir / "victim.zip").string(), dest.string()));
  }
  EXPECT_TRUE(fs::is_symlink(dest / "l"));
  // unzipFile overwrites, so it replaces the link "l" with a real folder. The payload lands inside
  // dest, and the outside folder keeps only keep.txt.
  EXPECT_TRUE(ZipUtils::unzipFile((dir / "victim.zip").string(), dest.string()));
  EXPECT_FALSE(fs::is_symlink(dest / "l"));
  EXPECT_EQ(readFile(dest / "l" / "victim.txt"), "payload");
  EXPECT_FALSE(fs::exists(dir / "outside" / "victim.txt"));
  EXPECT_EQ(readFile(dir / "outside" / "keep.txt"), "untouched");

  // One archive holding a link and an entry below it is refused outright.
  writeArchiveWithLinks(dir / "both.zip", {{"m/victim.txt", "payload"}}, {{"m", (dir / "outside").string()}});
  ktvtest::PrintCapture printed;
  EXPECT_FALSE(ZipUtils::unzipFile((dir / "both.zip").string(), (dir / "dest2").string()));
  EXPECT_TRUE(printed.anyStartsWith("Refusing to unzip "));
  EXPECT_FALSE(fs::exists(dir / "outside" / "victim.txt"));
}

// "[ab]" is a bracket pattern to unzip, and a.zip exists, so a path used as a pattern would open
// a.zip. Each call must take the path literally and fail while no file has exactly that name.
TEST(Zip, ArchiveNamesAreNeverPatterns) {
  ktvtest::TempDir dir;
  fs::create_directory(dir / "w");
  writeCraftedArchive(dir / "w" / "a.zip", {"from-a.txt"});
  ktvtest::PrintCapture printed;
  const std::string pattern = (dir / "w" / "[ab].zip").string();
  EXPECT_FALSE(ZipUtils::unzipFile(pattern, (dir / "out").string()));
  EXPECT_EQ(ZipUtils::entryNames(pattern), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "out" / "from-a.txt"));
  // An archive that is really called so is opened, and only it.
  writeCraftedArchive(dir / "w" / "[ab].zip", {"from-pattern.txt"});
  // Once a file with that exact name exists, only its entry is extracted and nothing comes from
  // a.zip.
  EXPECT_TRUE(ZipUtils::unzipFile(pattern, (dir / "out").string()));
  EXPECT_TRUE(fs::exists(dir / "out" / "from-pattern.txt"));
  EXPECT_FALSE(fs::exists(dir / "out" / "from-a.txt"));
}

TEST(Zip, EntryNamesAreKeptAsBytes) {
  ktvtest::TempDir dir;
  // The name is written as "cafX.txt", and then each stored copy of its 'X' byte (at + 3) is
  // replaced by 0xff, which is never valid UTF-8. Searching on from "at" is safe because the
  // patched bytes no longer match. entryNames must report the raw byte, and the "../evil.txt"
  // entry must still get the archive rejected.
  writeCraftedArchive(dir / "raw.zip", {"cafX.txt", "../evil.txt"});
  std::string bytes = readFile(dir / "raw.zip");
  for (auto at = bytes.find("cafX"); at != std::string::npos; at = bytes.find("cafX", at))
    bytes[at + 3] = '\xff';
  writeFile(dir / "raw.zip", bytes);
  EXPECT_EQ(ZipUtils::entryNames((dir / "raw.zip").string()),
            (std::vector<std::string>{"caf\xff.txt", "../evil.txt"}));
  ktvtest::PrintCapture printed;
  EXPECT_FALSE(ZipUtils::unzipFile((dir / "raw.zip").string(), (dir / "dest").string()));
  EXPECT_TRUE(printed.anyStartsWith("Refusing to unzip "));
}

// A login profile that prints a greeting must not disturb zip or unzip. The profile lives in the
// temporary home and is removed at the end, since EXPECT failures do not return early.
TEST(Zip, AGreetingInTheLoginShellDoesNotBreakTheTools) {
  const fs::path profile = ktvtest::temporaryHome() / ".bash_profile";
  writeFile(profile, "echo 'Welcome back'\n");
  ktvtest::TempDir dir;
  writeFile(dir / "a.txt", "alpha");
  EXPECT_TRUE(ZipUtils::zipFile((dir / "a.txt").string(), (dir / "a.zip").string()));
  EXPECT_TRUE(ZipUtils::unzipFile((dir / "a.zip").string(), (dir / "out").string()));
  EXPECT_EQ(readFile(dir / "out" / "a.txt"), "alpha");
  fs::remove(profile);
}

// zipFolder given a link to a folder stores the target's name ("Real/") and not "Current/".
// zipFile given a link to a file stores the file's content under the link's name, and that entry
// is extracted as a regular file.
TEST(Zip, LinksGivenToZipAreFollowed) {
  ktvtest::TempDir dir;
  writeFile(dir / "Real" / "a.txt", "alpha");
  fs::create_directory_symlink(dir / "Real", dir / "Current");
  ASSERT_TRUE(ZipUtils::zipFolder((dir / "Current").string(), (dir / "folder.zip").string()));
  EXPECT_EQ(ZipUtils::entryNames((dir / "folder.zip").string()),
            (std::vector<std::string>{"Real/", "Real/a.txt"}));
  fs::create_symlink(dir / "Real" / "a.txt", dir / "latest.txt");
  ASSERT_TRUE(ZipUtils::zipFile((dir / "latest.txt").string(), (dir / "file.zip").string()));
  ASSERT_TRUE(ZipUtils::unzipFile((dir / "file.zip").string(), (dir / "out").string()));
  EXPECT_FALSE(fs::is_symlink(dir / "out" / "latest.txt"));
  EXPECT_EQ(readFile(dir / "out" / "latest.txt"), "alpha");
}

// The output callback may run on another thread, so its vector is guarded by the mutex, and the
// end callback is counted atomically and must run exactly once. The 30-second wait_for makes a
// hung archiver fail the test instead of blocking it.
TEST(Zip, AsynchronousFormsReportOutputAndEnd) {
  ktvtest::TempDir dir;
  writeFile(dir / "Folder" / "a.txt", "a");
  std::mutex mutex;
  std::vector<std::string> output;
  std::atomic<int> ends{0};
  auto done = ZipUtils::asyncZipFolder((dir / "Folder").string(), (dir / "f.zip").string(),
                                       [&](const std::string& text) {
                                         std::lock_guard lock(mutex);
                                         output.push_back(text);
                                       },
                                       [&] { ++ends; });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(ends.load(), 1);
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(output.empty());
  }
  EXPECT_TRUE(ZipUtils::entryNames((dir / "f.zip").string()).has_value());

  auto zipped = ktv::URL(dir / "Folder" / "a.txt").zip(dir / "a.zip");
  ASSERT_EQ(zipped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(zipped.get());
  EXPECT_EQ(ZipUtils::entryNames((dir / "a.zip").string()), (std::vector<std::string>{"a.txt"}));

  // zipApp puts "<bundle>.zip" beside the bundle.
  writeFile(dir / "Tool.app" / "Contents" / "bin", "b");
  // zipApp returns the path of the archive it wrote.
  EXPECT_EQ(ZipUtils::zipApp((dir / "Tool.app").string()), (dir / "Tool.app.zip").string());
}

// Three 8 MiB blocks (24 MiB) of pseudo-random bytes from a fixed seed give the same
// hard-to-compress data each run. Every reported fraction must lie in [0, 1], and no report may
// arrive after zipFolder returns.
TEST(Zip, ProgressIsAFractionAndStopsWithTheArchiver) {
  ktvtest::TempDir dir;
  // Incompressible data, so that the archiver runs long enough for a tick or two.
  std::mt19937_64 random(42);
  for (int i = 0; i < 3; ++i) {
    std::string block(8 * 1024 * 1024, '\0');
    // Because 8 MiB is a multiple of 8, the condition k + 8 <= size fills the block exactly
    // without writing past its end.
    for (std::size_t k = 0; k + 8 <= block.size(); k += 8) {
      const std::uint64_t value = random();
      std::memcpy(block.data() + k, &value, 8);
    }
    writeFile(dir / "Big" / ("part" + std::to_string(i)), block);
  }
  std::mutex mutex;
  std::vector<double> fractions;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ZipUtils::zipFolder((dir / "Big").string(), (dir / "big.zip").string(), [&](double fraction) {
    std::lock_guard lock(mutex);
    fractions.push_back(fraction);
  }));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::size_t reported = 0;
  {
    std::lock_guard lock(mutex);
    reported = fractions.size();
    for (double f : fractions) {
      EXPECT_GE(f, 0.0);
      EXPECT_LE(f, 1.0);
    }
  }
  // At least one report is required only when the run took longer than 2.5 s, because a fast run
  // may end before any report.
  if (elapsed > std::chrono::milliseconds(2500)) {
    EXPECT_GE(reported, 1u);
  }
  // The 1.3 s wait gives any leftover reporter time to call back. The lock is then held through
  // the final read of the vector.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  std::lock_guard lock(mutex);
  EXPECT_EQ(fractions.size(), reported);  // nothing after the call returned
}

}  // namespace
