/*
 * Tests for KTThreadSafeArray<T>, which is always made through create() and held by shared_ptr.
 * Index reads return nullopt out of range instead of throwing. Writes notify the change callbacks
 * only when the list actually changes. A callback without a queue runs on the writer's thread,
 * inside the array's serial queue, before the write returns. A callback with a queue gets one
 * snapshot per change, in order, and does nothing once the array is destroyed. Further cases cover
 * moves by offsets, elements with an id, bindings, equality, hashing and the JSON form.
 */
#include "ktvantor/core/KTThreadSafeArray.hpp"

#include "core/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ktvtest::waitUntil;
using IntArray = ktv::KTThreadSafeArray<int>;
using List = std::vector<int>;

// Counts change notifications (callbacks without a queue run before the write returns).
struct Recorder {
  std::shared_ptr<IntArray> array;
  std::vector<List> snapshots;
  // The callback has no queue, so each snapshot is stored before the write returns; it captures
  // `this`, so a Recorder must stay where it was built.
  explicit Recorder(List initial) : array(IntArray::create(std::move(initial))) {
    array->addChangeCallback([this](const List& l) { snapshots.push_back(l); });
  }
};

TEST(KTThreadSafeArray, ReadsAndOutOfRangeIndices) {
  auto a = IntArray::create({3, 1, 4, 1, 5});
  EXPECT_EQ(a->count(), 5U);
  EXPECT_FALSE(a->isEmpty());
  EXPECT_EQ(a->first(), 3);
  EXPECT_EQ(a->last(), 5);
  EXPECT_EQ((*a)[2], 4);
  // Negative and past-the-end indices give nullopt; get() and unsafeElement() below behave the
  // same way.
  EXPECT_EQ((*a)[-1], std::nullopt);
  EXPECT_EQ((*a)[5], std::nullopt);
  EXPECT_EQ(a->get(5), std::nullopt);
  EXPECT_EQ(a->unsafeElement(4), 5);
  EXPECT_EQ(a->unsafeElement(-1), std::nullopt);
  // In {3, 1, 4, 1, 5} the first element above 3 is 4, and the last element below 4 is the 1 at
  // index 3.
  EXPECT_EQ(a->first([](int v) { return v > 3; }), 4);
  EXPECT_EQ(a->last([](int v) { return v < 4; }), 1);
  // Both elements at indices 1 and 3 are 1; firstIndex gives the earlier one.
  EXPECT_EQ(a->firstIndex([](int v) { return v == 1; }), 1);
  EXPECT_EQ(a->index(5), 4);
  EXPECT_EQ(a->index(9), std::nullopt);
  // filter returns a plain vector, while filterArray returns a new KTThreadSafeArray that is read
  // through array().
  EXPECT_EQ(a->filter([](int v) { return v % 2 == 1; }), (List{3, 1, 1, 5}));
  EXPECT_EQ(a->filterArray([](int v) { return v > 2; })->array(), (List{3, 4, 5}));
  EXPECT_EQ(a->map([](int v) { return std::to_string(v); }),
            (std::vector<std::string>{"3", "1", "4", "1", "5"}));
  // 3 + 1 + 4 + 1 + 5 = 14.
  EXPECT_EQ(a->reduce(0, [](int sum, int v) { return sum + v; }), 14);
  List indices;
  // indices() yields unsigned positions, which are cast to int for the comparison.
  for (auto i : a->indices()) indices.push_back(static_cast<int>(i));
  EXPECT_EQ(indices, (List{0, 1, 2, 3, 4}));
  // On an empty array first() gives nullopt.
  EXPECT_EQ(IntArray::create()->first(), std::nullopt);
}

