/*
 * Tests KTFastArray, an array wrapper that keeps a lookup from each element's id to its index. The
 * id comes from an id field, as in Clip, or from an id() member function, as in Tagged. Every
 * change (append, insert, remove, subscript assignment, sort, +=) must leave that lookup right,
 * and a copy or a derived array gets its own lookup. cachedFilter remembers filter results by key,
 * and any change drops them; a concurrent test reads it from several threads. JSON goes through
 * Clip's to_json and from_json under a "storage" key.
 */
#include "ktvantor/data/KTFastArray.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

struct Clip {
  int id;
  std::string name;
  bool operator==(const Clip&) const = default;
  // Orders by name only, and id plays no part; sort() and sorted() without a comparator use this.
  bool operator<(const Clip& other) const { return name < other.name; }
};

// nlohmann finds these overloads for ordered_json by argument-dependent lookup. at() in from_json
// throws when a key is missing.
void to_json(nlohmann::ordered_json& j, const Clip& c) {
  j = nlohmann::ordered_json{{"id", c.id}, {"name", c.name}};
}
void from_json(const nlohmann::ordered_json& j, Clip& c) {
  c = Clip{j.at("id").get<int>(), j.at("name").get<std::string>()};
}

// An element whose id is a member function.
struct Tagged {
  std::string tag;
  [[nodiscard]] const std::string& id() const { return tag; }
};

using Clips = ktv::KTFastArray<Clip>;

// Every id maps to the index of the first element with it.
void expectIndexConsistent(const Clips& clips) {
  // Checks every position, so repeated ids are covered: the indexed position must carry the same
  // id and must not come after k.
  for (std::size_t k = 0; k < clips.count(); ++k) {
    const auto at = clips.index(clips[k].id);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(clips[*at].id, clips[k].id);
    EXPECT_LE(*at, k);
  }
}

TEST(KTFastArray, LooksUpById) {
  Clips clips({{1, "a"}, {2, "b"}, {3, "c"}});
  // first and index accept an id or a whole element, and only the element's id is used, so the
  // name "ignored" has no effect.
  EXPECT_EQ(clips.first(2), (Clip{2, "b"}));
  EXPECT_EQ(clips.first(Clip{3, "ignored"}), (Clip{3, "c"}));
  EXPECT_EQ(clips.first(9), std::nullopt);
  EXPECT_EQ(clips.index(3), 2u);
  // An empty optional id finds nothing.
  EXPECT_EQ(clips.index(std::optional<int>()), std::nullopt);
  EXPECT_EQ(clips.index(Clip{1, ""}), 0u);

  ktv::KTFastArray<Tagged> tagged({{"x"}, {"y"}});
  // Tagged has no id field, so the lookup goes through its id() method.
  EXPECT_EQ(tagged.index(std::string("y")), 1u);
}

TEST(KTFastArray, EveryChangeKeepsTheIndexRight) {
  Clips clips({{1, "a"}, {2, "b"}, {3, "c"}});
  clips.append({4, "d"});
  // The order is now z0, a1, b2, c3, d4, so id 3 sits at index 3.
  clips.insert({0, "z"}, 0);
  EXPECT_EQ(clips.index(3), 3u);
  // An integer passed to remove is a position: index 1 holds a1, and the removed element is
  // returned. Passing a whole element removes by id and reports whether one was found.
  EXPECT_EQ(clips.remove(1), (Clip{1, "a"}));
  EXPECT_EQ(clips.index(4), 3u);
  EXPECT_TRUE(clips.remove(Clip{2, ""}));
  EXPECT_FALSE(clips.remove(Clip{2, ""}));
  EXPECT_EQ(clips.first(2), std::nullopt);
  clips[0] = Clip{7, "seven"};  // the subscript setter re-indexes
  EXPECT_EQ(clips.first(0), std::nullopt);
  EXPECT_EQ(clips.index(7), 0u);
  // Sorted by name, the elements seven7, c3 and d4 become c, d, seven.
  clips.sort();
  EXPECT_EQ(clips.array().front().name, "c");
  expectIndexConsistent(clips);
  clips += Clip{8, "h"};
  clips += std::vector<Clip>{{9, "i"}, {10, "j"}};
  clips += Clips({{11, "k"}});
  // The three forms of += add one element, a vector and another array, giving 3 + 1 + 2 + 1 = 7
  // elements.
  EXPECT_EQ(clips.count(), 7u);
  EXPECT_EQ(clips.index(11), 6u);
  expectIndexConsistent(clips);
  // A position past the end throws for remove, insert and subscript alike.
  EXPECT_THROW(clips.remove(99), std::out_of_range);
  EXPECT_THROW(clips.insert({1, "x"}, 99), std::out_of_range);
  EXPECT_THROW((void)clips[99], std::out_of_range);
}

