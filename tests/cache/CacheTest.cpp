/*
 * Unit tests for the cache types. They cover the any-valued KTCache with its count bound and
 * least-recently-used eviction, the typed caches, KTMemoryCache ordering and trimming, and the
 * time-limited KTTimeCache. They also cover the folder-backed KTFileCache with first-in-first-out
 * eviction and hostile names, and KTMassiveLocalStorage's sharded layout, saving, ingesting and
 * file modes. Several tests run many threads on one cache and count wrong results in an atomic.
 * File tests write into fixed folders under the application support and caches folders and into
 * temporary folders from the test support.
 */
#include <ktvantor/cache/KTCache.hpp>
#include <ktvantor/cache/KTDiskCache.hpp>
#include <ktvantor/cache/KTFileCache.hpp>
#include <ktvantor/cache/KTMassiveLocalStorage.hpp>
#include <ktvantor/cache/KTMemoryCache.hpp>
#include <ktvantor/cache/KTTimeCache.hpp>
#include <ktvantor/cache/KTTypedCache.hpp>
#include <ktvantor/platform/Folders.hpp>

#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Ids in the cache's list order, used to check how reads and adds reorder entries.
std::vector<std::string> ids(const ktv::KTMemoryCache<int>& cache) {
  std::vector<std::string> out;
  for (const auto& o : cache.objectList()) out.push_back(o.id);
  return out;
}

// Compares canonical path strings with a trailing slash on the folder, so "/a/bc" is not taken as
// inside "/a/b"; weakly_canonical resolves ".." even for paths that do not exist yet.
bool isInside(const fs::path& path, const fs::path& folder) {
  const auto p = fs::weakly_canonical(path).string();
  const auto f = fs::weakly_canonical(folder).string() + "/";
  return p.compare(0, f.size(), f) == 0;
}

// ---- KTCache ----

TEST(KTCache, EmptyResultsAreReturnedButNotStored) {
  // Both a nullopt result and an empty std::any reach the caller, but neither is stored, so the
  // next lookup runs its closure again.
  ktv::KTCache cache;
  int calls = 0;
  auto nothing = [&]() -> std::optional<std::any> {
    ++calls;
    return std::nullopt;
  };
  EXPECT_FALSE(cache.getCachedOrExecute("k", nothing));
  const auto emptyAny = cache.getCachedOrExecute("k", [&]() -> std::optional<std::any> {
    ++calls;
    return std::any{};
  });
  ASSERT_TRUE(emptyAny);
  EXPECT_FALSE(emptyAny->has_value());
  // Two calls, because neither empty result was cached.
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(cache.getCached("k"));

  auto seven = [&]() -> std::optional<std::any> {
    ++calls;
    return std::any(7);
  };
  EXPECT_EQ(std::any_cast<int>(*cache.getCachedOrExecute("k", seven)), 7);
  EXPECT_EQ(std::any_cast<int>(*cache.getCachedOrExecute("k", seven)), 7);
  // Three calls in all: the second lookup of 7 was a hit and skipped the closure.
  EXPECT_EQ(calls, 3);
}

TEST(KTCache, InvalidateOneKeyOrEverything) {
  ktv::KTCache cache;
  cache.setCached("a", 1);
  cache.setCached("b", std::string("two"));
  cache.invalidate("a");
  EXPECT_FALSE(cache.getCached("a"));
  EXPECT_EQ(std::any_cast<std::string>(*cache.getCached("b")), "two");
  cache.invalidate();
  EXPECT_FALSE(cache.getCached("b"));
  EXPECT_EQ(cache.count(), 0u);
}

