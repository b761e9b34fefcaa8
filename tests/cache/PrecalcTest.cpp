/*
 * Exercises a family of in-memory and on-disk caches, each of which looks a key up, runs a closure
 * on a miss and may store the result. Tests use counting closures to tell hits from
 * recomputations, and check eviction by size bound, whole-second or millisecond expiry, and thread
 * behaviour. They also check the files written under the platform caches and application support
 * folders, which several tests reopen through a second instance to prove values survive. Small
 * helpers make ready futures, poll a condition, capture printed lines and list files, and waits
 * use sleep_until against one start time so timing checks do not drift.
 */
#include <ktvantor/cache/KTCodableCachedPrecalc.hpp>
#include <ktvantor/cache/KTPrecalc.hpp>
#include <ktvantor/cache/KTPrecalcString.hpp>
#include <ktvantor/cache/KTPrecalcTimeout.hpp>
#include <ktvantor/cache/KTPressurePrecalc.hpp>
#include <ktvantor/cache/KTTPrecalc.hpp>
#include <ktvantor/cache/KTUniversalPrecalc.hpp>
#include <ktvantor/cache/KTValuePrecalc.hpp>
#include <ktvantor/platform/Folders.hpp>
#include <ktvantor/platform/Print.hpp>

#include "support/PrintCapture.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Wraps an already known value in a future whose get() returns at once, so closures that must
// return futures can be fed without starting a thread.
template <class T>
std::future<T> ready(T value) {
  std::promise<T> promise;
  promise.set_value(std::move(value));
  return promise.get_future();
}

