/*
 * Tests for KTThreadSafeDictionary<K, V>: reads and writes, notification only when a write changes
 * the map, and valueOrCalc. Deferred sets are buffered and merged into the map in one publication
 * after about half a second. Callbacks given a queue run synchronously on that queue, and one on
 * the main queue runs directly when the write happens on the main thread. The map saves and loads
 * as pretty-printed JSON, and concurrent plain and deferred writers are exercised. The Recorder
 * collects each published map under a mutex, because deferred flushes publish from another thread.
 */
#include "ktvantor/core/KTThreadSafeDictionary.hpp"
#include "ktvantor/platform/RunLoop.hpp"

#include "core/WaitUntil.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ktvtest::waitUntil;
using Dict = ktv::KTThreadSafeDictionary<std::string, int>;
using Map = Dict::Map;

// Records every publication (callbacks without a queue run before the write returns).
struct Recorder {
  std::shared_ptr<Dict> dict = Dict::create();
  std::mutex mutex;
  std::vector<Map> publications;
  // The callback captures `this` and locks the mutex, because publications from deferred flushes
  // can arrive while count() or lastPublication() read.
  Recorder() {
    dict->addChangeCallback([this](const Map& m) {
      std::lock_guard lock(mutex);
      publications.push_back(m);
    });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return publications.size();
  }
  Map lastPublication() {
    std::lock_guard lock(mutex);
    // Only meaningful after at least one publication, since back() needs a non-empty vector.
    return publications.back();
  }
};

TEST(KTThreadSafeDictionary, ReadsWritesAndNotifications) {
  Recorder r;
  auto& d = *r.dict;
  // set() and assign() both store a value; assign() with nullopt, below, removes the key.
  d.set("a", 1);
  d.assign("b", 2);
  EXPECT_EQ(d["a"], 1);
  EXPECT_EQ(d.value("b"), 2);
  EXPECT_EQ(d.value("z"), std::nullopt);
  EXPECT_EQ(d.unsafeValue("a"), 1);
  EXPECT_EQ(d.count(), 2U);
  // min() orders the values with the comparator and returns the smallest, here 1.
  EXPECT_EQ(d.min([](int x, int y) { return x < y; }), 1);
  d.assign("a", std::nullopt);
  EXPECT_EQ(d["a"], std::nullopt);
  // Three publications: setting "a", assigning "b" and removing "a".
  EXPECT_EQ(r.count(), 3U);
  // Removing keys that are absent and batch-setting an empty map change nothing, so none of these
  // three calls publishes.
  d.remove("missing");
  d.remove(std::vector<std::string>{"x", "y"});
  d.batchSet(Map{});
  EXPECT_EQ(r.count(), 3U);  // nothing changed, nobody notified

  d.batchSet(Map{{"c", 3}, {"d", 4}});
  // The publication carries the whole map, not only the entries just added.
  EXPECT_EQ(r.lastPublication(), (Map{{"b", 2}, {"c", 3}, {"d", 4}}));
  // Each value is turned into a key and value pair, adding "n5" and "n6" for 5 entries in total.
  d.batchSet(std::vector<int>{5, 6}, [](int v) { return std::pair{"n" + std::to_string(v), v}; });
  EXPECT_EQ(d.count(), 5U);
  // Keeps only entries whose value passes: "c" = 3 and "n5" = 5 are dropped.
  d.filter([](int v) { return v % 2 == 0; });
  EXPECT_EQ(d.allElements(), (Map{{"b", 2}, {"d", 4}, {"n6", 6}}));
  // array() gives the values in no fixed order, so they are sorted before comparing.
  auto values = d.array();
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<int>{2, 4, 6}));
  d.remove(std::vector<std::string>{"b", "d"});
  EXPECT_EQ(d.allElements(), (Map{{"n6", 6}}));
  // set() with a map replaces all entries.
  d.set(Map{{"only", 1}});
  EXPECT_EQ(d.allElements(), (Map{{"only", 1}}));
  d.clear();
  EXPECT_TRUE(d.isEmpty());
  const auto before = r.count();
  // Clearing an empty map does not publish.
  d.clear();
  EXPECT_EQ(r.count(), before);
  EXPECT_EQ(Dict::create()->min([](int x, int y) { return x < y; }), std::nullopt);
}