// Each write: the resulting list and whether it notified (one snapshot, equal to the result).
TEST(KTThreadSafeArray, WritesNotifyOnlyWhenTheyChangeTheList) {
  // One write under test: its label, the list it should leave and whether it should notify exactly
  // once.
  struct Case {
    const char* name;
    std::function<void(IntArray&)> write;
    List expected;
    bool notifies;
  };
  // Every case starts again from {1, 2, 3} in a new Recorder.
  const List start{1, 2, 3};
  // Cases worth noting: insert at index 3, which equals the count, appends; insert at 4 is out of
  // range and changes nothing. Setting an index to nullopt does nothing. addOrUpdate on an element
  // already present still notifies. removeAll with a predicate removes the elements it matches, so
  // only 2 stays. move(0, 2) turns {1, 2, 3} into {2, 3, 1}.
  const std::vector<Case> cases = {
      {"append", [](IntArray& a) { a.append(4); }, {1, 2, 3, 4}, true},
      {"append list",
       [](IntArray& a) {
         // Appending a whole list counts as one change and gives one snapshot.
         a.append(List{4, 5});
       },
       {1, 2, 3, 4, 5},
       true},
      {"append empty list", [](IntArray& a) { a.append(List{}); }, {1, 2, 3}, false},
      {"+= list", [](IntArray& a) { a += List{9}; }, {1, 2, 3, 9}, true},
      {"insert at 0", [](IntArray& a) { a.insert(0, 0); }, {0, 1, 2, 3}, true},
      {"insert at count", [](IntArray& a) { a.insert(4, 3); }, {1, 2, 3, 4}, true},
      {"insert out of range", [](IntArray& a) { a.insert(4, 4); }, {1, 2, 3}, false},
      {"subscript set", [](IntArray& a) { a.set(1, 7); }, {1, 7, 3}, true},
      {"subscript set absent", [](IntArray& a) { a.set(1, std::nullopt); }, {1, 2, 3}, false},
      {"subscript set out of range", [](IntArray& a) { a.set(3, 7); }, {1, 2, 3}, false},
      {"remove at", [](IntArray& a) { a.removeAt(0); }, {2, 3}, true},
      {"remove at count", [](IntArray& a) { a.removeAt(3); }, {1, 2, 3}, false},
      {"remove at -1", [](IntArray& a) { a.removeAt(-1); }, {1, 2, 3}, false},
      {"removeAll", [](IntArray& a) { a.removeAll(); }, {}, true},
      {"clear", [](IntArray& a) { a.clear(); }, {}, true},
      {"removeAll where", [](IntArray& a) { a.removeAll([](int v) { return v != 2; }); }, {2}, true},
      {"removeAll where none",
       [](IntArray& a) { a.removeAll([](int v) { return v > 5; }); },
       {1, 2, 3},
       false},
      {"set list",
       [](IntArray& a) {
         // set with a list replaces the whole content.
         a.set(List{8, 9});
       },
       {8, 9},
       true},
      {"sort", [](IntArray& a) { a.sort(std::greater<>()); }, {3, 2, 1}, true},
      {"performToAllElements",
       [](IntArray& a) { a.performToAllElements([](int v) { return v * 10; }); },
       {10, 20, 30},
       true},
      {"addOrUpdate existing", [](IntArray& a) { a.addOrUpdate(2); }, {1, 2, 3}, true},
      {"addOrUpdate new", [](IntArray& a) { a.addOrUpdate(4); }, {1, 2, 3, 4}, true},
      {"remove element", [](IntArray& a) { a.remove(2); }, {1, 3}, true},
      {"remove missing element", [](IntArray& a) { a.remove(5); }, {1, 2, 3}, false},
      {"move index", [](IntArray& a) { a.move(0, 2); }, {2, 3, 1}, true},
      {"move index out of range", [](IntArray& a) { a.move(0, 3); }, {1, 2, 3}, false},
      {"perform mutating", [](IntArray& a) { a.perform([](List& l) { l.pop_back(); }); }, {1, 2}, true},
      {"perform reading",
       [](IntArray& a) { (void)a.perform([](const List& l) { return l.size(); }); },
       {1, 2, 3},
       false},
  };
  for (const auto& c : cases) {
    // Adds the case's name to any failure reported inside this iteration.
    SCOPED_TRACE(c.name);
    // A fresh Recorder per case keeps the snapshot counts of different cases apart.
    Recorder r(start);
    c.write(*r.array);
    EXPECT_EQ(r.array->array(), c.expected);
    if (c.notifies) {
      // ASSERT stops the test before snapshots[0] is read when the count is wrong.
      ASSERT_EQ(r.snapshots.size(), 1U);
      EXPECT_EQ(r.snapshots[0], c.expected);
    } else {
      EXPECT_TRUE(r.snapshots.empty());
    }
  }
}