// Polls until `condition` holds or about two seconds have passed.
bool eventually(const std::function<bool()>& condition) {
  // 200 polls of 10 ms each; the extra check after the loop still counts a condition that became
  // true during the last sleep.
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Collects the lines printed through ktv::print while it lives.
class Printed {
 public:
  // Matches whole lines only, so a line that merely contains the text does not count.
  bool contains(const std::string& line) {
    const auto lines = capture_.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // rfind with position 0 only tests for the prefix at the very start; the first such line in
  // capture order is returned.
  std::optional<std::string> firstStartingWith(const std::string& prefix) {
    for (const auto& line : capture_.lines()) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }

 private:
  ktvtest::PrintCapture capture_;
};

// The error_code form keeps a missing folder from throwing, so the result is then an empty vector.
std::vector<fs::path> filesBelow(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) out.push_back(it->path());
  }
  // Sorting makes the comparison with an expected vector independent of directory iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Rules shared by the family ----

TEST(PrecalcFamily, NoKeyRunsTheClosureEveryTimeAndStoresNothing) {
  // One counter is shared by every closure and reset per member below, so each member must show
  // exactly two calls.
  int calls = 0;
  auto count = [&]() -> std::optional<int> { return ++calls; };
  auto countAny = [&]() -> std::optional<std::any> { return std::any(++calls); };

  ktv::KTUniversalPrecalc<std::string, int> universal(10);
  ktv::KTCodableCachedPrecalc<std::string, int> codable(10, std::nullopt, "nokey-codable");
  ktv::KTTPrecalc<int> tprecalc(10, std::nullopt);
  ktv::KTTSPrecalc<int> tsprecalc(10, std::nullopt);
  ktv::KTPrecalc precalc(10, "nokey");
  ktv::KTFastPrecalc fast;
  ktv::KTPrecalcString strings("nokey", false);
  ktv::KTPrecalcTimeout timeout(std::nullopt, 10);
  // Each entry runs one member once with no key; a member that stored the first result would show
  // only one call.
  const std::vector<std::function<void()>> twice = {
      [&] { (void)universal.getValueOrCalc(std::nullopt, count); },
      [&] { (void)codable.getValueOrCalc(std::nullopt, count); },
      [&] { (void)tprecalc.getValueOrCalc(std::nullopt, true, count); },
      [&] { (void)tsprecalc.getValueOrCalc(std::nullopt, count); },
      [&] { (void)precalc.getValueOrCalc(std::nullopt, false, countAny); },
      [&] { (void)fast.getValueOrCalc(std::nullopt, countAny); },
      [&] { (void)strings.getValueOrCalc(std::nullopt, [&] { return std::to_string(++calls); }); },
      [&] { (void)timeout.getValueOrCalc(std::nullopt, countAny); },
  };
  // The index is streamed into the failure message to name which member broke the rule.
  for (std::size_t i = 0; i < twice.size(); ++i) {
    calls = 0;
    twice[i]();
    twice[i]();
    EXPECT_EQ(calls, 2) << "member " << i;
  }
  // Afterwards no member holds a unit, and the codable member never even created its folder.
  EXPECT_EQ(universal.count(), 0u);
  EXPECT_TRUE(tsprecalc.allUnits().empty());
  EXPECT_EQ(precalc.count(), 0u);
  EXPECT_TRUE(strings.units().empty());
  EXPECT_FALSE(fs::exists(codable.folderUrl()));
}

// ---- KTUniversalPrecalc ----

TEST(KTUniversalPrecalc, EvictsTheEarliestCreatedBeyondCacheSize) {
  // Bound 2: adding a, b, c pushes a out because it was created first.
  ktv::KTUniversalPrecalc<std::string, int> precalc(2);
  precalc.addValue("a", 1);
  precalc.addValue("b", 2);
  precalc.addValue("c", 3);
  EXPECT_EQ(precalc.count(), 2u);
  EXPECT_FALSE(precalc.getUnit("a"));
  EXPECT_EQ(precalc.getUnit("b"), 2);
  EXPECT_EQ(precalc.getUnit("c"), 3);
  precalc.addValue("b", 20);  // re-adding renews b's creation date: c is now the oldest
  precalc.addValue("d", 4);
  EXPECT_FALSE(precalc.getUnit("c"));
  EXPECT_EQ(precalc.getUnit("b"), 20);

  // After the steps above only b and d remain, so eight more keys give exactly ten units.
  precalc.setCacheSize(10);
  for (int i = 0; i < 8; ++i) precalc.addValue("k" + std::to_string(i), i);
  EXPECT_EQ(precalc.count(), 10u);
  precalc.setCacheSize(3);  // a lowered bound holds again after the next add
  // Adding "last" trims the ten units down to the lowered bound of three, keeping the newest.
  precalc.addValue("last", 99);
  EXPECT_EQ(precalc.count(), 3u);
  EXPECT_EQ(precalc.getUnit("last"), 99);
}

TEST(KTUniversalPrecalc, EmptyResultRemovesTheEarlierValue) {
  ktv::KTUniversalPrecalc<std::string, int> precalc(10);
  // The first call stores 5; the second is a hit, so its closure returning 6 is never used.
  EXPECT_EQ(precalc.getValueOrCalc("k", [] { return std::optional<int>(5); }), 5);
  EXPECT_EQ(precalc.getValueOrCalc("k", [] { return std::optional<int>(6); }), 5);
  // Adding an empty value deletes the key rather than storing an empty unit.
  precalc.addValue("k", std::nullopt);
  EXPECT_FALSE(precalc.getUnit("k"));
  precalc.addValue("k", 7);
  precalc.remove("k");
  EXPECT_FALSE(precalc.getUnit("k"));
  precalc.addValue("k", 8);
  precalc.clear();
  EXPECT_EQ(precalc.count(), 0u);
}

TEST(KTUniversalPrecalc, DeferredAddBecomesVisibleAfterTheFlush) {
  ktv::KTUniversalPrecalc<std::string, int> precalc(10);
  // The deferred add returns before storing, so the read is polled instead of checked once.
  precalc.addValue("later", 1, /*deferred=*/true);
  EXPECT_TRUE(eventually([&] { return precalc.getUnit("later") == 1; }));
}

TEST(KTUniversalPrecalc, AsyncTwinComputesOnceAndNeverBlocksTheCaller) {
  ktv::KTUniversalPrecalc<int, std::string> precalc(10);
  std::promise<std::optional<std::string>> gate;
  std::shared_future<std::optional<std::string>> gated = gate.get_future().share();
  // The closure's future blocks on the gate, so the result stays unknown until set_value below.
  auto pending = precalc.asyncGetValueOrCalc(
      1, [&] { return std::async(std::launch::async, [gated] { return gated.get(); }); });
  // A timeout after 50 ms shows asyncGetValueOrCalc returned a pending future instead of waiting
  // on the closure.
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);  // still computing, caller not held
  gate.set_value("one");
  EXPECT_EQ(pending.get(), "one");
  // A hit returns the stored "one" even though this closure would give "other".
  auto hit = precalc.asyncGetValueOrCalc(1, [] { return ready<std::optional<std::string>>("other"); });
  EXPECT_EQ(hit.get(), "one");
  // Without a key the closure's value is passed through but not stored, so count stays at 1.
  auto unkeyed =
      precalc.asyncGetValueOrCalc(std::nullopt, [] { return ready<std::optional<std::string>>("x"); });
  EXPECT_EQ(unkeyed.get(), "x");
  EXPECT_EQ(precalc.count(), 1u);

  // A single-slot cache: calc stores on first use, and getAsync afterwards returns that stored 3,
  // not the closure's 4.
  ktv::KTCachedItem<int> item;
  EXPECT_FALSE(item.get());
  EXPECT_EQ(item.calc([] { return std::optional<int>(3); }), 3);
  EXPECT_EQ(item.getAsync([] { return ready<std::optional<int>>(4); }).get(), 3);
  item.set(9);
  EXPECT_EQ(item.get(), 9);
  item.clear();
  EXPECT_FALSE(item.get());
}

TEST(KTUniversalPrecalc, ConcurrentRequestsGiveRightValuesAndKeepTheBound) {
  ktv::KTUniversalPrecalc<int, int> precalc(32);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Eight threads make 400 lookups each over keys 0 to 99 with a bound of 32, so eviction and
  // recomputation interleave; for t=1, i=10 the key is (130+7)%100 = 37.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        const int key = (i * 13 + t * 7) % 100;
        // A wrong count is kept in an atomic because several threads may increment it at once.
        if (precalc.getValueOrCalc(key, [&] { return std::optional<int>(key * key); }) != key * key) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(precalc.count(), 32u);
}