TEST(KTCache, CountBoundDropsLeastRecentlyUsed) {
  EXPECT_EQ(ktv::KTCache().countLimit(), ktv::KTCache::kDefaultCountLimit);
  // Limit 3: after a, b and c, reading a leaves b the oldest use, so adding d evicts b.
  ktv::KTCache cache(3);
  cache.setCached("a", 1);
  cache.setCached("b", 2);
  cache.setCached("c", 3);
  ASSERT_TRUE(cache.getCached("a"));  // a is now the most recently used
  cache.setCached("d", 4);
  EXPECT_EQ(cache.count(), 3u);
  EXPECT_FALSE(cache.getCached("b"));
  EXPECT_TRUE(cache.getCached("a"));
  EXPECT_TRUE(cache.getCached("c"));
  EXPECT_TRUE(cache.getCached("d"));
  cache.setCached("c", 30);  // replacing keeps the count
  EXPECT_EQ(cache.count(), 3u);
  EXPECT_EQ(std::any_cast<int>(*cache.getCached("c")), 30);
}

TEST(KTCache, ConcurrentUseStaysWithinTheBound) {
  ktv::KTCache cache(50);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Keys cycle through 200 values against a bound of 50, so eviction runs constantly while
        // other threads read; each value must still match its key, and the count must never exceed
        // 50 at any check.
        const std::string key = std::to_string((i * 7 + t) % 200);
        auto value =
            cache.getCachedOrExecute(key, [&]() -> std::optional<std::any> { return std::any(key); });
        if (!value || std::any_cast<std::string>(*value) != key) ++wrong;
        // Occasional invalidation mixes removals into the concurrent traffic.
        if (i % 100 == 0) cache.invalidate(key);
        if (cache.count() > 50) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.count(), 50u);
}

// ---- KTTypedCache, KTIntTypedCache ----

TEST(KTTypedCache, AddReplacesAndMisses) {
  ktv::KTTypedCache<std::string> cache;
  // add takes the value first and the key second; the second add replaces the first.
  cache.add("one", "k");
  cache.add("uno", "k");
  EXPECT_EQ(cache.getObject("k"), "uno");
  EXPECT_FALSE(cache.getObject("other"));
}

TEST(KTIntTypedCache, StoresOnlyNonEmptyResultsSyncAndAsync) {
  ktv::KTIntTypedCache<std::string> cache;
  int calls = 0;
  EXPECT_FALSE(cache.getObjectOrCalc(1, [&]() -> std::optional<std::string> {
    ++calls;
    return std::nullopt;
  }));
  EXPECT_FALSE(cache.getObject(1));
  EXPECT_EQ(cache.getObjectOrCalc(1,
                                  [&]() -> std::optional<std::string> {
                                    ++calls;
                                    return "x";
                                  }),
            "x");
  EXPECT_EQ(cache.getObjectOrCalc(1,
                                  [&]() -> std::optional<std::string> {
                                    ++calls;
                                    return "y";
                                  }),
            "x");
  // The nullopt closure and the "x" closure ran; the "y" closure did not, because "x" was already
  // cached.
  EXPECT_EQ(calls, 2);

  auto computed = cache.asyncGetObjectOrCalc(2, [] {
    return std::async(std::launch::async, []() -> std::optional<std::string> { return "async"; });
  });
  EXPECT_EQ(computed.get(), "async");
  EXPECT_EQ(cache.getObject(2), "async");
  // On a hit the closure is never called, so its default-constructed future is never used.
  auto hit = cache.asyncGetObjectOrCalc(1, []() -> std::future<std::optional<std::string>> {
    ADD_FAILURE() << "closure must not run on a hit";
    return {};
  });
  EXPECT_EQ(hit.get(), "x");
}

