/*
 * Tests KTLog, which appends time-stamped lines to one file per day below the documents folder
 * under KTLog/<name>, with the month and hour format taken from the user's locale. Also covers the
 * ktv tool's log command, which writes through KTLog, and KTDebug's switch for debug blocks.
 * Helpers set LC_ALL for a scope, build local dates, work out today's English file name
 * independently and wipe a log's folder so each test starts empty. The tests read
 * XDG_DOCUMENTS_DIR, so the test environment must set it.
 */
#include <ktvantor/core/KTDebug.hpp>
#include <ktvantor/core/KTLog.hpp>

#include "support/RunTool.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using ktv::KTLog;

namespace {

// Sets LC_ALL for the scope of a test and restores the previous value.
class LocaleScope {
 public:
  // Keeps any previous LC_ALL so the destructor can put it back, or unset it if there was none.
  explicit LocaleScope(const char* locale) {
    if (const char* old = std::getenv("LC_ALL")) old_ = old;
    ::setenv("LC_ALL", locale, 1);
  }
  ~LocaleScope() {
    if (old_) {
      ::setenv("LC_ALL", old_->c_str(), 1);
    } else {
      ::unsetenv("LC_ALL");
    }
  }
  // Copying is deleted, so only one object ever restores the variable.
  LocaleScope(const LocaleScope&) = delete;
  LocaleScope& operator=(const LocaleScope&) = delete;

 private:
  std::optional<std::string> old_;
};

// tm_isdst = -1 lets mktime decide whether summer time applies, so 2026-05-21 09:30 stays 09:30
// local time either way.
ktv::Date localDate(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Today's file name in English, worked out without the date formatter.
std::string englishFileNameForToday() {
  static const std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char text[32];
  // For 4 December 2026 this gives "KTLog_04Dec26.log": two-digit day, English month abbreviation,
  // two-digit year.
  std::snprintf(text, sizeof text, "KTLog_%02d%s%02d.log", tm.tm_mday, months[tm.tm_mon], tm.tm_year % 100);
  return text;
}

// A log whose folder starts empty, also when a test runs several times in one process.
KTLog freshLog(const std::string& name) {
  KTLog log(name);
  std::error_code ec;
  // Errors are ignored, because a folder that does not exist yet is already empty.
  fs::remove_all(log.logFolderUrl(), ec);
  return log;
}

std::vector<std::string> readLines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An hour from 0 to 23 without a leading zero, then two-digit minutes and ": ".
const std::regex kTimePrefix(R"(^([0-9]|1[0-9]|2[0-3]):[0-5][0-9]: )");

TEST(KTLogFormat, FileNameAndLineFollowTheUsersLocale) {
  struct Case {
    const char* locale;
    ktv::Date date;
    const char* fileName;
    const char* line;
  };
  // The month abbreviation follows the locale ("Mai" under de_DE), and in every locale the hour
  // has no leading zero, as in "0:05".
  const Case cases[] = {
      {"en_US.UTF-8", localDate(2026, 12, 4, 0, 5), "KTLog_04Dec26.log", "0:05: hello\n"},
      {"C", localDate(2027, 3, 9, 13, 7), "KTLog_09Mar27.log", "13:07: hello\n"},
      {"de_DE.UTF-8", localDate(2026, 5, 21, 9, 30), "KTLog_21Mai26.log", "9:30: hello\n"},
  };
  for (const auto& c : cases) {
    LocaleScope locale(c.locale);
    EXPECT_EQ(KTLog::fileNameFor(c.date), c.fileName) << c.locale;
    EXPECT_EQ(KTLog::lineFor(c.date, "hello"), c.line) << c.locale;
  }
}

TEST(KTLog, WritesTodaysFileBelowDocumentsKTLog) {
  LocaleScope locale("en_US.UTF-8");
  const KTLog log = freshLog("FormatTest");
  // The expected folder is XDG_DOCUMENTS_DIR/KTLog/<log name>.
  const fs::path folder = fs::path(std::getenv("XDG_DOCUMENTS_DIR")) / "KTLog" / "FormatTest";
  EXPECT_EQ(log.logFolderUrl(), folder);
  EXPECT_TRUE(fs::is_directory(folder.parent_path()));

  log.log("first line");
  // A UTF-8 line (u with umlaut) must be written byte for byte.
  log.log("zweite Zeile \xC3\xBC");
  const fs::path file = folder / englishFileNameForToday();
  EXPECT_EQ(log.logFileUrl(), file);
  const auto lines = readLines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_search(lines[0], kTimePrefix)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": first line"));
  EXPECT_TRUE(lines[1].ends_with(": zweite Zeile \xC3\xBC"));
  // Every line, the last one included, ends with a newline.
  EXPECT_EQ(ktvtest::readFile(file).back(), '\n');
}