// The whole-second time-to-live rule on every member that has one: a unit stays valid while the
// truncated elapsed seconds are not above the time to live.
TEST(PrecalcFamily, TimeToLiveCountsWholeSeconds) {
  // Each pair differs only in time to live, 0 or 1 second, so the two rows below show the
  // truncation rule directly.
  ktv::KTUniversalPrecalc<std::string, int> u0(10, 0), u1(10, 1);
  ktv::KTTPrecalc<int> t0(10, 0), t1(10, 1);
  ktv::KTTSPrecalc<int> s0(10, 0), s1(10, 1);
  ktv::KTCodableCachedPrecalc<std::string, int> c1(10, 1, "ttl-codable");
  const auto start = Clock::now();
  u0.addValue("k", 1);
  u1.addValue("k", 1);
  t0.addValue(1, 1);
  t1.addValue(1, 1);
  s0.addValue("k", 1);
  s1.addValue("k", 1);
  c1.addValue("k", 1);
  EXPECT_EQ(c1.getUnit("k"), 1);  // read back: written to disk with the unit's creation date
  ktv::KTCodableCachedPrecalc<std::string, int> c1disk(10, 1, "ttl-codable");  // sees only the file
  auto valid = [&] {
    return std::vector<bool>{u0.getUnit("k").has_value(),    u1.getUnit("k").has_value(),
                             t0.getUnit(1).has_value(),      t1.getUnit(1).has_value(),
                             s0.getUnit("k").has_value(),    s1.getUnit("k").has_value(),
                             c1disk.getUnit("k").has_value()};
  };
  //                                  u0     u1     t0     t1     s0     s1     c1 (disk)
  EXPECT_EQ(valid(), (std::vector<bool>{true, true, true, true, true, true, true}));
  // At 1.3 s the truncated elapsed time is 1: above a time to live of 0, but not above 1.
  std::this_thread::sleep_until(start + 1300ms);
  EXPECT_EQ(valid(), (std::vector<bool>{false, true, false, true, false, true, true}));
  // At 2.3 s the truncated elapsed time is 2, above both, so every unit and the disk copy read as
  // expired.
  std::this_thread::sleep_until(start + 2300ms);
  EXPECT_EQ(valid(), (std::vector<bool>{false, false, false, false, false, false, false}));
  EXPECT_EQ(u0.count(), 0u) << "expired units are removed when looked up";
  EXPECT_TRUE(fs::exists(c1.fileUrl("k"))) << "an expired unit's file stays";
}

// ---- KTCodableCachedPrecalc ----

struct Fragile {
  // Negative values make encoding throw, giving a value that can be held in memory but not
  // written.
  int n = 0;
};
// nlohmann finds these overloads by argument-dependent lookup because they sit in Fragile's
// namespace.
void to_json(nlohmann::ordered_json& json, const Fragile& f) {
  if (f.n < 0) throw std::runtime_error("cannot encode");
  json = nlohmann::ordered_json{{"n", f.n}};
}
void from_json(const nlohmann::ordered_json& json, Fragile& f) {
  f.n = json.at("n").get<int>();
}

TEST(KTCodableCachedPrecalc, PersistsAcrossInstancesUnderAStableFileName) {
  int calls = 0;
  auto compute = [&] { return std::optional<std::string>("value-" + std::to_string(++calls)); };
  fs::path file;
  {
    // The inner scope destroys run1 before its file is parsed below.
    ktv::KTCodableCachedPrecalc<std::string, std::string> run1(100, std::nullopt, "persist");
    EXPECT_EQ(run1.folderUrl(), ktv::folders::caches() / "persist");
    file = run1.fileUrl("the key");
    // The name is the MurmurHash3 x64 128-bit text of the key's bytes (seed 0), the same in every
    // process and every build.
    EXPECT_EQ(file.filename(), "8322650879641250139-3913973126763965475");
    EXPECT_EQ(run1.getValueOrCalc("the key", compute), "value-1");
    EXPECT_FALSE(fs::exists(file)) << "a unit is written only when read back";
    // This second call is a hit, and reading the unit back is what writes the file.
    EXPECT_EQ(run1.getValueOrCalc("the key", compute), "value-1");
    ASSERT_TRUE(fs::exists(file));
  }
  // The file holds exactly two keys with "value" first; ordered_json keeps the written key order.
  const auto json = nlohmann::ordered_json::parse(ktvtest::readFile(file));
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json.begin().key(), "value");
  EXPECT_EQ(json["value"], "value-1");
  // The creation date is compared with a reference recomputed from system_clock and may differ by
  // up to 60 seconds.
  const double since2001 =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
      978307200.0;
  EXPECT_NEAR(json["creationDate"].get<double>(), since2001, 60.0);

  // A fresh instance with the same folder name finds the file, so compute is not called again and
  // calls stays 1.
  ktv::KTCodableCachedPrecalc<std::string, std::string> run2(100, std::nullopt, "persist");
  EXPECT_EQ(run2.getValueOrCalc("the key", compute), "value-1");
  EXPECT_EQ(calls, 1);

  // Other key types get stable names too; a file that cannot be decoded is a miss.
  ktv::KTCodableCachedPrecalc<int, int> ints(10, std::nullopt, "persist-int");
  EXPECT_EQ(ints.fileUrl(42).filename(), "13154972877196513132-9918869335810527203");  // the hash of "42"
  // Text that is not JSON reads as a miss, so the closure's 7 is returned.
  ktvtest::writeFile(ints.fileUrl(42), "{not json");
  EXPECT_EQ(ints.getValueOrCalc(42, [] { return std::optional<int>(7); }), 7);
  ktvtest::writeFile(ints.fileUrl(43), R"({"creationDate":1.0})");  // no value: the unit reads as empty
  EXPECT_FALSE(ints.getUnit(43));
  EXPECT_EQ(ints.getValueOrCalc(43, [] { return std::optional<int>(8); }), 8);
}