TEST(KTIntTypedCache, ConcurrentAddsAndReads) {
  ktv::KTIntTypedCache<int> cache;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // Every thread computes the same value for a key, three times the key, so any mismatch
        // means a mixed-up entry.
        auto v = cache.getObjectOrCalc(i % 64, [&]() -> std::optional<int> { return (i % 64) * 3; });
        if (v != (i % 64) * 3) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- KTMemoryCache ----

TEST(KTMemoryCache, ReadsMoveToTheEndAndOnlyRemoveOlderObjectsTrims) {
  // Limit 2. Reading "a" moves it to the end, so the list runs from least to most recently used.
  ktv::KTMemoryCache<int> cache(2);
  cache.add(1, "a");
  cache.add(2, "b");
  cache.add(3, "c");
  EXPECT_EQ(cache.getObject("a"), 1);
  EXPECT_EQ(ids(cache), (std::vector<std::string>{"b", "c", "a"}));  // add never trims
  cache.removeOlderObjects();
  EXPECT_EQ(ids(cache), (std::vector<std::string>{"c", "a"}));
  EXPECT_FALSE(cache.getObject("b"));

  cache.add(30, "c");  // replaces and moves to the end
  EXPECT_EQ(ids(cache), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(cache.getObject("c"), 30);

  int calls = 0;
  // On a miss the closure's value is stored and appended without trimming; the second call is a
  // hit and leaves calls at 1.
  EXPECT_EQ(cache.getObject("d", [&] { return ++calls * 100; }), 100);
  EXPECT_EQ(cache.getObject("d", [&] { return ++calls * 100; }), 100);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ids(cache), (std::vector<std::string>{"a", "c", "d"}));
}

// ---- KTTimeCache ----

TEST(KTTimeCache, ServesTheValueForItsDurationThenRecomputes) {
  // Duration 0.4 seconds; the 600 ms sleeps go past it with margin for slow machines.
  ktv::KTTimeCache<int> cache(0.4);
  int calls = 0;
  EXPECT_EQ(cache.value([&] { return ++calls; }), 1);
  EXPECT_EQ(cache.value([&] { return ++calls; }), 1);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(cache.value([&] { return ++calls; }), 2);

  // Still within the duration, so the cached 2 is returned and the async result 99 is not used.
  auto again = cache.asyncValue([] { return std::async(std::launch::async, [] { return 99; }); });
  EXPECT_EQ(again.get(), 2);
  std::this_thread::sleep_for(600ms);
  auto fresh = cache.asyncValue([] { return std::async(std::launch::async, [] { return 99; }); });
  EXPECT_EQ(fresh.get(), 99);
}

// ---- KTFileCache ----

fs::path appsCaches() {
  return ktv::folders::applicationSupport() / "Tarvo.Works Apps Caches";
}

void writeText(const fs::path& path, const std::string& text) {
  ktvtest::writeFile(path, text);
}

// Creating the cache deletes files left in its folder; destroying it removes the folder but leaves
// the shared parent.
TEST(KTFileCache, FolderIsWipedAtCreationAndDestruction) {
  const fs::path leftover = appsCaches() / "wipe" / "old.bin";
  writeText(leftover, "from an earlier run");
  fs::path produced;
  {
    ktv::KTFileCache cache("wipe");
    EXPECT_EQ(cache.folderUrl(), appsCaches() / "wipe");
    EXPECT_FALSE(fs::exists(leftover));
    produced = cache.getFile("x", "bin", [](const fs::path& url) { writeText(url, "x"); });
    EXPECT_EQ(produced, appsCaches() / "wipe" / "x.bin");
    EXPECT_TRUE(fs::exists(produced));
  }
  EXPECT_FALSE(fs::exists(produced));
  EXPECT_FALSE(fs::exists(appsCaches() / "wipe"));
  EXPECT_TRUE(fs::exists(appsCaches()));
}

// Limit 2. A hit on a does not move it, so adding c evicts a as the oldest insertion.
TEST(KTFileCache, EvictsFirstInFirstOutWhateverTheLastUse) {
  ktv::KTFileCache cache("fifo", 2);
  int produced = 0;
  auto make = [&](const fs::path& url) {
    ++produced;
    writeText(url, url.filename().string());
  };
  const fs::path a = cache.getFile("a", "txt", make);
  const fs::path b = cache.getFile("b", "txt", make);
  EXPECT_EQ(cache.getFile("a", "txt", make), a);  // a hit: lastDate renewed, nothing produced
  EXPECT_EQ(produced, 2);
  const fs::path c = cache.getFile("c", "txt", make);
  EXPECT_EQ(produced, 3);
  EXPECT_FALSE(fs::exists(a)) << "the first file inserted goes first, even though it was used last";
  EXPECT_TRUE(fs::exists(b));
  EXPECT_TRUE(fs::exists(c));
  const auto entries = cache.fileCache();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "b");
  EXPECT_EQ(entries[1].id, "c");
  // a is now inserted after c, so b, the oldest insertion, goes.
  cache.getFile("a", "txt", make);  // a miss again: produced anew, b evicted
  EXPECT_EQ(produced, 4);
  EXPECT_FALSE(fs::exists(b));
}