TEST(KTThreadSafeDictionary, ValueOrCalcComputesOnlyWhenAbsentAndStoresOnlyValues) {
  auto d = Dict::create({{"a", 1}});
  int calls = 0;
  auto calc = [&] {
    ++calls;
    return std::optional<int>(7);
  };
  EXPECT_EQ(d->valueOrCalc("a", calc), 1);
  EXPECT_EQ(calls, 0);
  // calc runs only for an absent key, and its result is stored.
  EXPECT_EQ(d->valueOrCalc("b", calc), 7);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(d->value("b"), 7);
  // A calc that returns nullopt stores nothing, so the count stays at 2.
  EXPECT_EQ(d->valueOrCalc("c", [] { return std::optional<int>(); }), std::nullopt);
  EXPECT_EQ(d->count(), 2U);
}

// Deferred sets within the 0.5 s window are published together, once, and are not visible before.
TEST(KTThreadSafeDictionary, DeferredSetsCoalesceIntoOnePublication) {
  Recorder r;
  const auto start = std::chrono::steady_clock::now();
  // The third argument defers the write: it is buffered and not yet visible to value().
  r.dict->set("a", 1, true);
  r.dict->set("b", 2, true);
  EXPECT_EQ(r.dict->value("a"), std::nullopt);
  // The publication arrives only after about the 0.5 s window; 0.4 s allows for timer slack.
  ASSERT_TRUE(waitUntil([&] { return r.count() >= 1; }, 3.0));
  EXPECT_GE(ktvtest::secondsSince(start), 0.4);
  // Waiting past another window shows that both sets came out in that single publication.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(r.count(), 1U);
  EXPECT_EQ(r.lastPublication(), (Map{{"a", 1}, {"b", 2}}));
}

// A flush merges the buffer into the published map and empties it: later removals and ordinary
// writes stay, and the next flush publishes only what was buffered since.
TEST(KTThreadSafeDictionary, FlushDoesNotUndoLaterWritesOrRemovals) {
  Recorder r;
  r.dict->set("plain", 0);
  r.dict->set("a", 1, true);
  ASSERT_TRUE(waitUntil([&] { return r.dict->value("a").has_value(); }, 3.0));
  EXPECT_EQ(r.dict->value("plain"), 0);  // the flush merged instead of replacing
  // A removal after the flush is kept and not undone by the next flush.
  r.dict->remove("a");
  r.dict->set("plain", 5);
  r.dict->set("b", 2, true);
  ASSERT_TRUE(waitUntil([&] { return r.dict->value("b").has_value(); }, 3.0));
  // "plain" holds the later direct write of 5, "a" stays removed, and "b" comes from the second
  // flush.
  EXPECT_EQ(r.dict->allElements(), (Map{{"plain", 5}, {"b", 2}}));
}

TEST(KTThreadSafeDictionary, QueuedCallbacksRunSynchronouslyOnTheirQueue) {
  auto d = Dict::create();
  ktv::DispatchQueue callbackQueue("test.dictionary.callbacks");
  std::atomic<bool> onQueue{false};
  std::atomic<int> calls{0};
  d->addChangeCallback(callbackQueue, [&](const Map& m) {
    onQueue = callbackQueue.isCurrent();
    calls += static_cast<int>(m.size());
  });
  d->set("a", 1);
  EXPECT_EQ(calls.load(), 1);  // already delivered when set returned
  EXPECT_TRUE(onQueue);
  // A writer already running on the callback's queue gets the callback directly (no deadlock).
  callbackQueue.sync([&] { d->set("b", 2); });
  // The first publication holds one entry and the second two, so the sizes add up to 3.
  EXPECT_EQ(calls.load(), 3);
}