TEST(KTCodableCachedPrecalc, AFailedWriteLeavesTheEarlierFileWhole) {
  ktv::KTCodableCachedPrecalc<std::string, Fragile> precalc(10, std::nullopt, "atomic-codable");
  // The read back right after the add writes the first, encodable, value to disk.
  precalc.addValue("k", Fragile{1});
  ASSERT_EQ(precalc.getUnit("k")->n, 1);
  const fs::path file = precalc.fileUrl("k");
  const std::string before = ktvtest::readFile(file);
  precalc.addValue("k", Fragile{-1});  // its encoding throws
  // The in-memory unit takes the new value even though its encoding threw.
  EXPECT_EQ(precalc.getUnit("k")->n, -1);
  EXPECT_EQ(ktvtest::readFile(file), before);
  EXPECT_EQ(filesBelow(precalc.folderUrl()), std::vector<fs::path>{file}) << "no temporary file is left";

  // A new instance reads only the file, so it sees the earlier 1.
  ktv::KTCodableCachedPrecalc<std::string, Fragile> nextRun(10, std::nullopt, "atomic-codable");
  EXPECT_EQ(nextRun.getUnit("k")->n, 1);
}

// ---- KTTPrecalc, KTTSPrecalc, KTValuePrecalc ----

TEST(KTTPrecalc, StoresOnMissOnlyWhenAsked) {
  ktv::KTTPrecalc<int> precalc(10, std::nullopt);
  int calls = 0;
  auto compute = [&] { return std::optional<int>(++calls); };
  // With store off, every call recomputes: 1 then 2.
  EXPECT_EQ(precalc.getValueOrCalc(1, false, compute), 1);
  EXPECT_EQ(precalc.getValueOrCalc(1, false, compute), 2);
  // With store on, the miss stores 3 and the next call is a hit returning 3.
  EXPECT_EQ(precalc.getValueOrCalc(1, true, compute), 3);
  EXPECT_EQ(precalc.getValueOrCalc(1, true, compute), 3);
  precalc.addValue(2, 20);
  precalc.addValue(3, 30);
  // The filter keeps units of 20 or more; sorting removes any dependence on internal order.
  auto big = precalc.units([](int v) { return v >= 20; });
  std::sort(big.begin(), big.end());
  EXPECT_EQ(big, (std::vector<int>{20, 30}));
  // get() waits for the stored result, so the synchronous read afterwards sees 40.
  EXPECT_EQ(precalc.asyncGetValueOrCalc(4, true, [] { return ready<std::optional<int>>(40); }).get(), 40);
  EXPECT_EQ(precalc.getUnit(4), 40);
}