TEST(KTFileCache, HostileIdsAndNamesStayInsideTheFolder) {
  const fs::path sentinel = appsCaches() / "sentinel.txt";
  writeText(sentinel, "keep me");
  {
    ktv::KTFileCache cache("..", 8);  // must not wipe "Tarvo.Works Apps Caches" itself
    EXPECT_TRUE(fs::exists(sentinel));
    // Used raw, each id would name a path outside the folder, an invalid name or the folder
    // itself; every produced file must sit directly in the cache folder.
    const std::vector<std::string> hostile = {"../../escape", "/etc/passwd", std::string("nul\0byte", 8), ".",
                                              "..",           "a%2Fb"};
    for (const std::string& id : hostile) {
      const fs::path url = cache.getFile(id, "txt", [](const fs::path& u) { writeText(u, "x"); });
      EXPECT_TRUE(isInside(url, cache.folderUrl())) << url;
      EXPECT_EQ(url.parent_path(), cache.folderUrl());
    }
    // Distinct ids never share a file.
    EXPECT_NE(cache.getFile("a/b", "txt", [](const fs::path& u) { writeText(u, "x"); }),
              cache.getFile("a%2Fb", "txt", [](const fs::path&) {}));
  }
  EXPECT_TRUE(fs::exists(sentinel));
}

// ---- KTMassiveLocalStorage, KTDiskCache ----

TEST(KTMassiveLocalStorage, ShardsByGraphemeClusters) {
  // Names of four or more user-perceived characters are sharded into folders of their first two
  // and next two characters, and shorter names go under "0000". A grapheme cluster counts as one
  // character, so "e" plus a combining accent is one, and so is a pair of regional indicators.
  ktvtest::TempDir dir;
  ktv::KTMassiveLocalStorage store(dir.path());
  struct Case {
    std::string name;
    fs::path relative;
  };
  const std::string eAcute = "e\xCC\x81";                         // e + combining acute: one character
  const std::string flagIt = "\xF0\x9F\x87\xAE\xF0\x9F\x87\xB9";  // regional indicators I T: one flag
  // In the file name "/" is escaped as "%2F". Shards are taken from that escaped name and escaped
  // again, so ".." becomes "%2E%2E" and the shard "%2" becomes "%252".
  const std::vector<Case> cases = {
      {"abc", "0000/abc"},
      {"abcd", "ab/cd/abcd"},
      {"abcdef.jpg", "ab/cd/abcdef.jpg"},
      {eAcute + "bcd", fs::path(eAcute + "b") / "cd" / (eAcute + "bcd")},
      {flagIt + flagIt + "xyz", fs::path(flagIt + flagIt) / "xy" / (flagIt + flagIt + "xyz")},
      {eAcute + eAcute + eAcute, fs::path("0000") / (eAcute + eAcute + eAcute)},
      {"..abcd", fs::path("%2E%2E") / "ab" / "..abcd"},
      {"../../x", fs::path("%2E%2E") / "%252" / "..%2F..%2Fx"},
  };
  for (const auto& c : cases) {
    const fs::path url = store.fileUrl(c.name);
    EXPECT_EQ(url, dir.path() / c.relative) << c.name;
    EXPECT_TRUE(fs::is_directory(url.parent_path())) << c.name;
    EXPECT_TRUE(isInside(url, dir.path())) << c.name;
  }
}

