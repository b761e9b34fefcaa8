// KTThreadSafeDictionary<Key, Value>: a map guarded by a private serial queue, with deferred
// (write-behind) sets.
//
// - Reads and ordinary writes are synchronous submissions to the queue
//   ("works.tarvo.ktthreadsafedictionary.<n>"): atomic with respect to each other, blocking the
//   caller until done. valueOrCalc is not atomic (two callers may both compute; the later store
//   wins).
// - set(key, value, /*deferred=*/true) returns at once; the entry goes into a buffer and all
//   entries buffered within 0.5 seconds are merged into the published map in one step (one
//   notification), after which the buffer is empty. Reads do not see a deferred value before that
//   flush; a later ordinary write or removal is never undone by a flush.
// - After every change (the flush included) each change callback is told, in the order they were
//   added, with a snapshot of the map: on its queue synchronously when it has one (directly when
//   the writer already runs on that queue, or writes on the main thread for a main-queue
//   callback), otherwise directly. Both happen while the dictionary's
//   queue is held: a callback must not call into the same dictionary. Operations that change
//   nothing (removing an absent key, an empty merge) notify nobody.
// - save() writes {"dictionary": ...} as pretty-printed JSON (string keys as object keys, integer
//   keys as their decimal text, other keys as an array of alternating keys and values), creating
//   the parent folder and replacing the file atomically; it prints a line and returns false on
//   failure. load() gives nullptr when the file cannot be read or decoded.
// Dictionaries are created with create() and shared through std::shared_ptr; blocks that the
// dictionary submits hold it weakly and do nothing once it is gone (deferred sets not yet flushed
// are then dropped with it).
#pragma once

#include "ktvantor/core/KTLocker.hpp"
#include "ktvantor/core/detail/AtomicFile.hpp"
#include "ktvantor/core/detail/FreshQueue.hpp"
#include "ktvantor/core/detail/Guarded.hpp"
#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Print.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <concepts>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ktv {

namespace detail {
// The private queue of a new KTThreadSafeDictionary.
[[nodiscard]] DispatchQueue makeThreadSafeDictionaryQueue();

// Seconds between the first deferred set of a burst and its flush.
inline constexpr double kDictionaryFlushDelay = 0.5;

// The stored form of a map's entries (see KTThreadSafeDictionary).
template <class Map>
nlohmann::ordered_json encodeDictionaryEntries(const Map& map) {
  using Key = typename Map::key_type;
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  if constexpr (std::totally_ordered<Key>) {
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  }
  if constexpr (std::is_convertible_v<const Key&, std::string_view>) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (auto* entry : entries) object[std::string(std::string_view(entry->first))] = entry->second;
    return object;
  } else if constexpr (std::is_integral_v<Key> && !std::is_same_v<Key, bool>) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (auto* entry : entries) object[std::to_string(entry->first)] = entry->second;
    return object;
  } else {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (auto* entry : entries) {
      array.push_back(entry->first);
      array.push_back(entry->second);
    }
    return array;
  }
}

// The inverse of encodeDictionaryEntries; throws nlohmann::json exceptions or std::invalid_argument
// on a malformed document.
template <class Map>
Map decodeDictionaryEntries(const nlohmann::ordered_json& json) {
  using Key = typename Map::key_type;
  using Value = typename Map::mapped_type;
  Map map;
  if constexpr (std::is_constructible_v<Key, std::string> &&
                std::is_convertible_v<const Key&, std::string_view>) {
    if (!json.is_object()) throw std::invalid_argument("not an object");
    for (const auto& [key, value] : json.items())
      map.insert_or_assign(Key(std::string(key)), value.template get<Value>());
  } else if constexpr (std::is_integral_v<Key> && !std::is_same_v<Key, bool>) {
    if (!json.is_object()) throw std::invalid_argument("not an object");
    for (const auto& [text, value] : json.items()) {
      Key key{};
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), key);
      if (error != std::errc{} || end != text.data() + text.size())
        throw std::invalid_argument("bad key " + text);
      map.insert_or_assign(key, value.template get<Value>());
    }
  } else {
    if (!json.is_array() || json.size() % 2 != 0) throw std::invalid_argument("not an array of pairs");
    for (std::size_t i = 0; i < json.size(); i += 2) {
      map.insert_or_assign(json[i].template get<Key>(), json[i + 1].template get<Value>());
    }
  }
  return map;
}
}  // namespace detail