TEST(KTTSPrecalc, ComputationsRunOneAtATime) {
  // Six threads with twenty distinct keys each make 120 units, well under the bound of 1000, so
  // none are evicted.
  ktv::KTTSPrecalc<int> precalc(1000, std::nullopt);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        (void)precalc.getValueOrCalc("k" + std::to_string(t * 100 + i), [&] {
          // A nonzero count on entry means another computation was running at the same moment.
          if (inside.fetch_add(1) != 0) overlapped = true;
          std::this_thread::sleep_for(200us);
          inside.fetch_sub(1);
          return std::optional<int>(i);
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(precalc.allUnits().size(), 120u);

  // With a bound of 2, the empty b still counts toward the bound, so adding c evicts a.
  ktv::KTTSPrecalc<int> small(2, std::nullopt);
  small.addValue("a", 1);
  small.addValue("b", std::nullopt);  // stored even when empty, reads as a miss
  small.addValue("c", 3);
  EXPECT_FALSE(small.getUnit("a"));
  EXPECT_FALSE(small.getUnit("b"));
  EXPECT_EQ(small.getUnit("c"), 3);
}

TEST(KTValuePrecalc, ComputesOnceWhenSequentialAndSerialisesRacingComputations) {
  ktv::KTValuePrecalc<int> value;
  EXPECT_FALSE(value.value());
  // The first calc stores 1; later closures are ignored while a value is held.
  EXPECT_EQ(value.calc([] { return 1; }), 1);
  EXPECT_EQ(value.calc([] { return 2; }), 1);
  value.set(5);
  EXPECT_EQ(value.value(), 5);

  // Four threads race on an empty value; overlapped stays false only if their computations never
  // ran at once.
  ktv::KTValuePrecalc<int> racing;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      const int got = racing.calc([&] {
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::sleep_for(5ms);
        inside.fetch_sub(1);
        return 42;
      });
      EXPECT_EQ(got, 42);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  // Every thread got 42, whether it computed the value or read it after another thread.
  EXPECT_EQ(racing.value(), 42);
}

// ---- KTPrecalc, KTFastPrecalc ----

fs::path precalcRoot() {
  return ktv::folders::caches() / "Tarvo.Works Precalc";
}

// Encoder turning an int held in std::any into its decimal text.
ktv::KTPrecalcEncode intToText() {
  return
      [](const std::any& v) -> std::optional<std::string> { return std::to_string(std::any_cast<int>(v)); };
}
// Decoder parsing decimal text with std::stoi into an int held in std::any.
ktv::KTPrecalcDecode textToInt() {
  return [](const std::string& text) -> std::optional<std::any> { return std::any(std::stoi(text)); };
}

TEST(KTPrecalc, ListBoundEvictsTheOldestAndSameIdsAreNotMerged) {
  // Bound 1: b pushes a out, and re-adding b pushes the older b out, so the lookup sees 3.
  ktv::KTPrecalc precalc(1, "bound");
  precalc.addValue("a", std::any(1), false);
  precalc.addValue("b", std::any(2), false);
  EXPECT_EQ(precalc.count(), 1u);
  EXPECT_FALSE(precalc.getUnit("a"));
  precalc.addValue("b", std::any(3), false);
  EXPECT_EQ(precalc.count(), 1u);
  EXPECT_EQ(std::any_cast<int>(*precalc.getUnit("b")->value), 3);

  // Bound 2 keeps both units with id x, and lookups return the first one added.
  ktv::KTPrecalc two(2, "bound");
  two.addValue("x", std::any(1), false);
  two.addValue("x", std::any(2), false);
  EXPECT_EQ(std::any_cast<int>(*two.getUnit("x")->value), 1) << "lookups return the first unit";
  two.addValue("later", std::any(5), /*deferred=*/true);
  EXPECT_TRUE(eventually([&] { return two.getUnit("later").has_value(); }));
  // An integer key is stored apart from its text form, so "7" misses.
  two.addValue(7, std::any(70), false);
  EXPECT_EQ(std::any_cast<int>(*two.getUnit(7)->value), 70);
  EXPECT_FALSE(two.getUnit("7")) << "integer and string keys are apart";

  // The JSON form of a unit carries only its ids: an empty string id and the integer idN.
  const nlohmann::ordered_json coded = *two.getUnit(7);
  EXPECT_EQ(coded.dump(), R"({"id":"","idN":7})");
}

TEST(KTPrecalc, PersistsStringKeysThroughEncodeAndDecode) {
  // Removing the shared folder first keeps files from an earlier run out of this test.
  ktv::KTPrecalc::clearCache("disk");
  fs::path file;
  {
    ktv::KTPrecalc run1(10, "disk");
    run1.setEncode(intToText());
    EXPECT_EQ(run1.folderUrl(), precalcRoot() / "disk");
    file = run1.fileUrl("answer");
    // A string key maps to its own name plus ".ktprecalc" inside the instance's folder.
    EXPECT_EQ(file, precalcRoot() / "disk" / "answer.ktprecalc");
    EXPECT_EQ(std::any_cast<int>(*run1.getValueOrCalc("answer", false, [] { return std::any(42); })), 42);
    // The save runs in the background, so the file is polled for.
    ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
    EXPECT_EQ(ktvtest::readFile(file), "42");
    (void)run1.getValueOrCalc(5, [] { return std::any(5); });  // integer keys stay in memory
  }
  // Only the string key produced a file; the integer key wrote nothing.
  EXPECT_EQ(filesBelow(precalcRoot() / "disk"), std::vector<fs::path>{file});

  ktv::KTPrecalc run2(10, "disk");
  int calls = 0;
  auto compute = [&]() -> std::optional<std::any> { return std::any(++calls); };
  // Without a decoder the file is ignored and the closure runs, giving 1.
  EXPECT_EQ(std::any_cast<int>(*run2.getValueOrCalc("answer", false, compute)), 1) << "no decode: no disk";
  run2.clearPrealc("answer");
  EXPECT_FALSE(fs::exists(file));
  // Writing the file back and setting a decoder makes the next lookup read 42 from disk instead of
  // computing.
  ktvtest::writeFile(file, "42");
  run2.setDecode(textToInt());
  EXPECT_EQ(std::any_cast<int>(*run2.getValueOrCalc("answer", false, compute)), 42);
  EXPECT_EQ(run2.count(), 0u) << "a value read from disk is not kept in memory";
  // An empty file reads as a miss, so the closure runs again and returns 2.
  ktvtest::writeFile(run2.fileUrl("empty"), "");
  EXPECT_EQ(std::any_cast<int>(*run2.getValueOrCalc("empty", false, compute)), 2)
      << "an empty file is a miss";

  // The instance clear deletes only its own folder; the shared root stays.
  run2.clearCache();
  EXPECT_FALSE(fs::exists(precalcRoot() / "disk"));
  EXPECT_TRUE(fs::exists(precalcRoot()));
}

TEST(KTPrecalc, AFailingEncoderLeavesTheOldFileIntact) {
  ktv::KTPrecalc precalc(10, "atomic");
  precalc.setEncode(intToText());
  precalc.addValue("k", std::any(1), false);
  const fs::path file = precalc.fileUrl("k");
  // Wait until the first background save has written "1".
  ASSERT_TRUE(eventually([&] { return ktvtest::readFile(file) == "1"; }));

  std::atomic<int> attempts{0};
  // This encoder counts its calls and always throws, so the second save can never produce text.
  precalc.setEncode([&](const std::any&) -> std::optional<std::string> {
    ++attempts;
    throw std::runtime_error("encoder crashed");
  });
  precalc.addValue("k", std::any(2), false);
  ASSERT_TRUE(eventually([&] { return attempts.load() == 1; }));
  // The extra pause gives any remaining write step time to finish before the file is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ktvtest::readFile(file), "1");
  EXPECT_EQ(filesBelow(precalc.folderUrl()), std::vector<fs::path>{file}) << "no temporary file is left";
}

TEST(KTPrecalc, SavesKeepTheOrderOfTheAddsAndAClearCancelsThem) {
  ktv::KTPrecalc precalc(10, "ordered");
  // Odd values take a while to encode, so their saves would finish after later ones.
  precalc.setEncode([](const std::any& v) -> std::optional<std::string> {
    const int value = std::any_cast<int>(v);
    if (value % 2 == 1) std::this_thread::sleep_for(200ms);
    return std::to_string(value);
  });
  const fs::path file = precalc.fileUrl("k");
  precalc.addValue("k", std::any(1), false);
  precalc.addValue("k", std::any(2), false);
  ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
  // 400 ms lets both saves finish; the file then holds "2", matching the order of the adds.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(ktvtest::readFile(file), "2");
  // Only the owner may read and write the saved file.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);

  // Pending saves, deferred adds included, do not bring back what a clear removed.
  precalc.addValue("k", std::any(3), false);
  precalc.addValue("d", std::any(5), /*deferred=*/true);
  precalc.clearPrealc("d");
  precalc.clearCache();
  // Value 7 is also slow, so its save is still pending when the static clear removes the folder.
  precalc.addValue("e", std::any(7), false);
  ktv::KTPrecalc::clearCache("ordered");
  // After 500 ms every pending save has had time to run, and none recreated the folder.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(precalc.folderUrl()));
}

TEST(KTPrecalc, KeysAndSubfoldersNeverLeaveTheirFolder) {
  const fs::path sentinel = precalcRoot() / "sentinel.ktprecalc";
  ktvtest::writeFile(sentinel, "keep");
  ktv::KTPrecalc::clearCache("..");  // would otherwise delete the whole Caches folder
  EXPECT_TRUE(fs::exists(sentinel));

  // A folder name with ".." still yields a subfolder directly under the shared root.
  ktv::KTPrecalc precalc(10, "../escape");
  EXPECT_EQ(precalc.folderUrl().parent_path(), precalcRoot());
  precalc.setEncode(intToText());
  precalc.setDecode(textToInt());
  // Ids with parent steps, an absolute path, a slash and an encoded slash must each stay inside
  // the folder.
  const std::vector<std::string> hostile = {"../../../x", "/abs/path", "a%2Fb", "a/b"};
  for (const std::string& id : hostile) {
    EXPECT_EQ(precalc.fileUrl(id).parent_path(), precalc.folderUrl()) << id;
    (void)precalc.getValueOrCalc(id, false, [] { return std::any(3); });
  }
  EXPECT_TRUE(eventually([&] {
    return std::all_of(hostile.begin(), hostile.end(),
                       [&](const std::string& id) { return fs::exists(precalc.fileUrl(id)); });
  }));
  // Four files show the ids "a%2Fb" and "a/b" did not collapse onto one name.
  EXPECT_TRUE(eventually([&] { return filesBelow(precalc.folderUrl()).size() == 4; }))
      << "four distinct files";
  std::vector<fs::path> looseFiles;
  // Only the sentinel lies loose in the root, so no save landed outside a subfolder.
  for (const auto& entry : fs::directory_iterator(precalcRoot())) {
    if (entry.is_regular_file()) looseFiles.push_back(entry.path());
  }
  EXPECT_EQ(looseFiles, std::vector<fs::path>{sentinel});
  // A second instance with the same folder name and a decoder reads the stored 3 for "a/b".
  ktv::KTPrecalc other(10, "../escape");
  other.setDecode(textToInt());
  EXPECT_EQ(std::any_cast<int>(*other.getValueOrCalc("a/b", false, [] { return std::any(0); })), 3);
}

TEST(KTFastPrecalc, WritesOnlyWhenAskedAndReadsBackWithDecode) {
  ktv::KTFastPrecalc first;
  // The queue label starts with a fixed prefix; rfind at position 0 tests only the start.
  EXPECT_EQ(first.queue().label().rfind("works.tarvo.KTFastPrecalc.", 0), 0u);
  const fs::path file = first.fileUrl("size");
  EXPECT_EQ(file, ktv::folders::caches() / "KTPrecalc" / "size.ktprecalc");
  first.setEncode(intToText());
  (void)first.getValueOrCalc("size", [] { return std::any(1); });
  EXPECT_FALSE(fs::exists(file)) << "saveToCache is off by default";
  EXPECT_EQ(std::any_cast<int>(*first.getUnit("size")), 1);

  ktv::KTFastPrecalc second;
  second.setEncode(intToText());
  // With saveToCache on, the file is read immediately below without polling.
  second.setSaveToCache(true);
  (void)second.getValueOrCalc("size", [] { return std::any(2); });
  EXPECT_EQ(ktvtest::readFile(file), "2");
  (void)second.getValueOrCalc(9, [] { return std::any(9); });
  EXPECT_EQ(std::any_cast<int>(*second.getUnit(9)), 9);

  ktv::KTFastPrecalc third;
  int calls = 0;
  auto compute = [&]() -> std::optional<std::any> { return std::any(++calls); };
  // Without a decoder the saved "2" is ignored, so the closure runs and returns 1.
  EXPECT_EQ(std::any_cast<int>(*third.getValueOrCalc("size", compute)), 1) << "no decode: no disk";
  ktv::KTFastPrecalc fourth;
  fourth.setDecode(textToInt());
  // With a decoder the saved "2" is read back and the closure is not called, leaving calls at 1.
  EXPECT_EQ(std::any_cast<int>(*fourth.getValueOrCalc("size", compute)), 2);
  EXPECT_EQ(calls, 1);
}

// ---- KTPrecalcString ----

TEST(KTPrecalcString, SavesTheWholeStoreAndReloadsIt) {
  // The capture is started before the store so the hit message below is recorded.
  Printed printed;
  const fs::path file = ktv::folders::applicationSupport() / "KTPrecalc" / "names";
  {
    ktv::KTPrecalcString store("names", true);
    EXPECT_EQ(store.url(), file);
    EXPECT_EQ(store.getValueOrCalc("a", [] { return std::string("alpha"); }), "alpha");
    EXPECT_EQ(store.getValueOrCalc("a", [] { return std::string("other"); }), "alpha");
    EXPECT_TRUE(printed.contains("Found precalc unit!"));
    (void)store.getValueOrCalc("b", [] { return std::string("beta"); });
  }
  // After the store is destroyed the file holds its name, useCache flag and units in the order
  // they were added.
  const auto json = nlohmann::ordered_json::parse(ktvtest::readFile(file));
  EXPECT_EQ(
      json.dump(),
      R"({"name":"names","useCache":true,"units":[{"id":"a","value":"alpha"},{"id":"b","value":"beta"}]})");
  EXPECT_NE(ktvtest::readFile(file).find("\n"), std::string::npos) << "pretty-printed";

  ktv::KTPrecalcString reloaded("names", true);
  EXPECT_EQ(reloaded.getUnit("b")->value, "beta");
  // With useCache false the saved file is not loaded.
  ktv::KTPrecalcString ignoring("names", false);
  EXPECT_TRUE(ignoring.units().empty());
  EXPECT_EQ(ignoring.asyncGetValueOrCalc("c", [] { return ready(std::string("gamma")); }).get(), "gamma");
  // Unparsable content leaves a store opened with useCache true empty instead of failing.
  ktvtest::writeFile(file, "garbage");
  ktv::KTPrecalcString undecodable("names", true);
  EXPECT_TRUE(undecodable.units().empty());
  // clearCache deletes the file and the in-memory units.
  reloaded.clearCache();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(reloaded.units().empty());
}

TEST(KTPrecalcString, AFailedSavePrintsTheErrorAndKeepsTheValue) {
  ktv::KTPrecalcString store("blocked", false);
  // A directory created at a path below the store's url makes writing the store file fail.
  fs::create_directories(store.url() / "in-the-way");  // a folder where the file should go
  Printed printed;
  EXPECT_EQ(store.getValueOrCalc("a", [] { return std::string("x"); }), "x");
  const std::string prefix = "‼️ JU.encodeToFile: error (";
  const auto line = printed.firstStartingWith(prefix);
  ASSERT_TRUE(line);
  // Something must stand between the parentheses: the error text.
  EXPECT_GT(line->size(), prefix.size() + 1);
  EXPECT_EQ(line->back(), ')');
  // The computed value is kept in memory even though the save failed.
  EXPECT_EQ(store.getUnit("a")->value, "x");
  EXPECT_TRUE(fs::is_directory(store.url() / "in-the-way"));
}

TEST(KTPrecalcString, TextThatIsNotUtf8IsReturnedAndNotStored) {
  ktv::KTPrecalcString store("mixed", false);
  // A lone 0xE9 byte with no continuation bytes is not valid UTF-8.
  const std::string bad("caf\xe9", 4);
  Printed printed;
  EXPECT_EQ(store.getValueOrCalc("latin1", [&] { return bad; }), bad);
  // A key that is not UTF-8 is handled the same way: its value is returned but not stored.
  EXPECT_EQ(store.getValueOrCalc(bad, [] { return std::string("v"); }), "v");
  // The store prints its own message about the unit instead of the save error.
  EXPECT_TRUE(printed.firstStartingWith("KTPrecalcString: the unit "));
  EXPECT_FALSE(printed.firstStartingWith("‼️ JU.encodeToFile: error ("));
  EXPECT_FALSE(store.getUnit("latin1"));
  // The store goes on saving the others.
  (void)store.getValueOrCalc("good", [] { return std::string("text"); });
  // The saved file lists only the UTF-8 unit.
  const auto json = nlohmann::ordered_json::parse(ktvtest::readFile(store.url()));
  EXPECT_EQ(json["units"].dump(), R"([{"id":"good","value":"text"}])");
  store.clearCache();
}

// ---- KTPrecalcTimeout, KTDeferredCalc ----

TEST(KTPrecalcTimeout, ValuesExpireDelayAfterTheirComputation) {
  // A delay of 0.5 seconds is held as 500 milliseconds.
  ktv::KTPrecalcTimeout precalc("unused", 0.5);
  EXPECT_EQ(precalc.delayMS(), 500);
  int calls = 0;
  auto compute = [&]() -> std::optional<std::any> { return std::any(++calls); };
  const auto start = Clock::now();
  EXPECT_EQ(std::any_cast<int>(*precalc.getValueOrCalc("k", compute)), 1);
  std::this_thread::sleep_until(start + 400ms);
  // At 400 ms the value is under the delay, so it is a hit.
  EXPECT_EQ(std::any_cast<int>(*precalc.getValueOrCalc("k", compute)), 1);
  std::this_thread::sleep_until(start + 600ms);
  // At 600 ms the delay has passed and the closure runs again, giving 2.
  EXPECT_EQ(std::any_cast<int>(*precalc.getValueOrCalc("k", compute)), 2);
  // forceTimeout expires the unit at once, so the next lookup recomputes 3.
  precalc.forceTimeout("k");
  EXPECT_FALSE(precalc.getUnit("k"));
  EXPECT_EQ(std::any_cast<int>(*precalc.getValueOrCalc("k", compute)), 3);
}

TEST(KTDeferredCalc, ReturnsTheStandInFirstAndTheResultWhileFresh) {
  Printed printed;
  // Results are reused for 400 milliseconds after they are computed.
  ktv::KTDeferredCalc calc("answers", 400);
  std::promise<std::pair<std::string, int>> called;
  auto done = called.get_future();
  EXPECT_EQ(calc.perform<int>(
                "q", -1, [] { return 42; },
                [&](const std::string& id, int result) {
                  called.set_value({id, result});
                }),
            -1);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), std::make_pair(std::string("q"), 42));
  // Within 400 ms the cached 42 is returned and this closure's 0 is ignored.
  EXPECT_EQ(calc.perform<int>(
                "q", -1, [] { return 0; }, [](const std::string&, int) {}),
            42);
  EXPECT_TRUE(printed.contains("F: 42"));
  EXPECT_EQ(
      calc.perform<std::string>(
          "q", "stand-in", [] { return std::string("s"); }, [](const std::string&, const std::string&) {}),
      "stand-in")
      << "a cached result of another type is not used";
  // 500 ms is past the 400 ms lifetime, so the cached result is gone.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(calc.getCachedResult("q")) << "stale after cacheTimeout milliseconds";
}

