/*
 * Tests UserDefaults, a key-value store kept in an SQLite-style file with -wal and -shm
 * companions. The checks cover value round trips, typed reads with defaults, update and addInteger
 * rules, and competing threads and processes. They also cover recovery from damaged, moved or
 * unusable files and the standard store for each identity. For the cross-process test the binary
 * re-runs itself: a static initializer sees KTV_TEST_UD_CHILD_DB, acts as a counter client and
 * exits before gtest starts. Parent and children coordinate through .ready and .go marker files,
 * and PrintCapture counts the lines the store prints on failures.
 */
#include <ktvantor/platform/Folders.hpp>
#include <ktvantor/platform/Print.hpp>
#include <ktvantor/platform/UserDefaults.hpp>

#include "support/PrintCapture.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX environment array, copied by spawnSelf so children inherit the parent's variables.
extern char** environ;

namespace fs = std::filesystem;
using ktv::PlistValue;
using ktv::UserDefaults;
using ktvtest::PrintCapture;

namespace {

// Helper process mode: when the test binary is started with KTV_TEST_UD_CHILD_DB set, it adds 1
// to the counter "intId" in that database KTV_TEST_UD_CHILD_COUNT times, writes every value it
// received to KTV_TEST_UD_CHILD_OUT and exits before any test runs.
[[maybe_unused]] const bool g_childMode = [] {
  // Runs during static initialization, before main; without this variable the binary acts as the
  // normal test runner.
  const char* db = std::getenv("KTV_TEST_UD_CHILD_DB");
  if (db == nullptr) return false;
  // COUNT and OUT are read whenever DB is set; spawnSelf passes all three together.
  const int count = std::atoi(std::getenv("KTV_TEST_UD_CHILD_COUNT"));
  const std::string outFile = std::getenv("KTV_TEST_UD_CHILD_OUT");
  UserDefaults store{fs::path(db)};
  (void)store.value("warm-up");  // opens the connection before the start signal
  // The .ready marker tells the parent that this child's connection is open.
  std::ofstream(outFile + ".ready").put('\n');
  const fs::path go = std::string(db) + ".go";
  // Waits up to 10000 × 200 µs = 2 s for the parent's .go marker, then starts regardless.
  for (int i = 0; i < 10000 && !fs::exists(go); ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  std::ofstream out(outFile);
  for (int i = 0; i < count; ++i) {
    const auto v = store.addInteger("intId", 1);
    // One line per increment: the new counter value, or "failed" when addInteger gave nothing.
    out << (v ? std::to_string(*v) : std::string("failed")) << "\n";
  }
  out.close();
  // _Exit ends the process at once, skipping destructors and gtest; the status is 1 if writing the
  // output failed.
  std::_Exit(out ? 0 : 1);
}();

// Starts this same executable with no arguments and the current environment plus extraEnv. Returns
// the child's pid, or -1 if posix_spawn fails. env must outlive the call, because envp points into
// its strings.
pid_t spawnSelf(const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = ktv::folders::executablePath().string();
  char* argv[] = {exe.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

// Retries waitpid until it succeeds, then returns the exit code, or -1 if the child did not exit
// normally, for example when killed by a signal.
int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Builds a Date from nanoseconds since the epoch; duration_cast truncates toward zero if Date's
// tick is coarser.
ktv::Date dateFromNanos(std::int64_t ns) {
  return ktv::Date(std::chrono::duration_cast<ktv::Date::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

TEST(UserDefaults, EveryKindOfValueRoundTripsThroughTheFile) {
  ktvtest::TempDir dir;
  const fs::path file = dir / "store.sqlite";
  // The explicit length 14 keeps the embedded NUL and what follows it; built from the literal
  // alone, the string would stop at the NUL.
  const std::string invalidUtf8("\xff\xfe bytes \x00 nul", 14);
  const struct {
    const char* name;
    PlistValue value;
  } cases[] = {
      {"text", PlistValue("Grüße, 世界")},
      {"empty text", PlistValue("")},
      {"text with invalid UTF-8 and NUL", PlistValue(invalidUtf8)},
      {"integer", PlistValue(-42)},
      {"smallest integer", PlistValue(std::numeric_limits<std::int64_t>::min())},
      {"largest integer", PlistValue(std::numeric_limits<std::int64_t>::max())},
      {"largest unsigned", PlistValue(std::numeric_limits<std::uint64_t>::max())},
      {"double", PlistValue(3.141592653589793)},
      {"negative zero", PlistValue(-0.0)},
      {"infinity", PlistValue(std::numeric_limits<double>::infinity())},
      {"tiny double", PlistValue(std::numeric_limits<double>::denorm_min())},
      {"true", PlistValue(true)},
      {"false", PlistValue(false)},
      {"date with nanoseconds", PlistValue(dateFromNanos(1'765'000'000'123'456'789))},
      {"date before 1970", PlistValue(dateFromNanos(-86'400'000'000'001))},
      {"url", PlistValue(ktv::Url{"https://example.invalid/a?b=c"})},
      {"bytes", PlistValue(ktv::Data{0, 1, 2, 255, 0})},
      {"no bytes", PlistValue(ktv::Data{})},
      {"empty list", PlistValue(PlistValue::Array{})},
      {"empty map", PlistValue(PlistValue::Dictionary{})},
      {"nested",
       PlistValue(PlistValue::Dictionary{
           {"list", PlistValue::Array{1, "two", 3.5, false, ktv::Data{9}, PlistValue::Array{}}},
           {invalidUtf8, PlistValue::Dictionary{{"date", dateFromNanos(7)}, {"url", ktv::Url{"file:///x"}}}},
           {"nan inside", std::nan("")},
           {"big", std::numeric_limits<std::uint64_t>::max()},
       })},
  };
  {
    // The writer is closed at the end of this block, so the reader below must get every value back
    // from the file.
    UserDefaults writer(file);
    for (const auto& c : cases) ASSERT_TRUE(writer.set(c.name, c.value)) << c.name;
  }
  UserDefaults reader(file);  // a fresh connection reads from the file
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = reader.value(c.name);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind(), c.value.kind());
    // NaN never equals itself, so the nested map's NaN is checked with isnan and removed from both
    // sides before the rest is compared.
    if (std::string(c.name) == "nested") {
      const auto& d = *got->asDictionary();
      EXPECT_TRUE(std::isnan(*d.at("nan inside").asDouble()));
      auto withoutNan = *got->asDictionary();
      auto expected = *c.value.asDictionary();
      withoutNan.erase("nan inside");
      expected.erase("nan inside");
      EXPECT_EQ(PlistValue(withoutNan), PlistValue(expected)) << got->description();
    } else {
      EXPECT_EQ(*got, c.value) << got->description();
    }
  }
  // -0.0 compares equal to 0.0, so the sign bit is checked separately.
  EXPECT_TRUE(std::signbit(*reader.value("negative zero")->asDouble()));
  ASSERT_TRUE(reader.set("nan", std::nan("")));
  EXPECT_TRUE(std::isnan(*reader.value("nan")->asDouble()));
  // The 21 case keys plus "nan" give 22 entries.
  EXPECT_EQ(reader.dictionaryRepresentation().size(), std::size(cases) + 1);
}

TEST(UserDefaults, KeysAreDataNotSqlAndRemovalIsIdempotent) {
  ktvtest::TempDir dir;
  UserDefaults store(dir / "store.sqlite");
  // The key reads like SQL; it must be stored as plain data, leaving the table and the other key
  // intact.
  const std::string hostile = "x'); DROP TABLE defaults; --";
  ASSERT_TRUE(store.set(hostile, 1));
  ASSERT_TRUE(store.set("other", "kept"));
  EXPECT_EQ(store.integer(hostile), 1);
  EXPECT_EQ(store.string("other"), "kept");
  ASSERT_TRUE(store.set(hostile, "now text"));  // a key may change kind
  // Once the value is text, integer() falls back to its default of 7.
  EXPECT_EQ(store.integer(hostile, 7), 7);
  EXPECT_EQ(store.string(hostile), "now text");

  EXPECT_TRUE(store.remove(hostile));
  EXPECT_FALSE(store.value(hostile));
  // Removing a key that was never stored still reports success.
  EXPECT_TRUE(store.remove("never stored"));
  EXPECT_EQ(store.dictionaryRepresentation(), (PlistValue::Dictionary{{"other", "kept"}}));
}

TEST(UserDefaults, TypedReadsGiveTheDefaultForOtherKinds) {
  ktvtest::TempDir dir;
  UserDefaults store(dir / "store.sqlite");
  ASSERT_TRUE(store.set("two", 2));
  ASSERT_TRUE(store.set("one", 1));
  ASSERT_TRUE(store.set("text", "1"));
  // An integer reads as a boolean: 1 is true and 2 is false rather than the default, while text
  // gives the default.
  EXPECT_FALSE(store.boolean("two", true));
  EXPECT_TRUE(store.boolean("one"));
  EXPECT_TRUE(store.boolean("absent", true));
  EXPECT_TRUE(store.boolean("text", true));
  EXPECT_EQ(store.integer("text", 5), 5);
  // An integer widens to a real, but reading it as a string gives the default.
  EXPECT_EQ(store.real("two"), 2.0);
  EXPECT_EQ(store.string("two", "d"), "d");
}

TEST(UserDefaults, UpdateIsAReadModifyWriteThatRollsBackOnException) {
  ktvtest::TempDir dir;
  UserDefaults store(dir / "store.sqlite");
  ASSERT_TRUE(store.set("list", PlistValue::Array{1}));
  bool ok = false;
  // update passes the current value (nullopt when absent) and stores what the function returns as
  // one read-modify-write; ok reports whether the write happened.
  const auto next = store.update(
      "list",
      [](const std::optional<PlistValue>& current) -> std::optional<PlistValue> {
        // current is present here because the list was set above.
        auto a = *current->asArray();
        a.emplace_back(2);
        return PlistValue(a);
      },
      &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(next, PlistValue(PlistValue::Array{1, 2}));
  EXPECT_EQ(store.value("list"), PlistValue(PlistValue::Array{1, 2}));

  EXPECT_THROW(store.update("list",
                            [&](const std::optional<PlistValue>&) -> std::optional<PlistValue> {
                              throw std::runtime_error("changed my mind");
                            }),
               std::runtime_error);
  // The thrown exception propagates, and the stored list is unchanged.
  EXPECT_EQ(store.value("list"), PlistValue(PlistValue::Array{1, 2}));
  // The store is usable after the rollback.
  EXPECT_EQ(store.addInteger("n", 3), 3);

  // Using the store from inside its own update function would deadlock: it is refused.
  EXPECT_THROW(store.update("list",
                            [&](const std::optional<PlistValue>& current) -> std::optional<PlistValue> {
                              (void)store.value("other");
                              return current;
                            }),
               std::logic_error);
  EXPECT_EQ(store.value("list"), PlistValue(PlistValue::Array{1, 2}));

  // Returning nullopt removes the key; update then returns nothing, while ok is still true.
  EXPECT_FALSE(store.update(
      "list", [](const auto&) { return std::optional<PlistValue>(); }, &ok));
  EXPECT_TRUE(ok);
  EXPECT_FALSE(store.value("list"));
}

TEST(UserDefaults, AddIntegerRefusesNonIntegersAndOverflow) {
  ktvtest::TempDir dir;
  UserDefaults store(dir / "store.sqlite");
  PrintCapture printed;
  // An absent key counts from 0, so adding 1001 gives 1001, and adding -1 afterwards gives 1000.
  EXPECT_EQ(store.addInteger("KTIdManager", 1001), 1001);
  EXPECT_EQ(store.addInteger("KTIdManager", -1), 1000);
  ASSERT_TRUE(store.set("text", "12"));
  // The text "12" is not an integer, so the add is refused and the value is left as it was.
  EXPECT_FALSE(store.addInteger("text", 1));
  EXPECT_EQ(store.string("text"), "12");
  ASSERT_TRUE(store.set("max", std::numeric_limits<std::int64_t>::max()));
  // max + 1 would overflow int64, so the add is refused and the value kept.
  EXPECT_FALSE(store.addInteger("max", 1));
  EXPECT_EQ(store.integer("max"), std::numeric_limits<std::int64_t>::max());
  // Each of the two refusals prints one line.
  EXPECT_EQ(printed.lines().size(), 2u);
}

TEST(UserDefaults, ConcurrentWritersLoseNothingAndCountersNeverRepeat) {
  ktvtest::TempDir dir;
  const fs::path file = dir / "store.sqlite";
  constexpr int kThreads = 6;
  constexpr int kPerThread = 40;
  std::vector<std::vector<std::int64_t>> got(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads share one object, the others have a connection each.
      auto store = t % 2 == 0 ? UserDefaults::open(file) : std::make_shared<UserDefaults>(file);
      (void)store->value("warm-up");
      // Spin barrier: no thread writes until all six have opened their store.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(store->set("t" + std::to_string(t) + "." + std::to_string(i), i));
        // A refused increment is not recorded, so any failure shows up as a short count below.
        if (auto v = store->addInteger("counter", 1)) got[t].push_back(*v);
      }
    });
  }
  for (auto& th : threads) th.join();
  UserDefaults reader(file);
  std::set<std::int64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // 6 × 40 = 240 distinct counter values means no value was lost or handed out twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(reader.integer("counter"), kThreads * kPerThread);
  // The 240 per-thread keys plus "counter" give 241 entries.
  EXPECT_EQ(reader.dictionaryRepresentation().size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
}

TEST(UserDefaults, CounterSharedWithOtherProcessesNeverRepeats) {
  ktvtest::TempDir dir;
  const fs::path file = dir / "store.sqlite";
  constexpr int kPerProcess = 150;
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    // Two children each run the child mode above, each with its own output file.
    const pid_t pid = spawnSelf({"KTV_TEST_UD_CHILD_DB=" + file.string(),
                                 "KTV_TEST_UD_CHILD_COUNT=" + std::to_string(kPerProcess),
                                 "KTV_TEST_UD_CHILD_OUT=" + (dir / ("child" + std::to_string(c))).string()});
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  UserDefaults store(file);
  (void)store.value("warm-up");
  // Start together, so that the three processes really compete for the counter.
  for (int c = 0; c < 2; ++c) {
    const fs::path ready = dir / ("child" + std::to_string(c) + ".ready");
    // Waits up to 5000 × 1 ms for each child's .ready marker.
    for (int i = 0; i < 5000 && !fs::exists(ready); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The .go marker releases the children, which are polling for it.
  ktvtest::writeFile(file.string() + ".go", "");
  std::vector<std::int64_t> values;
  for (int i = 0; i < kPerProcess; ++i) {
    if (auto v = store.addInteger("intId", 1)) values.push_back(*v);
  }
  // Each child must exit 0, meaning all its output lines were written.
  for (pid_t pid : children) EXPECT_EQ(waitExit(pid), 0);
  for (int c = 0; c < 2; ++c) {
    std::istringstream in(ktvtest::readFile(dir / ("child" + std::to_string(c))));
    std::string line;
    while (std::getline(in, line)) {
      ASSERT_NE(line, "failed");
      values.push_back(std::stoll(line));
    }
  }
  ASSERT_EQ(values.size(), static_cast<std::size_t>(3 * kPerProcess));
  std::sort(values.begin(), values.end());
  EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end()) << "a value was handed out twice";
  // 450 distinct values between 1 and 450 can only be exactly 1 to 450, so with the adjacent_find
  // check this shows no gaps and no repeats.
  EXPECT_EQ(values.front(), 1);
  EXPECT_EQ(values.back(), 3 * kPerProcess);
  EXPECT_EQ(store.integer("intId"), 3 * kPerProcess);
}

TEST(UserDefaults, DamagedFileGivesDefaultsOneLineAndAFreshStore) {
  const struct {
    const char* name;
    void (*damage)(const fs::path&);
  } cases[] = {
      {"not a database", [](const fs::path& f) { ktvtest::writeFile(f, std::string(8192, 'x')); }},
      {"damaged pages",
       [](const fs::path& f) {
         {
           // Forty values of 1000 bytes make a file larger than 16384 bytes, leaving room past the
           // first 4096 bytes to damage.
           UserDefaults s(f);
           for (int i = 0; i < 40; ++i) ASSERT_TRUE(s.set("key" + std::to_string(i), std::string(1000, 'v')));
         }
         std::string bytes = ktvtest::readFile(f);
         ASSERT_GT(bytes.size(), 16384u);
         // Keeps the first 4096 bytes and overwrites the rest with a repeating pattern.
         for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
         ktvtest::writeFile(f, bytes);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ktvtest::TempDir dir;
    const fs::path file = dir / "store.sqlite";
    c.damage(file);
    PrintCapture printed;
    // Opening the damaged file must not fail outright: reads give defaults and writes go to a
    // fresh store.
    UserDefaults store(file);
    EXPECT_EQ(store.integer("key1", -1), -1);
    EXPECT_EQ(store.string("key2", "default"), "default");
    EXPECT_TRUE(store.set("fresh", 5));
    EXPECT_EQ(store.integer("fresh"), 5);
    const auto lines = printed.lines();
    // Exactly one printed line, mentioning "damaged", however many operations ran.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("damaged"), std::string::npos) << lines[0];
    int asides = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      // Counts files whose names begin with the damaged-copy prefix, whatever suffix follows.
      asides += e.path().filename().string().find("store.sqlite.damaged-") == 0 ? 1 : 0;
    }
    EXPECT_EQ(asides, 1) << "the damaged file is kept for inspection";
  }
}

TEST(UserDefaults, AFileSetAsideOrRemovedElsewhereIsFollowedAtTheNextAccess) {
  const struct {
    const char* name;
    void (*change)(const fs::path&);
  } cases[] = {
      {"set aside",
       [](const fs::path& f) {
         // Moves the file and its -wal and -shm companions together.
         for (const char* suffix : {"", "-wal", "-shm"})
           fs::rename(f.string() + suffix, f.string() + ".aside" + suffix);
       }},
      {"removed",
       [](const fs::path& f) {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(f.string() + suffix);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ktvtest::TempDir dir;
    const fs::path file = dir / "store.sqlite";
    UserDefaults store(file);
    ASSERT_TRUE(store.set("old", 1));
    // Settled: the file's times are no longer recent when the store looks at it again.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    ASSERT_EQ(store.integer("old"), 1);
    c.change(file);
    // The open connection must notice that the path now names a different file or none, instead of
    // reading the old one.
    EXPECT_FALSE(store.value("old")) << "read from the file the path no longer names";
    ASSERT_TRUE(store.set("new", 2));
    // A new store opened at the path sees the value, so the write went to the file the path now
    // names.
    EXPECT_EQ(UserDefaults(file).integer("new"), 2);
  }
}

TEST(UserDefaults, UnusableLocationGivesDefaultsAndPrintsOnce) {
  ktvtest::TempDir dir;
  // A regular file stands where the store's folder would be created, so the store cannot be made.
  ktvtest::writeFile(dir / "blocker", "a file where the folder should be");
  PrintCapture printed;
  UserDefaults store(dir / "blocker" / "store.sqlite");
  EXPECT_EQ(store.integer("a", 9), 9);
  EXPECT_FALSE(store.set("a", 1));
  EXPECT_FALSE(store.addInteger("a", 1));
  EXPECT_TRUE(store.dictionaryRepresentation().empty());
  // Four failing operations print one line in total.
  EXPECT_EQ(printed.lines().size(), 1u);
}

TEST(UserDefaults, StandardStoreFollowsIdentityAndPreferencesFolder) {
  ktvtest::TempDir dir;
  const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = oldConfig ? oldConfig : "";
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ktv::folders::setApplicationIdentity("works.tarvo.test");
  // The standard file is <preferences>/ktvantor/<identity>.defaults.sqlite.
  EXPECT_EQ(UserDefaults::standardFile(), dir / "config/ktvantor/works.tarvo.test.defaults.sqlite");
  auto store = UserDefaults::standard();
  // standard() returns the same shared object while the identity stays the same.
  EXPECT_EQ(store, UserDefaults::standard());
  ASSERT_TRUE(store->set("KTCustomLogVC.debugmode", 1));
  EXPECT_TRUE(fs::exists(UserDefaults::standardFile()));
  for (const char* suffix : {"", "-wal"}) {
    // The file and its -wal companion are both read-write for the owner only.
    EXPECT_EQ(fs::status(UserDefaults::standardFile().string() + suffix).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << suffix;
  }
  ktv::folders::setApplicationIdentity("works.tarvo.other");
  // A new identity gives a different store with its own file, which lacks the key written above.
  EXPECT_NE(UserDefaults::standard(), store);
  EXPECT_FALSE(UserDefaults::standard()->value("KTCustomLogVC.debugmode"));
  ktv::folders::setApplicationIdentity(std::nullopt);
  ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

TEST(UserDefaults, FileUrlsRoundTrip) {
  const fs::path p = "/home/u/My Clips/100% #1?.mov";
  const ktv::Url url = ktv::Url::fromFile(p);
  // Space, '%', '#' and '?' are percent-encoded, so the whole path survives as one URL path.
  EXPECT_EQ(url.text, "file:///home/u/My%20Clips/100%25%20%231%3F.mov");
  EXPECT_EQ(url.filePath(), p);
  // A localhost host is accepted, and %2F decodes to a slash in the path.
  EXPECT_EQ((ktv::Url{"file://localhost/a%2Fb"}.filePath()), fs::path("/a/b"));
  // A non-file scheme, a cut-off escape and a foreign host each give no path.
  EXPECT_FALSE((ktv::Url{"https://host/x"}.filePath()));
  EXPECT_FALSE((ktv::Url{"file:///bad%2"}.filePath()));
  EXPECT_FALSE((ktv::Url{"file://otherhost/x"}.filePath()));
}
