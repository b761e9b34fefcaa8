// Folder listings and folder watching on real folders, with short intervals on the main run loop.
#include "ktvantor/files/FUList.hpp"
#include "ktvantor/files/KTWatchFolder.hpp"

#include "support/MainLoopFixture.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using ktv::FUList;
using ktv::KTWatchFolder;
using ktv::URL;

namespace {

// Both values are seconds: quick() passes them as pollingInterval and modificationDateInterval,
// and the tests' waits are multiples of them. For example, pause(kPoll * 4) waits 0.2 s, about
// four polls.
constexpr double kPoll = 0.05;  // folder polls
constexpr double kCheck = 0.3;  // file checks (modificationDateInterval)

// Turns each URL into a path relative to base and keeps the input order, so expectations don't
// depend on where the temporary folder lives. For example, dir/sub/z.txt becomes "sub/z.txt".
std::vector<std::string> relative(const std::vector<URL>& urls, const fs::path& base) {
  std::vector<std::string> names;
  for (const auto& url : urls) names.push_back(url.path().lexically_relative(base).string());
  return names;
}

TEST(FUList, RegularFilesInAStableOrder) {
  ktvtest::TempDir dir;
  // The set mixes case-differing names, nested folders, a folder whose name has a dot, hidden
  // files and a hidden folder, so each getFiles option below has something to include or leave
  // out.
  for (const char* name : {"b.txt", "a.txt", "B.txt", "sub/z.txt", "sub/deeper/y.txt", "a.d/x.txt", ".hidden",
                           ".secret/s.txt", "sub/.h.txt"}) {
    ktvtest::writeFile(dir / name, "x");
  }
  // These are a link to a regular file, a folder link from sub back up to the root (a cycle), and
  // a link that points at itself. None of them appears in any expected list.
  fs::create_symlink(dir / "a.txt", dir / "link.txt");
  fs::create_directory_symlink(dir.path(), dir / "sub" / "loop");  // a link back up
  fs::create_symlink(dir / "self", dir / "self");                  // a link to itself

  // Only top-level regular, non-hidden files are expected, and link.txt is left out. The order is
  // plain ascending text, so "B.txt" sorts before the lowercase names.
  EXPECT_EQ(relative(FUList::getFiles(dir.path()), dir.path()),
            (std::vector<std::string>{"B.txt", "a.txt", "b.txt"}));
  // With recursion the order is on the whole relative path: "a.d/x.txt" precedes "a.txt" because
  // 'd' < 't'. Following sub/loop would repeat entries, and the exact match shows it is not
  // followed.
  EXPECT_EQ(
      relative(FUList::getFiles(dir.path(), true), dir.path()),
      (std::vector<std::string>{"B.txt", "a.d/x.txt", "a.txt", "b.txt", "sub/deeper/y.txt", "sub/z.txt"}));
  // The fourth argument adds hidden files and files inside the hidden folder.
  EXPECT_EQ(relative(FUList::getFiles(dir.path(), true, {}, true), dir.path()),
            (std::vector<std::string>{".hidden", ".secret/s.txt", "B.txt", "a.d/x.txt", "a.txt", "b.txt",
                                      "sub/.h.txt", "sub/deeper/y.txt", "sub/z.txt"}));
  // Only x.txt and y.txt are kept. Both filter texts match at the start of those file names once
  // case is ignored, and none of the other names matches.
  EXPECT_EQ(relative(FUList::getFiles(dir.path(), true, {"X.T", "y"}), dir.path()),
            (std::vector<std::string>{"a.d/x.txt", "sub/deeper/y.txt"}));

  const auto listing = FUList::list(dir.path(), {.recursive = true});
  ASSERT_TRUE(listing);
  // Every file was written as "x", so the first listed file has size 1.
  EXPECT_EQ(listing->files.front().size, 1);
  EXPECT_TRUE(listing->unreadableFolders.empty());
  // list() gives an empty result both for a missing path and for a path that is a regular file,
  // not a folder.
  EXPECT_FALSE(FUList::list(dir / "missing", {}));
  EXPECT_FALSE(FUList::list(dir / "a.txt", {}));
  // getFiles on a missing folder yields an empty vector rather than failing.
  EXPECT_TRUE(FUList::getFiles(dir / "missing").empty());
}

// Collects the callback's reports (main thread) for the test thread.
class Reports {
 public:
  // The lambda captures this, so this Reports must outlive any watch holding the callback; the
  // fixture resets watch_ in TearDown before reports_ is destroyed. The lock is needed because the
  // callback runs on the main thread while the test thread reads.
  KTWatchFolder::NewFileCallback callback() {
    return [this](const URL& url) {
      std::lock_guard lock(mutex_);
      urls_.push_back(url.path().filename().string());
      // Wakes a waitFor on the test thread, which then rechecks the count.
      changed_.notify_all();
    };
  }
  // Waits until `count` reports have arrived; returns them all.
  std::vector<std::string> waitFor(std::size_t count, double seconds = 5.0) {
    std::unique_lock lock(mutex_);
    // On timeout this returns whatever has arrived, so a missing report fails the following EXPECT
    // instead of hanging the test.
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return urls_.size() >= count; });
    return urls_;
  }
  // Returns a copy taken under the lock, a snapshot that later reports don't alter.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> urls_;
};