// ---- KTPressurePrecalc ----

TEST(KTPressurePrecalc, OnlyTheNewestRequestIsComputedAndRecentResultsAreReused) {
  std::mutex mutex;
  std::vector<std::string> computed, delivered, statuses;
  ktv::KTPressurePrecalc<std::string, std::string> precalc(
      4, 5, 0.2,
      [&](const std::string& s) {
        std::lock_guard l(mutex);
        statuses.push_back(s);
      },
      [&](const std::string& r) {
        std::lock_guard l(mutex);
        delivered.push_back(r);
      });
  auto calc = [&](const std::string& id) {
    std::lock_guard l(mutex);
    computed.push_back(id);
    return id + "!";
  };
  // Three requests in quick succession: only the newest, c, is computed and delivered.
  precalc.perform("a", calc);
  precalc.perform("b", calc);
  precalc.perform("c", calc);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mutex);
    return !delivered.empty();
  }));
  // The extra wait shows no late computation of a or b arrives.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard l(mutex);
    EXPECT_EQ(computed, std::vector<std::string>{"c"});
    EXPECT_EQ(delivered, std::vector<std::string>{"c!"});
  }
  precalc.perform("c", calc);  // within ttl: delivered at once, not computed
  {
    std::lock_guard l(mutex);
    EXPECT_EQ(computed.size(), 1u);
    EXPECT_EQ(delivered, (std::vector<std::string>{"c!", "c!"}));
    EXPECT_EQ(statuses.back(), "cached");
  }
  // After clearCache, c is no longer reused and is computed a second time.
  precalc.clearCache();
  precalc.perform("c", calc);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(mutex);
    return computed.size() == 2;
  }));
}

}  // namespace