TEST(KTFastArray, RepeatedIdsFindTheFirst) {
  Clips clips({{1, "first"}, {1, "second"}});
  EXPECT_EQ(clips.first(1)->name, "first");
  // After the first element is removed, the lookup must point id 1 at the remaining element, now
  // at index 0.
  clips.remove(0);
  EXPECT_EQ(clips.first(1)->name, "second");
}

TEST(KTFastArray, CachedFilterIsRecomputedAfterAChange) {
  Clips clips({{1, "a"}, {2, "bb"}});
  int calls = 0;
  const auto longNames = [&calls](const Clip& c) {
    ++calls;
    return c.name.size() > 1;
  };
  // Only "bb" is longer than one character, so the result holds one element.
  const auto before = clips.cachedFilter("long", longNames);
  EXPECT_EQ(before->count(), 1u);
  // A hit hands out the remembered result itself, not a copy.
  EXPECT_EQ(clips.cachedFilter("long", longNames).get(), before.get());
  EXPECT_EQ(calls, 2);  // one pass over two elements
  // Any change drops the remembered filters, so the next call runs the predicate again and returns
  // a new object.
  clips.append({3, "ccc"});
  const auto after = clips.cachedFilter("long", longNames);
  EXPECT_NE(after.get(), before.get());
  EXPECT_EQ(after->count(), 2u);
  // The filtered array has its own id lookup.
  EXPECT_EQ(after->first(3)->name, "ccc");
  EXPECT_EQ(before->count(), 1u);  // an earlier result stays as it was
  // A copy has remembered results of its own.
  Clips copy = clips;
  copy.append({4, "dddd"});
  EXPECT_EQ(copy.cachedFilter("long", longNames)->count(), 3u);
  // Appending to the copy did not touch the original's remembered result or elements.
  EXPECT_EQ(clips.cachedFilter("long", longNames)->count(), 2u);
}

TEST(KTFastArray, CachedFilterFromSeveralThreads) {
  std::vector<Clip> elements;
  for (int k = 0; k < 1000; ++k) elements.push_back({k, std::to_string(k)});
  // The array is const, so each thread only reads it through cachedFilter.
  const Clips clips(elements);
  std::vector<std::thread> threads;
  std::vector<std::size_t> counts(4);
  for (int t = 0; t < 4; ++t) {
    // Each thread writes only its own slot of counts, so the threads never write the same element.
    threads.emplace_back([&clips, &counts, t] {
      for (int k = 0; k < 50; ++k) {
        counts[t] =
            clips.cachedFilter("even" + std::to_string(k % 5), [](const Clip& c) { return c.id % 2 == 0; })
                ->count();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counts, std::vector<std::size_t>(4, 500));
}

TEST(KTFastArray, SequenceOperations) {
  const Clips clips({{3, "c"}, {1, "a"}, {2, "b"}});
  EXPECT_EQ(clips.map([](const Clip& c) { return c.id * 10; }), (std::vector<int>{30, 10, 20}));
  EXPECT_EQ(clips.compactMap(
                [](const Clip& c) { return c.id > 1 ? std::optional<std::string>(c.name) : std::nullopt; }),
            (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(clips.reduce(0, [](int sum, const Clip& c) { return sum + c.id; }), 6);
  EXPECT_EQ(clips.first([](const Clip& c) { return c.id < 3; })->name, "a");
  EXPECT_EQ(clips.firstIndex([](const Clip& c) { return c.name == "b"; }), 2u);
  // After id 1 is filtered out the order is 3, 2, and the filtered copy indexes id 2 at position
  // 1.
  EXPECT_EQ(clips.filter([](const Clip& c) { return c.id != 1; }).index(2), 1u);
  // Sorting by id gives 1, 2, 3, so id 3 is at index 2 in the new array, while the const original
  // keeps its order.
  const auto byId = clips.sorted([](const Clip& a, const Clip& b) { return a.id < b.id; });
  EXPECT_EQ(byId.index(3), 2u);
  EXPECT_EQ(clips.sorted().array().front().name, "a");
  EXPECT_EQ(clips.first()->id, 3);
  EXPECT_EQ(clips.last()->id, 2);
  EXPECT_FALSE(clips.isEmpty());
  EXPECT_TRUE(Clips().isEmpty());
  // first() and last() without an argument return the end elements, and nullopt when the array is
  // empty.
  EXPECT_EQ(Clips().first(), std::nullopt);
}

TEST(KTFastArray, Json) {
  const Clips clips({{1, "a"}, {2, "b"}});
  const auto j = nlohmann::ordered_json(clips);
  // ordered_json keeps key order, so the exact dump can be compared, and Clip's keys appear as
  // written by to_json.
  EXPECT_EQ(j.dump(), R"({"storage":[{"id":1,"name":"a"},{"id":2,"name":"b"}]})");
  const auto decoded = j.get<Clips>();
  EXPECT_EQ(decoded.array(), clips.array());
  // Decoding rebuilds the id lookup as well as the elements.
  EXPECT_EQ(decoded.index(2), 1u);
}

}  // namespace