template <class Key, class Value, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<Key>>
class KTThreadSafeDictionary
    : public std::enable_shared_from_this<KTThreadSafeDictionary<Key, Value, Hash, KeyEqual>> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  using Map = std::unordered_map<Key, Value, Hash, KeyEqual>;

  // A change subscriber: `execute` receives the whole map after a change, on `queue` when given.
  struct Callback {
    std::function<void(const Map&)> execute;
    std::optional<DispatchQueue> queue;
  };

  [[nodiscard]] static std::shared_ptr<KTThreadSafeDictionary> create(Map map = {}) {
    return std::make_shared<KTThreadSafeDictionary>(Passkey{}, std::move(map));
  }
  KTThreadSafeDictionary(Passkey, Map map)
      : dictionary_(std::move(map)),
        bufferLocker_(KTLocker::create("KTThreadSafeDictionary.bufferLocker")),
        queue_(detail::makeThreadSafeDictionaryQueue()) {}
  KTThreadSafeDictionary(const KTThreadSafeDictionary&) = delete;
  KTThreadSafeDictionary& operator=(const KTThreadSafeDictionary&) = delete;

  // ---- Reads ----

  [[nodiscard]] std::optional<Value> operator[](const Key& key) const { return value(key); }
  [[nodiscard]] std::optional<Value> value(const Key& key) const {
    return read([&](const Map& m) { return find(m, key); });
  }
  // Reads without synchronisation: only for callers that know no write runs at the same time.
  [[nodiscard]] std::optional<Value> unsafeValue(const Key& key) const { return find(dictionary_, key); }
  [[nodiscard]] Map allElements() const {
    return read([](const Map& m) { return m; });
  }
  // The values, in no particular order.
  [[nodiscard]] std::vector<Value> array() const {
    return read([](const Map& m) {
      std::vector<Value> values;
      values.reserve(m.size());
      for (const auto& entry : m) values.push_back(entry.second);
      return values;
    });
  }
  [[nodiscard]] std::size_t count() const {
    return read([](const Map& m) { return m.size(); });
  }
  [[nodiscard]] bool isEmpty() const {
    return read([](const Map& m) { return m.empty(); });
  }
  // The smallest value by `less`; absent when empty.
  template <class Less>
  [[nodiscard]] std::optional<Value> min(Less&& less) const {
    return read([&](const Map& m) -> std::optional<Value> {
      auto it = std::min_element(m.begin(), m.end(),
                                 [&](const auto& a, const auto& b) { return less(a.second, b.second); });
      return it == m.end() ? std::nullopt : std::optional<Value>(it->second);
    });
  }
  // The value for `key`; when absent, `calc()` runs on the caller's thread with nothing held and a
  // value it gives is stored (with notification) and returned.
  template <class F>
  std::optional<Value> valueOrCalc(const Key& key, F&& calc) {
    if (auto existing = value(key)) return existing;
    std::optional<Value> computed = calc();
    if (computed) assign(key, computed);
    return computed;
  }

  // ---- Writes ----

  // The subscript setter: stores the value, or removes the key when absent.
  void assign(const Key& key, std::optional<Value> newValue) {
    if (newValue) {
      set(key, std::move(*newValue));
    } else {
      remove(key);
    }
  }
  // Stores the value now, or, when `deferred`, through the write-behind buffer (see the class
  // comment): the call then returns at once.
  void set(const Key& key, Value newValue, bool deferred = false) {
    if (deferred) {
      setDeferred(key, std::move(newValue));
      return;
    }
    modify([&](Map& m) {
      m.insert_or_assign(key, std::move(newValue));
      return true;
    });
  }
  // Replaces the whole content.
  void set(Map map) {
    modify([&](Map& m) {
      m = std::move(map);
      return true;
    });
  }
  // Merges the entries in one step.
  void batchSet(Map map) {
    modify([&](Map& m) { return merge(m, std::move(map)); });
  }
  // Merges the entries that `keyValue` derives from each element of `list`, in one step.
  template <class T, class F>
  void batchSet(const std::vector<T>& list, F&& keyValue) {
    modify([&](Map& m) {
      for (const auto& item : list) {
        auto [key, value] = keyValue(item);
        m.insert_or_assign(std::move(key), std::move(value));
      }
      return !list.empty();
    });
  }
  void remove(const Key& key) {
    modify([&](Map& m) { return m.erase(key) > 0; });
  }
  void remove(const std::vector<Key>& keys) {
    modify([&](Map& m) {
      std::size_t removed = 0;
      for (const auto& key : keys) removed += m.erase(key);
      return removed > 0;
    });
  }
  void clear() {
    modify([](Map& m) {
      if (m.empty()) return false;
      m.clear();
      return true;
    });
  }
  // Keeps only the entries whose value matches.
  template <class P>
  void filter(P&& keep) {
    modify(
        [&](Map& m) { return std::erase_if(m, [&](const auto& entry) { return !keep(entry.second); }) > 0; });
  }

  // ---- Change callbacks ----

  void addChangeCallback(std::optional<DispatchQueue> queue, std::function<void(const Map&)> execute) {
    auto callback = std::make_shared<const Callback>(Callback{std::move(execute), std::move(queue)});
    queue_.sync([&] { callbacks_.push_back(std::move(callback)); });
  }
  void addChangeCallback(std::function<void(const Map&)> execute) {
    addChangeCallback(std::nullopt, std::move(execute));
  }

  // ---- Stored form ----

  [[nodiscard]] nlohmann::ordered_json toJSON() const {
    nlohmann::ordered_json json;
    json["dictionary"] = read([](const Map& m) { return detail::encodeDictionaryEntries(m); });
    return json;
  }
  [[nodiscard]] static std::shared_ptr<KTThreadSafeDictionary> fromJSON(const nlohmann::ordered_json& json) {
    try {
      return create(detail::decodeDictionaryEntries<Map>(json.at("dictionary")));
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  // Writes the published content (see the class comment). Returns false after printing a line
  // when the file cannot be written.
  bool save(const std::filesystem::path& url) const {
    if (auto error = detail::writeFileAtomically(url, toJSON().dump(2) + "\n")) {
      print("Ooops! Something went wrong: " + *error);
      return false;
    }
    return true;
  }
  [[nodiscard]] static std::shared_ptr<KTThreadSafeDictionary> load(const std::filesystem::path& url) {
    auto text = detail::readWholeFile(url);
    if (!text) return nullptr;
    auto json = nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return nullptr;
    return fromJSON(json);
  }

 private:
  static std::optional<Value> find(const Map& m, const Key& key) {
    auto it = m.find(key);
    return it == m.end() ? std::nullopt : std::optional<Value>(it->second);
  }

  static bool merge(Map& into, Map from) {
    if (from.empty()) return false;
    for (auto& [key, value] : from) into.insert_or_assign(key, std::move(value));
    return true;
  }

  template <class F>
  auto read(F&& f) const {
    return queue_.sync([&]() -> decltype(auto) { return f(static_cast<const Map&>(dictionary_)); });
  }

  // Runs `f(map)` on the queue; notifies when it returns true.
  template <class F>
  void modify(F&& f) {
    queue_.sync([&] {
      if (f(dictionary_)) notify();
    });
  }

  // Runs on the queue, right after a change.
  void notify() {
    if (callbacks_.empty()) return;
    const Map snapshot = dictionary_;
    for (const auto& callback : callbacks_) {
      auto call = [&] {
        detail::invokeGuarded("KTThreadSafeDictionary change callback", callback->execute, snapshot);
      };
      if (callback->queue && !callback->queue->ownsCallingThread()) {
        callback->queue->sync(call);
      } else {
        call();
      }
    }
  }

  void setDeferred(const Key& key, Value newValue) {
    std::weak_ptr<KTThreadSafeDictionary> weak = this->weak_from_this();
    detail::executeOnFreshQueue(true, [weak, key, newValue = std::move(newValue)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      bool scheduleFlush = false;
      self->bufferLocker_->perform("KTThreadSafeDictionary.set.buffer", [&] {
        self->buffer_.insert_or_assign(key, std::move(newValue));
        if (self->bufferEmpty_) {
          self->bufferEmpty_ = false;
          scheduleFlush = true;
        }
      });
      if (scheduleFlush) self->scheduleFlush();
    });
  }

  void scheduleFlush() {
    std::weak_ptr<KTThreadSafeDictionary> weak = this->weak_from_this();
    detail::executeOnFreshQueueAfter(detail::kDictionaryFlushDelay, true, [weak] {
      if (auto self = weak.lock()) self->flush();
    });
  }

  // Publishes the buffered entries in one merge and empties the buffer. A flush that finds another
  // one running tries again later rather than leaving entries stranded in the buffer.
  void flush() {
    if (flushing_.exchange(true, std::memory_order_acq_rel)) {
      scheduleFlush();
      return;
    }
    bufferLocker_->perform("", [&] {
      Map pending;
      pending.swap(buffer_);
      bufferEmpty_ = true;
      modify([&](Map& m) { return merge(m, std::move(pending)); });
    });
    flushing_.store(false, std::memory_order_release);
  }

  Map dictionary_;           // confined to queue_
  Map buffer_;               // guarded by bufferLocker_
  bool bufferEmpty_ = true;  // guarded by bufferLocker_
  std::shared_ptr<KTLocker> bufferLocker_;
  std::atomic<bool> flushing_{false};
  DispatchQueue queue_;
  std::vector<std::shared_ptr<const Callback>> callbacks_;  // confined to queue_
};

}  // namespace ktv
