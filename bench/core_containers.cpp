// Thread-safe containers against a std::mutex-guarded standard container, called from one thread.
//
// The first comparisons run while the process has no other thread: the C library's mutex then
// skips its atomic instructions, and so does a free serial queue's inline `sync`. The "_mt"
// comparisons repeat two of them after a second thread has started (as in any application that
// uses the worker pool), where both sides pay for atomic instructions. They run last, because a
// process never becomes single-threaded again.
#include "support/Bench.hpp"

#include "ktvantor/core/KTThreadSafeArray.hpp"
#include "ktvantor/core/KTThreadSafeDictionary.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kElements = 1024;  // power of two: index = i & (kElements - 1)

// A vector behind a mutex: the baseline's container.
template <class T>
struct MutexVector {
  std::mutex mutex;
  std::vector<T> items;
  void append(T v) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(v));
  }
  std::optional<T> get(std::ptrdiff_t i) {
    std::lock_guard lock(mutex);
    if (i < 0 || i >= static_cast<std::ptrdiff_t>(items.size())) return std::nullopt;
    return items[i];
  }
  void clear() {
    std::lock_guard lock(mutex);
    items.clear();
  }
};

template <class K, class V>
struct MutexMap {
  std::mutex mutex;
  std::unordered_map<K, V> map;
  void set(const K& k, V v) {
    std::lock_guard lock(mutex);
    map.insert_or_assign(k, std::move(v));
  }
  std::optional<V> value(const K& k) {
    std::lock_guard lock(mutex);
    auto it = map.find(k);
    return it == map.end() ? std::nullopt : std::optional<V>(it->second);
  }
};

void array_append_ours(benchmark::State& state) {
  auto array = ktv::KTThreadSafeArray<int>::create();
  int i = 0;
  for (auto _ : state) {
    array->append(i);
    if ((++i & 0xFFFFF) == 0) array->removeAll();  // keep memory bounded, as the baseline does
  }
}
KTV_COMPARE(array_append_ours);

void array_append_baseline(benchmark::State& state) {
  MutexVector<int> array;
  int i = 0;
  for (auto _ : state) {
    array.append(i);
    if ((++i & 0xFFFFF) == 0) array.clear();
  }
}
KTV_COMPARE(array_append_baseline);

void array_get_ours(benchmark::State& state) {
  std::vector<int> initial(kElements);
  for (int i = 0; i < kElements; ++i) initial[i] = i;
  auto array = ktv::KTThreadSafeArray<int>::create(initial);
  std::ptrdiff_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(array->get(i++ & (kElements - 1)));
}
KTV_COMPARE(array_get_ours);

void array_get_baseline(benchmark::State& state) {
  MutexVector<int> array;
  for (int i = 0; i < kElements; ++i) array.append(i);
  std::ptrdiff_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(array.get(i++ & (kElements - 1)));
}
KTV_COMPARE(array_get_baseline);

void dict_set_ours(benchmark::State& state) {
  auto dict = ktv::KTThreadSafeDictionary<int, int>::create();
  int i = 0;
  for (auto _ : state) {
    dict->set(i & (kElements - 1), i);
    ++i;
  }
}
KTV_COMPARE(dict_set_ours);

void dict_set_baseline(benchmark::State& state) {
  MutexMap<int, int> dict;
  int i = 0;
  for (auto _ : state) {
    dict.set(i & (kElements - 1), i);
    ++i;
  }
}
KTV_COMPARE(dict_set_baseline);

void dict_get_ours(benchmark::State& state) {
  auto dict = ktv::KTThreadSafeDictionary<int, int>::create();
  for (int i = 0; i < kElements; ++i) dict->set(i, i);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(dict->value(i++ & (kElements - 1)));
}
KTV_COMPARE(dict_get_ours);

void dict_get_baseline(benchmark::State& state) {
  MutexMap<int, int> dict;
  for (int i = 0; i < kElements; ++i) dict.set(i, i);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(dict.value(i++ & (kElements - 1)));
}
KTV_COMPARE(dict_get_baseline);

// Makes the process multi-threaded for good (the thread itself only sleeps).
void startSecondThread() {
  static const bool started = [] {
    std::thread([] { std::this_thread::sleep_for(std::chrono::hours(24)); }).detach();
    return true;
  }();
  (void)started;
}

// A comparison run again once the process is multi-threaded.
template <void (*Run)(benchmark::State&)>
void multiThreaded(benchmark::State& state) {
  startSecondThread();
  Run(state);
}
KTV_COMPARE(multiThreaded<array_get_ours>)->Name("array_get_mt_ours");
KTV_COMPARE(multiThreaded<array_get_baseline>)->Name("array_get_mt_baseline");
KTV_COMPARE(multiThreaded<dict_set_ours>)->Name("dict_set_mt_ours");
KTV_COMPARE(multiThreaded<dict_set_baseline>)->Name("dict_set_mt_baseline");

}  // namespace