TEST(KTMassiveLocalStorage, SaveReadAndIngest) {
  ktvtest::TempDir dir;
  // Both factories root the store at a fixed folder plus the app name; dir only holds the source
  // file for ingesting.
  const auto store = ktv::KTMassiveLocalStorage::newInApplicationSupportFolder("MyApp");
  EXPECT_EQ(store.baseFolderUrl(),
            ktv::folders::applicationSupport() / "Tarvo.Works Massive Local Storage" / "MyApp");
  EXPECT_EQ(ktv::KTMassiveLocalStorage::newInCacheFolder("MyApp").baseFolderUrl(),
            ktv::folders::caches() / "Tarvo.Works Massive Local Storage" / "MyApp");

  EXPECT_FALSE(store.read("0123456789abcdef"));
  const ktv::Data bytes = {0, 1, 2, 255, 10};
  // A 16-character name shards as "01"/"23"; saving again replaces the bytes.
  store.save(bytes, "0123456789abcdef");
  EXPECT_EQ(store.read("0123456789abcdef"), bytes);
  EXPECT_TRUE(fs::exists(store.baseFolderUrl() / "01" / "23" / "0123456789abcdef"));
  store.save(ktv::Data{9}, "0123456789abcdef");
  EXPECT_EQ(store.read("0123456789abcdef"), ktv::Data{9});

  const fs::path source = dir / "feedbeef.bin";
  writeText(source, "first");
  // Ingesting copies the file under its own name; ingesting again overwrites the copy and returns
  // the same url.
  const fs::path stored = store.ingestAndGetUrl(source);
  EXPECT_EQ(stored, store.baseFolderUrl() / "fe" / "ed" / "feedbeef.bin");
  EXPECT_EQ(ktvtest::readFile(stored), "first");
  writeText(source, "second");
  EXPECT_EQ(store.ingestAndGetUrl(source), stored);
  EXPECT_EQ(ktvtest::readFile(stored), "second");
  // No temporary files are left beside the items.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(store.baseFolderUrl()))
    files += e.is_regular_file() ? 1 : 0;
  // Exactly two regular files: the saved item and the ingested one.
  EXPECT_EQ(files, 2u);
  // Only the file name of the given path counts, so a path elsewhere maps to the same stored url.
  EXPECT_EQ(store.fileUrlAndCreateIt(fs::path("/somewhere/else/feedbeef.bin")), stored);
}

TEST(KTMassiveLocalStorage, StoredFilesArePrivateAndCopiesKeepTheirMode) {
  ktvtest::TempDir dir;
  const auto store = ktv::KTMassiveLocalStorage::newInCacheFolder("PrivateApp");
  auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; };
  using P = fs::perms;
  // Saved files are owner read and write and their shard folders owner-only, while ingested copies
  // keep their source's mode, from a private key to an executable script.
  store.save(ktv::Data{1, 2, 3}, "secretname");
  EXPECT_EQ(mode(store.fileUrl("secretname")), P::owner_read | P::owner_write);
  EXPECT_EQ(mode(store.baseFolderUrl() / "se" / "cr"), P::owner_all);
  EXPECT_EQ(mode(store.baseFolderUrl() / "se"), P::owner_all);

  const struct {
    const char* name;
    P mode;
  } sources[] = {
      {"private.key", P::owner_read | P::owner_write},
      {"shared.txt", P::owner_read | P::owner_write | P::group_read | P::others_read},
      {"tool.sh", P::owner_all | P::group_read | P::group_exec},
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    writeText(dir / source.name, "content");
    fs::permissions(dir / source.name, source.mode);
    const fs::path stored = store.ingestAndGetUrl(dir / source.name);
    EXPECT_EQ(ktvtest::readFile(stored), "content");
    EXPECT_EQ(mode(stored), source.mode);
  }
}

TEST(KTDiskCache, RootsAtTheCachesFolder) {
  // KTDiskCache's base url is the caches folder itself, with no subfolder added.
  EXPECT_EQ(ktv::KTDiskCache().baseUrl(), ktv::folders::caches());
}

}  // namespace