TEST(KTThreadSafeArray, RemoveFirstAndRemoveDuplicates) {
  Recorder r({});
  // removeFirst on an empty array returns nullopt and does not notify.
  EXPECT_EQ(r.array->removeFirst(), std::nullopt);
  EXPECT_TRUE(r.snapshots.empty());
  r.array->set(List{5, 1, 5, 2, 1, 3});
  EXPECT_EQ(r.array->removeFirst(), 5);
  // After removeFirst the list is {1, 5, 2, 1, 3}. Removing duplicates keeps first occurrences,
  // giving {1, 5, 2, 3}. The three snapshots come from set, removeFirst and this call.
  r.array->removeDuplicates();
  EXPECT_EQ(r.array->array(), (List{1, 5, 2, 3}));  // first occurrences kept, in order
  EXPECT_EQ(r.snapshots.size(), 3U);
  // A second pass finds no duplicates, so no notification follows.
  r.array->removeDuplicates();
  EXPECT_EQ(r.snapshots.size(), 3U);
}

// Offsets refer to the list before the move; the moved elements land before the element that was
// at the destination.
TEST(KTThreadSafeArray, MoveFromOffsetsToOffset) {
  // Offsets come as a std::set, so they are sorted and unique.
  struct Case {
    std::set<ptrdiff_t> offsets;
    ptrdiff_t to;
    List expected;
  };
  // Trace of {1, 3} to 0: elements 2 and 4 are lifted out and placed before 1, giving {2, 4, 1, 3,
  // 5}. A destination of 5, equal to the count, places them at the end. Offset 5 and destination 6
  // are out of range and change nothing.
  const std::vector<Case> cases = {
      {{1, 3}, 0, {2, 4, 1, 3, 5}}, {{1, 3}, 5, {1, 3, 5, 2, 4}}, {{0}, 2, {2, 1, 3, 4, 5}},
      {{4}, 0, {5, 1, 2, 3, 4}},    {{0, 1}, 3, {3, 1, 2, 4, 5}}, {{2}, 2, {1, 2, 3, 4, 5}},
      {{5}, 0, {1, 2, 3, 4, 5}},    {{0}, 6, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    auto a = IntArray::create({1, 2, 3, 4, 5});
    a->move(c.offsets, c.to);
    EXPECT_EQ(a->array(), c.expected) << "to " << c.to;
  }
}

TEST(KTThreadSafeArray, IdentifiableElements) {
  struct Item {
    std::string id;
    int value = 0;
  };
  // Item has an `id` field, which the id-based lookups below use; two elements share the id "a".
  auto a = ktv::KTThreadSafeArray<Item>::create({{"a", 1}, {"b", 2}, {"a", 3}});
  // Found at index 1 although the value is 99, not 2: the search matches on the id.
  EXPECT_EQ(a->firstIndex(Item{"b", 99}), 1);
  EXPECT_EQ(a->indexOfElementWithId(std::string("a")), 0);
  EXPECT_EQ(a->indexOfElementWithId(std::string("z")), std::nullopt);
  // Both elements with id "a" are removed, which leaves only "b".
  a->removeElementWithId(std::string("a"));
  ASSERT_EQ(a->count(), 1U);
  EXPECT_EQ(a->first()->value, 2);
}

// A callback with a queue gets the list as it was right after each change, in order, even when
// more changes happen before it runs.
TEST(KTThreadSafeArray, QueuedCallbacksReceiveOneSnapshotPerChange) {
  // The first block on the callback queue waits on `gate`, so all three callbacks pile up before
  // any of them runs.
  ktv::DispatchQueue callbackQueue("test.array.callbacks");
  ktv::DispatchSemaphore gate(0);
  callbackQueue.async([gate] { gate.wait(); });  // holds the callbacks back
  auto a = IntArray::create();
  std::mutex mutex;
  std::vector<List> seen;
  a->addChangeCallback(callbackQueue, [&](const List& l) {
    std::lock_guard lock(mutex);
    seen.push_back(l);
  });
  // Three changes happen before any callback runs; each callback still gets the list as it was
  // after its own change.
  a->append(1);
  a->append(2);
  a->removeFirst();
  gate.signal();
  // The callbacks run on another thread, so `seen` is read under the mutex while polling.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return seen.size() == 3;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<List>{{1}, {1, 2}, {2}}));
}

TEST(KTThreadSafeArray, UnqueuedCallbacksRunOnTheWritersThreadInsideTheArraysQueue) {
  auto a = IntArray::create();
  std::string label;
  std::thread::id thread;
  a->addChangeCallback([&](const List&) {
    // current() gives the queue the calling code runs on, or null outside any queue.
    auto current = ktv::DispatchQueue::current();
    label = current ? current->label() : "";
    thread = std::this_thread::get_id();
  });
  a->append(1);
  // The callback runs inside the array's own serial queue, but on the thread that wrote.
  EXPECT_EQ(label, "com.example.threadSafeArray.serial");
  EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST(KTThreadSafeArray, QueuedCallbacksDoNothingOnceTheArrayIsGone) {
  ktv::DispatchQueue callbackQueue("test.array.gone");
  ktv::DispatchSemaphore gate(0);
  callbackQueue.async([gate] { gate.wait(); });
  std::atomic<int> calls{0};
  auto a = IntArray::create();
  a->addChangeCallback(callbackQueue, [&](const List&) { ++calls; });
  // This callback is queued behind the blocked gate block and has not run yet.
  a->append(1);
  // The array is destroyed before the queued callback gets its turn.
  a.reset();
  gate.signal();
  ktv::DispatchSemaphore drained(0);
  // This block is queued after the callback, so once it signals, the callback has had its turn.
  callbackQueue.async([drained] { drained.signal(); });
  ASSERT_TRUE(drained.wait(5.0));
  EXPECT_EQ(calls.load(), 0);
}

TEST(KTThreadSafeArray, CallbacksAreCalledInTheOrderAdded) {
  auto a = IntArray::create();
  std::string order;
  a->addChangeCallback([&](const List&) { order += "a"; });
  a->addChangeCallback([&](const List&) { order += "b"; });
  // A queued no-op callback on the shared callback queue; it must not change the order of the
  // callbacks without a queue.
  a->addChangeCallback(ktv::KTThreadSafeArrayCBQueue(), [](const List&) {});
  a->append(1);
  a->append(2);
  // Each change calls "a" and then "b", once per append.
  EXPECT_EQ(order, "abab");
  EXPECT_EQ(ktv::KTThreadSafeArrayCBQueue().label(), "com.example.threadSafeArray.cbQueue");
}

// Four threads each make 500 appends, with reads in between; every append adds one element and one
// notification, giving 2000 of each.
TEST(KTThreadSafeArray, ConcurrentWritersAndReaders) {
  auto a = IntArray::create();
  std::atomic<int> notifications{0};
  a->addChangeCallback([&](const List&) { ++notifications; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        a->append(t * 1000 + i);
        (void)a->last();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(a->count(), 2000U);
  EXPECT_EQ(notifications.load(), 2000);
}

TEST(KTThreadSafeArray, BindingEqualityHashAndStoredForm) {
  auto a = IntArray::create({1, 2});
  // The binding reads and writes index 1 through the array.
  auto binding = a->binding(1);
  EXPECT_EQ(binding.get(), 2);
  binding.set(5);
  EXPECT_EQ(a->array(), (List{1, 5}));
  auto b = IntArray::create({1, 5});
  // Arrays with the same content compare equal and give the same hash.
  EXPECT_TRUE(*a == *b);
  EXPECT_EQ(a->hashValue(), b->hashValue());
  *b += *a;
  EXPECT_EQ(b->array(), (List{1, 5, 1, 5}));
  EXPECT_FALSE(*a == *b);

  // The stored form keeps the list under the key "array".
  EXPECT_EQ(a->toJSON().dump(), R"({"array":[1,5]})");
  auto back = IntArray::fromJSON(a->toJSON());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->array(), (List{1, 5}));
  // An object without the key "array" gives no array.
  EXPECT_FALSE(IntArray::fromJSON(nlohmann::ordered_json::parse(R"({"list":[1]})")));
  a.reset();
  // Once the array is gone, the binding reads nullopt and ignores writes.
  EXPECT_EQ(binding.get(), std::nullopt);
  binding.set(1);  // no effect, no crash
}

}  // namespace