TEST(KTThreadSafeDictionary, MainQueueCallbackRunsDirectlyForAWriteOnTheMainThread) {
  // A toolkit's event handler writes: the main thread, outside any main-queue block.
  std::mutex mutex;
  std::vector<ktv::Block> posted;
  // The main dispatcher only collects posted blocks and never runs them, and it names this thread
  // as the main thread, so the callback is counted only if it runs directly.
  ktv::setMainDispatcher(
      [&](ktv::Block block) {
        std::lock_guard lock(mutex);
        posted.push_back(std::move(block));
      },
      std::this_thread::get_id());
  auto d = Dict::create();
  bool onMain = false;
  int calls = 0;
  d->addChangeCallback(ktv::DispatchQueue::main(), [&](const Map&) {
    onMain = ktv::isMainThread();
    ++calls;
  });
  d->set("a", 1);
  // Resetting the dispatcher keeps later code from posting into `posted` after this test's locals
  // are gone.
  ktv::setMainDispatcher(nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(onMain);
}

TEST(KTThreadSafeDictionary, DeferredSetsDoNothingOnceTheDictionaryIsGone) {
  std::atomic<int> calls{0};
  {
    auto d = Dict::create();
    d->addChangeCallback([&](const Map&) { ++calls; });
    // The deferred set is buffered, with its flush still pending, when `d` is destroyed at the
    // closing brace.
    d->set("a", 1, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // buffered, flush pending
  }
  // Waiting past the flush window shows the pending flush never calls the callback.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(calls.load(), 0);
}

TEST(KTThreadSafeDictionary, SavesPrettyPrintedJsonAndLoadsItBack) {
  ktvtest::TempDir dir;
  // The parent folders do not exist yet; save() creates them.
  const auto file = dir / "sub/folder/dict.json";
  auto d = Dict::create({{"b", 2}, {"a", 1}});
  ASSERT_TRUE(d->save(file));
  // Two-space indentation, keys in sorted order, a trailing newline, and the map under the key
  // "dictionary".
  EXPECT_EQ(ktvtest::readFile(file), "{\n  \"dictionary\": {\n    \"a\": 1,\n    \"b\": 2\n  }\n}\n");
  auto loaded = Dict::load(file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->allElements(), (Map{{"a", 1}, {"b", 2}}));

  using IntKeys = ktv::KTThreadSafeDictionary<int, std::string>;
  auto numbers = IntKeys::create({{10, "ten"}, {2, "two"}});
  // Integer keys become JSON strings and keep numeric order, so 2 comes before 10.
  EXPECT_EQ(numbers->toJSON().dump(), R"({"dictionary":{"2":"two","10":"ten"}})");
  auto numbersBack = IntKeys::fromJSON(numbers->toJSON());
  ASSERT_TRUE(numbersBack);
  EXPECT_EQ(numbersBack->allElements(), numbers->allElements());
}

TEST(KTThreadSafeDictionary, LoadGivesNullForMissingOrUndecodableFiles) {
  ktvtest::TempDir dir;
  EXPECT_FALSE(Dict::load(dir / "missing.json"));
  // Text that is not JSON, the wrong top-level key, a value of the wrong type, and an array where
  // an object belongs.
  const char* bad[] = {"not json", R"({"array": {}})", R"({"dictionary": {"a": "text"}})",
                       R"({"dictionary": [1]})"};
  for (const char* text : bad) {
    ktvtest::writeFile(dir / "bad.json", text);
    EXPECT_FALSE(Dict::load(dir / "bad.json")) << text;
  }
  using IntKeys = ktv::KTThreadSafeDictionary<int, int>;
  // A key that is not wholly an integer makes the whole decode fail.
  EXPECT_FALSE(IntKeys::fromJSON(nlohmann::ordered_json::parse(R"({"dictionary": {"1x": 1}})")));
}

TEST(KTThreadSafeDictionary, SaveReportsFailure) {
  ktvtest::TempDir dir;
  // A regular file stands where save() needs a folder, so the save returns false.
  ktvtest::writeFile(dir / "file", "x");
  EXPECT_FALSE(Dict::create({{"a", 1}})->save(dir / "file/below/dict.json"));
}

TEST(KTThreadSafeDictionary, ConcurrentWritersAndDeferredWriters) {
  auto d = Dict::create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const auto key = std::to_string(t) + "." + std::to_string(i);
        // Even-numbered threads defer their writes and odd-numbered ones write directly: 4 × 200 =
        // 800 keys in the end.
        d->set(key, i, t % 2 == 0);
        (void)d->value(key);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Deferred writes appear only after their flush, so the count is polled for up to 4 s.
  EXPECT_TRUE(waitUntil([&] { return d->count() == 800; }, 4.0));
}

}  // namespace