TEST(KTLog, AppendsToWhatTheDaysFileAlreadyHolds) {
  const KTLog log = freshLog("ExistingFile");
  const fs::path file = log.logFileUrl();

  // An existing empty file is appended to, not treated as an error.
  ktvtest::writeFile(file, "");
  log.log("one");
  auto lines = readLines(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(": one"));

  // Lines already in the day's file are kept and the new line goes after them.
  ktvtest::writeFile(file, "9:00: earlier\n");
  log.log("two");
  lines = readLines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "9:00: earlier");
  EXPECT_TRUE(lines[1].ends_with(": two"));
}

TEST(KTLog, ConcurrentCallersLoseAndTearNoLine) {
  constexpr int kThreads = 8;
  constexpr int kLines = 250;
  const std::string payload(6000, 'x');  // longer than a pipe buffer and a page
  const KTLog first = freshLog("Concurrent");
  // A second object on the same file checks that lines stay whole across objects, not only within
  // one.
  const KTLog second("Concurrent");  // a second object on the same file
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const KTLog& log = t % 2 == 0 ? first : second;
      for (int i = 0; i < kLines; ++i)
        log.log("T" + std::to_string(t) + "-" + std::to_string(i) + "-" + payload);
    });
  }
  for (auto& thread : threads) thread.join();

  const auto lines = readLines(first.logFileUrl());
  // 8 threads × 250 lines = 2000 lines. A torn or interleaved write would add, drop or merge
  // lines.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  const std::regex shape(R"(^([0-9]|1[0-9]|2[0-3]):[0-5][0-9]: T([0-9]+)-([0-9]+)-(x*)$)");
  std::set<std::pair<int, int>> seen;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    // The full payload length shows that no line was cut short.
    EXPECT_EQ(m[4].length(), static_cast<long>(payload.size()));
    seen.emplace(std::stoi(m[2]), std::stoi(m[3]));
  }
  // 2000 distinct (thread, index) pairs means no line was duplicated or lost.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(KTLog, RefusesNamesThatAreNotOneFolderName) {
  for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                  std::string("../escape"), std::string("a\0b", 3)}) {
    EXPECT_THROW(KTLog{name}, std::invalid_argument) << name;
  }
  EXPECT_NO_THROW(KTLog{"Name with spaces.and.dots"});
}

TEST(KTLog, SharedLogIsKTCustomLog) {
  EXPECT_EQ(KTLog::shared().name(), "KTCustomLog");
  EXPECT_EQ(&KTLog::shared(), &KTLog::shared());
}

TEST(KtvLogTool, AppendsALineAndPrintsTheFilesPath) {
  // Skipped rather than failed when the tool binary is not built.
  if (ktvtest::toolPath().empty()) GTEST_SKIP() << "the ktv tool is not built";
  (void)freshLog("ToolLog");
  // The words after the name are joined with single spaces into one line, and the tool prints the
  // file's path.
  const auto result = ktvtest::runTool({"log", "--name", "ToolLog", "hello", "tool", "world"});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  std::string path = result.output;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  EXPECT_EQ(path, KTLog("ToolLog").logFileUrl().string());
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(lines[0], kTimePrefix)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": hello tool world")) << lines[0];

  // Without --name the tool writes to the shared KTCustomLog log.
  const auto shared = ktvtest::runTool({"log", "traced"});
  ASSERT_EQ(shared.exitCode, 0) << shared.output;
  EXPECT_NE(shared.output.find("/KTLog/KTCustomLog/KTLog_"), std::string::npos) << shared.output;

  const auto bad = ktvtest::runTool({"log", "--name", "../outside", "x"});
  // A rejected name makes the tool exit with code 2.
  EXPECT_EQ(bad.exitCode, 2) << bad.output;
}

TEST(KTDebug, PerformRunsBlocksOnlyWhenEnabled) {
  ktv::KTDebug::setEnable(false);
  bool ran = false;
  ktv::KTDebug::perform([&] { ran = true; });
  std::atomic<bool> ranAsync{false};
  ktv::KTDebug::asyncPerform([&] { ranAsync = true; });
  // 100 ms gives a wrongly started async block time to run before the checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(ranAsync);

  ktv::KTDebug::setEnable(true);
  std::thread::id ranOn;
  // When enabled, perform runs its block synchronously on the caller's thread.
  ktv::KTDebug::perform([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  ktv::DispatchSemaphore done(0);
  std::atomic<bool> sameThread{true};
  const auto caller = std::this_thread::get_id();
  // asyncPerform runs its block on another thread; the semaphore waits up to 5 seconds for it.
  ktv::KTDebug::asyncPerform([&] {
    sameThread = std::this_thread::get_id() == caller;
    done.signal();
  });
  EXPECT_TRUE(done.wait(5.0));
  EXPECT_FALSE(sameThread);
  // The switch is global, so it is turned off again to leave it as the test found it.
  ktv::KTDebug::setEnable(false);
}

}  // namespace