void pause(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

class WatchFolder : public ktvtest::MainLoopFixture {
 protected:
  // Destroys the watch on the main thread, where start() created it, before the base fixture's own
  // teardown runs.
  void TearDown() override {
    onMain([&] { watch_.reset(); });
    MainLoopFixture::TearDown();
  }

  // Starts a watch on the main thread (so the first poll runs at once, as in an application).
  void start(KTWatchFolder::Options options) {
    // Every started watch reports into reports_, whatever options the test built.
    options.newFileCallback = reports_.callback();
    onMain([&] { watch_ = std::make_unique<KTWatchFolder>(std::move(options)); });
  }
  // Watches dir_ with the short intervals. Tests change fields of the returned options before
  // calling start.
  KTWatchFolder::Options quick() {
    return {.url = URL(dir_.path()), .pollingInterval = kPoll, .modificationDateInterval = kCheck};
  }

  ktvtest::TempDir dir_;
  Reports reports_;
  std::unique_ptr<KTWatchFolder> watch_;
};

TEST_F(WatchFolder, FileWrittenSlowlyIsReportedOnceAfterItStops) {
  start(quick());
  const auto path = dir_ / "slow.mov";
  std::ofstream out(path, std::ios::binary);
  const auto begin = std::chrono::steady_clock::now();
  // Twelve writes kCheck / 4 (0.075 s) apart keep the file growing for about 0.9 s, roughly three
  // check intervals.
  for (int i = 0; i < 12; ++i) {  // grows across several check intervals
    out << std::string(1000, 'x') << std::flush;
    pause(kCheck / 4);
  }
  out.close();
  const auto lastWrite = std::chrono::steady_clock::now();
  EXPECT_TRUE(reports_.get().empty()) << "reported while still growing";
  EXPECT_EQ(reports_.waitFor(1), std::vector<std::string>{"slow.mov"});
  // The single report came at least 0.27 s (0.9 × kCheck) after the last write. The next line
  // confirms that the writing itself spanned more than 0.75 s.
  EXPECT_GE(std::chrono::steady_clock::now() - lastWrite, std::chrono::duration<double>(kCheck * 0.9));
  EXPECT_GT(lastWrite - begin, std::chrono::duration<double>(kCheck * 2.5));
  // A further 1.2 s (four check intervals) must bring no second report for the unchanged file.
  pause(kCheck * 4);
  EXPECT_EQ(reports_.get().size(), 1U) << "a stable file is reported once";

  ktvtest::writeFile(path, "rewritten");  // changed after it was reported
  EXPECT_EQ(reports_.waitFor(2), (std::vector<std::string>{"slow.mov", "slow.mov"}));
  fs::remove(path);
  pause(kPoll * 4);
  // After the file is removed and four polls (0.2 s) pass, the watch no longer tracks it. The list
  // is read on the main thread, where the watch lives.
  onMain([&] { EXPECT_TRUE(watch_->fileList().empty()); });
  ktvtest::writeFile(path, "back");  // deleted, then copied back
  // A file that was deleted and then written again is reported anew, the third report for this
  // name.
  EXPECT_EQ(reports_.waitFor(3).size(), 3U);
}

TEST_F(WatchFolder, IgnoreFilesAtLaunchAndConditions) {
  ktvtest::writeFile(dir_ / "img_old.jpg", "old");
  ktvtest::writeFile(dir_ / "img_keep.jpg", "keep");
  auto options = quick();
  // The two existing files are tracked as already notified instead of being reported. Only the
  // files written later, or existing ones that change, produce reports.
  options.ignoreFilesAtLaunch = true;
  options.conditions.conditionsList = {
      ktv::Condition(ktv::Condition::Subject::name, ktv::Condition::Operation::startsWith, "IMG")};
  start(std::move(options));
  onMain([&] {
    // The first poll ran while the watch was created, so the launch state is already over when
    // this runs.
    EXPECT_FALSE(watch_->firstLaunch());
    ASSERT_EQ(watch_->fileList().size(), 2U);
    for (const auto& tracker : watch_->fileList())
      EXPECT_EQ(tracker->status(), ktv::KTWatchFile::Status::notified);
  });
  ktvtest::writeFile(dir_ / "img_new.jpg", "new");
  ktvtest::writeFile(dir_ / "other.jpg", "fails the condition");
  EXPECT_EQ(reports_.waitFor(1), std::vector<std::string>{"img_new.jpg"});
  // An existing file that was skipped at launch is reported once it changes.
  ktvtest::writeFile(dir_ / "img_old.jpg", "changed later");
  EXPECT_EQ(reports_.waitFor(2), (std::vector<std::string>{"img_new.jpg", "img_old.jpg"}));
  pause(kCheck * 3);
  EXPECT_EQ(reports_.get().size(), 2U);
}

TEST_F(WatchFolder, SteadyPollsKeepTheirTrackers) {
  for (int i = 0; i < 20; ++i) ktvtest::writeFile(dir_ / ("f" + std::to_string(i)), "x");
  auto options = quick();
  // With an hour between polls, only the constructor's first poll and the three pollNow calls
  // below run during the test.
  options.pollingInterval = 3600;  // only the polls this test runs
  options.ignoreFilesAtLaunch = true;
  start(std::move(options));
  onMain([&] {
    const auto before = watch_->fileList();
    for (int i = 0; i < 3; ++i) watch_->pollNow();
    // The list holds handles used through ->, so equality expects the same tracker objects to
    // survive each poll, not fresh ones.
    EXPECT_EQ(watch_->fileList(), before) << "unchanged reported files keep their trackers";
  });
}

TEST_F(WatchFolder, VanishedOrBrokenFolderEndsPollsQuietly) {
  const auto folder = dir_ / "drop";
  fs::create_directory(folder);
  ktvtest::writeFile(folder / "first.wav", "1");
  // The folder holds a link to itself, and searchInSubfolders is on, so a recursive listing must
  // not loop through it.
  fs::create_directory_symlink(folder, folder / "loop");
  auto options = quick();
  options.url = URL(folder);
  options.searchInSubfolders = true;
  start(std::move(options));
  EXPECT_EQ(reports_.waitFor(1), std::vector<std::string>{"first.wav"});

  // The watched path vanishes, then becomes a regular file, so these polls find no folder to list.
  fs::rename(folder, dir_ / "elsewhere");
  pause(kPoll * 4);
  ktvtest::writeFile(folder, "a file where the folder was");
  pause(kPoll * 4);
  fs::remove(folder);
  // The original folder returns with first.wav still in it, and one new file is added.
  fs::rename(dir_ / "elsewhere", folder);
  ktvtest::writeFile(folder / "second.wav", "2");
  EXPECT_EQ(reports_.waitFor(2), (std::vector<std::string>{"first.wav", "second.wav"}));
  pause(kCheck * 2);
  // first.wav is not reported again: its tracker was kept while the folder was missing.
  EXPECT_EQ(reports_.get().size(), 2U) << "files kept through the failed polls are not reported again";
}

TEST_F(WatchFolder, ChangingActiveOrUrlRestartsPolling) {
  auto options = quick();
  options.active = false;
  // Setting active to false lets the test show that creating the watch runs no poll and reports
  // nothing.
  options.pollingInterval = 0.2;
  start(std::move(options));
  ktvtest::writeFile(dir_ / "while_off.txt", "x");
  pause(kCheck * 3);
  EXPECT_TRUE(reports_.get().empty());
  // firstLaunch stays true because no poll has run.
  onMain([&] { EXPECT_TRUE(watch_->firstLaunch()) << "no poll ran while inactive"; });

  // Setting active to true starts polling, and the file written while inactive is then reported.
  watch_->active().set(true);  // from the test thread
  EXPECT_EQ(reports_.waitFor(1), std::vector<std::string>{"while_off.txt"});

  ktvtest::TempDir other;
  ktvtest::writeFile(other / "moved.txt", "y");
  // Pointing the watch at another folder restarts polling there, and its existing file is
  // reported.
  watch_->url().set(URL(other.path()));
  EXPECT_EQ(reports_.waitFor(2), (std::vector<std::string>{"while_off.txt", "moved.txt"}));

  watch_->active().set(false);
  pause(kPoll * 2);
  ktvtest::writeFile(other / "after_stop.txt", "z");
  // The wait covers a full 0.2 s polling interval plus three check intervals, and still no report
  // arrives after the watch was turned off.
  pause(0.2 + kCheck * 3);
  EXPECT_EQ(reports_.get().size(), 2U);
}

}  // namespace
