// KTThreadSafeArray<Element>: a list guarded by a private serial queue.
//
// - Every read and write is a synchronous submission to the queue
//   ("com.example.threadSafeArray.serial", user-initiated): each operation is atomic with respect to
//   the others and blocks the caller until done. On a free queue it runs on the caller's thread.
//   Read-then-write sequences are atomic only inside one operation (addOrUpdate,
//   removeAll(where), performToAllElements, perform).
// - After every operation that changes the list, each change callback is told, in the order they
//   were added, with one snapshot of the list taken right after that change: a callback with a
//   queue gets a barrier block on that queue (run only if the array still exists then); a callback
//   without a queue is called at once, on the writer's thread, while the array's queue is held, so
//   it must not call into the same array (that would deadlock; the dispatch layer aborts instead).
//   Operations that change nothing (an index out of range, nothing found or matched, an empty
//   input) notify nobody.
// - Indices are signed: -1 or count are simply out of range. Out-of-range reads give absent;
//   out-of-range writes do nothing (insert accepts 0...count).
// - Arrays are created with create() and shared through std::shared_ptr; blocks that the array
//   submits hold it weakly.
// KTThreadSafeArrayCBQueue() is a process-wide serial queue offered as a ready-made callback queue.
#pragma once

#include "ktvantor/core/Identifiable.hpp"
#include "ktvantor/core/detail/Guarded.hpp"
#include "ktvantor/platform/Dispatch.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <set>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ktv {

// The process-wide serial callback queue ("com.example.threadSafeArray.cbQueue", user-initiated),
// created on first use.
[[nodiscard]] const DispatchQueue& KTThreadSafeArrayCBQueue();

namespace detail {
// The private queue of a new KTThreadSafeArray.
[[nodiscard]] DispatchQueue makeThreadSafeArrayQueue();

template <class T>
concept Hashable = std::equality_comparable<T> && requires(const T& t) {
  { std::hash<T>{}(t) } -> std::convertible_to<std::size_t>;
};
}  // namespace detail

template <class Element>
class KTThreadSafeArray : public std::enable_shared_from_this<KTThreadSafeArray<Element>> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  using List = std::vector<Element>;
  using Index = std::ptrdiff_t;

  // A change subscriber: `execute` receives the whole list after a change, on `queue` when given.
  struct Callback {
    std::function<void(const List&)> execute;
    std::optional<DispatchQueue> queue;
  };

  // A getter/setter pair bound to one index (for user-interface lists). Both do nothing (get gives
  // absent) once the array is gone or the index is out of range.
  struct Binding {
    std::function<std::optional<Element>()> get;
    std::function<void(Element)> set;
  };

  [[nodiscard]] static std::shared_ptr<KTThreadSafeArray> create(List list = {}) {
    return std::make_shared<KTThreadSafeArray>(Passkey{}, std::move(list));
  }
  KTThreadSafeArray(Passkey, List list)
      : storage_(std::move(list)), queue_(detail::makeThreadSafeArrayQueue()) {}
  KTThreadSafeArray(const KTThreadSafeArray&) = delete;
  KTThreadSafeArray& operator=(const KTThreadSafeArray&) = delete;

  // ---- Reads ----

  [[nodiscard]] std::optional<Element> first() const {
    return read([](const List& l) { return l.empty() ? std::nullopt : std::optional<Element>(l.front()); });
  }
  [[nodiscard]] std::optional<Element> last() const {
    return read([](const List& l) { return l.empty() ? std::nullopt : std::optional<Element>(l.back()); });
  }
  [[nodiscard]] std::size_t count() const {
    return read([](const List& l) { return l.size(); });
  }
  [[nodiscard]] bool isEmpty() const {
    return read([](const List& l) { return l.empty(); });
  }
  // 0..<count, as of the call.
  [[nodiscard]] auto indices() const { return std::views::iota(Index{0}, static_cast<Index>(count())); }
  // A copy of the list.
  [[nodiscard]] List array() const {
    return read([](const List& l) { return l; });
  }
  [[nodiscard]] List allElements() const { return array(); }

  // The element at `index`; absent when out of range.
  [[nodiscard]] std::optional<Element> operator[](Index index) const { return get(index); }
  [[nodiscard]] std::optional<Element> get(Index index) const {
    return read([index](const List& l) {
      return inRange(l, index) ? std::optional<Element>(l[index]) : std::nullopt;
    });
  }

  template <class P>
  requires std::predicate<P&, const Element&>
  [[nodiscard]] std::optional<Element> first(P&& predicate) const {
    return read([&](const List& l) -> std::optional<Element> {
      auto it = std::find_if(l.begin(), l.end(), predicate);
      return it == l.end() ? std::nullopt : std::optional<Element>(*it);
    });
  }
  template <class P>
  requires std::predicate<P&, const Element&>
  [[nodiscard]] std::optional<Element> last(P&& predicate) const {
    return read([&](const List& l) -> std::optional<Element> {
      auto it = std::find_if(l.rbegin(), l.rend(), predicate);
      return it == l.rend() ? std::nullopt : std::optional<Element>(*it);
    });
  }
  template <class P>
  requires std::predicate<P&, const Element&>
  [[nodiscard]] std::optional<Index> firstIndex(P&& predicate) const {
    return read([&](const List& l) { return indexWhere(l, predicate); });
  }
  // The matching elements, as a list or as a new thread-safe array.
  template <class P>
  [[nodiscard]] List filter(P&& predicate) const {
    return read([&](const List& l) {
      List out;
      std::copy_if(l.begin(), l.end(), std::back_inserter(out), predicate);
      return out;
    });
  }
  template <class P>
  [[nodiscard]] std::shared_ptr<KTThreadSafeArray> filterArray(P&& predicate) const {
    return create(filter(std::forward<P>(predicate)));
  }
  template <class F>
  [[nodiscard]] auto map(F&& transform) const {
    using R = std::decay_t<std::invoke_result_t<F&, const Element&>>;
    return read([&](const List& l) {
      std::vector<R> out;
      out.reserve(l.size());
      for (const auto& e : l) out.push_back(transform(e));
      return out;
    });
  }
  template <class T, class F>
  [[nodiscard]] T reduce(T initial, F&& combine) const {
    return read([&](const List& l) {
      T result = std::move(initial);
      for (const auto& e : l) result = combine(std::move(result), e);
      return result;
    });
  }
  // Reads with a range test but without synchronisation: only for callers that know no write runs
  // at the same time (a concurrent write is a data race).
  [[nodiscard]] std::optional<Element> unsafeElement(Index index) const {
    return inRange(storage_, index) ? std::optional<Element>(storage_[index]) : std::nullopt;
  }

  [[nodiscard]] std::optional<Index> index(
      const Element& element) const requires std::equality_comparable<Element> {
    return read([&](const List& l) { return indexWhere(l, [&](const Element& e) { return e == element; }); });
  }
  // The index of the first element with the same identifier as `element`.
  [[nodiscard]] std::optional<Index> firstIndex(const Element& element) const requires Identifiable<Element> {
    return indexOfId(identifierOf(element));
  }
  template <class Id>
  [[nodiscard]] std::optional<Index> indexOfElementWithId(const Id& id) const requires Identifiable<Element> {
    return indexOfId(id);
  }

  // ---- Writes ----

  void append(Element element) {
    modify([&](List& l) {
      l.push_back(std::move(element));
      return true;
    });
  }
  void append(List list) {
    modify([&](List& l) {
      if (list.empty()) return false;
      l.insert(l.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
      return true;
    });
  }
  KTThreadSafeArray& operator+=(List list) {
    append(std::move(list));
    return *this;
  }
  // Appends a copy of the other array's content (read first, then appended).
  KTThreadSafeArray& operator+=(const KTThreadSafeArray& other) {
    append(other.array());
    return *this;
  }
  // Inserts before `index`; 0...count are valid, anything else does nothing.
  void insert(Element element, Index index) {
    modify([&](List& l) {
      if (index < 0 || index > static_cast<Index>(l.size())) return false;
      l.insert(l.begin() + index, std::move(element));
      return true;
    });
  }
  // The subscript setter: replaces the element at `index`; absent or out of range does nothing.
  void set(Index index, std::optional<Element> element) {
    if (!element) return;
    modify([&](List& l) {
      if (!inRange(l, index)) return false;
      l[index] = std::move(*element);
      return true;
    });
  }
  // remove(at:): removes the element at `index`; out of range does nothing.
  void removeAt(Index index) {
    modify([&](List& l) {
      if (!inRange(l, index)) return false;
      l.erase(l.begin() + index);
      return true;
    });
  }
  // Removes and returns the first element; absent (and nobody notified) when empty.
  std::optional<Element> removeFirst() {
    return modifyWithResult([](List& l, bool& changed) -> std::optional<Element> {
      if (l.empty()) return std::nullopt;
      std::optional<Element> first(std::move(l.front()));
      l.erase(l.begin());
      changed = true;
      return first;
    });
  }
  void removeAll() {
    modify([](List& l) {
      if (l.empty()) return false;
      l.clear();
      return true;
    });
  }
  void clear() { removeAll(); }
  template <class P>
  void removeAll(P&& predicate) {
    modify([&](List& l) { return std::erase_if(l, predicate) > 0; });
  }
  // Replaces the whole list.
  void set(List list) {
    modify([&](List& l) {
      l = std::move(list);
      return true;
    });
  }
  template <class Less>
  void sort(Less&& less) {
    modify([&](List& l) {
      std::stable_sort(l.begin(), l.end(), less);
      return !l.empty();
    });
  }
  template <class F>
  void performToAllElements(F&& transform) {
    modify([&](List& l) {
      for (auto& e : l) e = transform(e);
      return !l.empty();
    });
  }
  // Keeps the first occurrence of each element.
  void removeDuplicates() requires detail::Hashable<Element> {
    modify([](List& l) {
      std::unordered_set<Element> seen;
      const auto before = l.size();
      std::erase_if(l, [&](const Element& e) { return !seen.insert(e).second; });
      return l.size() != before;
    });
  }
  // Replaces the first equal element, or appends when there is none.
  void addOrUpdate(Element element) requires std::equality_comparable<Element> {
    modify([&](List& l) {
      auto it = std::find(l.begin(), l.end(), element);
      if (it == l.end()) {
        l.push_back(std::move(element));
      } else {
        *it = std::move(element);
      }
      return true;
    });
  }
  // Removes the first equal element, if any.
  void remove(const Element& element) requires std::equality_comparable<Element> {
    modify([&](List& l) {
      auto it = std::find(l.begin(), l.end(), element);
      if (it == l.end()) return false;
      l.erase(it);
      return true;
    });
  }
  // Removes every element with this identifier.
  template <class Id>
  void removeElementWithId(const Id& id) requires Identifiable<Element> {
    modify([&](List& l) {
      return std::erase_if(l, [&](const Element& e) { return identifierOf(e) == id; }) > 0;
    });
  }
  // Moves the elements at `offsets` (indices into the list before the move) so that they stand,
  // in their order, before the element that was at `toOffset` (count: at the end). Out-of-range
  // offsets or destination: nothing happens.
  void move(const std::set<Index>& offsets, Index toOffset) {
    modify([&](List& l) {
      const auto size = static_cast<Index>(l.size());
      if (offsets.empty() || toOffset < 0 || toOffset > size || *offsets.begin() < 0 ||
          *offsets.rbegin() >= size) {
        return false;
      }
      List moved;
      List kept;
      moved.reserve(offsets.size());
      kept.reserve(l.size() - offsets.size());
      Index destination = toOffset;
      for (Index i = 0; i < size; ++i) {
        if (offsets.contains(i)) {
          moved.push_back(std::move(l[i]));
          if (i < toOffset) --destination;
        } else {
          kept.push_back(std::move(l[i]));
        }
      }
      kept.insert(kept.begin() + destination, std::make_move_iterator(moved.begin()),
                  std::make_move_iterator(moved.end()));
      l = std::move(kept);
      return true;
    });
  }
  // Removes the element at `fromIndex` and inserts it at `toIndex` of the shortened list.
  void move(Index fromIndex, Index toIndex) {
    modify([&](List& l) {
      if (!inRange(l, fromIndex) || !inRange(l, toIndex)) return false;
      Element e = std::move(l[fromIndex]);
      l.erase(l.begin() + fromIndex);
      l.insert(l.begin() + toIndex, std::move(e));
      return true;
    });
  }
  // Runs `body` on the queue with the list. A body taking `List&` may change it and the change is
  // notified; a body taking `const List&` only reads. Returns the body's result.
  template <class F>
  decltype(auto) perform(F&& body) {
    if constexpr (std::is_invocable_v<F&, const List&>) {
      return read([&](const List& l) -> decltype(auto) { return body(l); });
    } else {
      return modifyWithResult([&](List& l, bool& changed) -> decltype(auto) {
        changed = true;
        return body(l);
      });
    }
  }

  // ---- Change callbacks ----

  void addChangeCallback(std::optional<DispatchQueue> queue, std::function<void(const List&)> execute) {
    auto callback = std::make_shared<const Callback>(Callback{std::move(execute), std::move(queue)});
    queue_.sync([&] { callbacks_.push_back(std::move(callback)); });
  }
  void addChangeCallback(std::function<void(const List&)> execute) {
    addChangeCallback(std::nullopt, std::move(execute));
  }

  [[nodiscard]] Binding binding(Index index) {
    std::weak_ptr<KTThreadSafeArray> weak = this->weak_from_this();
    return Binding{
        [weak, index]() -> std::optional<Element> {
          auto self = weak.lock();
          return self ? self->get(index) : std::nullopt;
        },
        [weak, index](Element element) {
          if (auto self = weak.lock()) self->set(index, std::move(element));
        },
    };
  }

  // ---- Equality, hashing, stored form ----

  // Compares the lists (each read on its own, never both queues at once).
  friend bool operator==(const KTThreadSafeArray& a,
                         const KTThreadSafeArray& b) requires std::equality_comparable<Element> {
    if (&a == &b) return true;
    const List left = a.array();
    return left == b.array();
  }
  [[nodiscard]] std::size_t hashValue() const requires detail::Hashable<Element> {
    return read([](const List& l) {
      std::size_t h = l.size();
      for (const auto& e : l) h ^= std::hash<Element>{}(e) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      return h;
    });
  }

  // {"array": [...]}
  [[nodiscard]] nlohmann::ordered_json toJSON() const {
    nlohmann::ordered_json json;
    json["array"] = array();
    return json;
  }
  // Absent when the JSON is not an object with an "array" of decodable elements.
  [[nodiscard]] static std::shared_ptr<KTThreadSafeArray> fromJSON(const nlohmann::ordered_json& json) {
    try {
      return create(json.at("array").template get<List>());
    } catch (const nlohmann::json::exception&) {
      return nullptr;
    }
  }

 private:
  static bool inRange(const List& l, Index index) {
    return index >= 0 && index < static_cast<Index>(l.size());
  }

  template <class P>
  static std::optional<Index> indexWhere(const List& l, P&& predicate) {
    auto it = std::find_if(l.begin(), l.end(), predicate);
    return it == l.end() ? std::nullopt : std::optional<Index>(it - l.begin());
  }

  template <class Id>
  std::optional<Index> indexOfId(const Id& id) const {
    return read([&](const List& l) {
      return indexWhere(l, [&](const Element& e) { return identifierOf(e) == id; });
    });
  }

  template <class F>
  auto read(F&& f) const {
    return queue_.sync([&]() -> decltype(auto) { return f(static_cast<const List&>(storage_)); });
  }

  // Runs `f(list)` on the queue; notifies when it returns true.
  template <class F>
  void modify(F&& f) {
    queue_.sync([&] {
      if (f(storage_)) notify();
    });
  }

  // Runs `f(list, changed)` on the queue and returns its result; notifies when it set `changed`.
  template <class F>
  decltype(auto) modifyWithResult(F&& f) {
    return queue_.sync([&]() -> decltype(auto) {
      bool changed = false;
      struct NotifyOnExit {
        KTThreadSafeArray* self;
        bool& changed;
        ~NotifyOnExit() {
          if (changed) self->notify();
        }
      } notifyOnExit{this, changed};
      return f(storage_, changed);
    });
  }

  // Runs on the queue, right after a change.
  void notify() {
    if (callbacks_.empty()) return;
    auto snapshot = std::make_shared<const List>(storage_);
    std::weak_ptr<KTThreadSafeArray> weak;
    for (const auto& callback : callbacks_) {
      if (callback->queue) {
        if (weak.expired()) weak = this->weak_from_this();
        callback->queue->asyncBarrier([weak, callback, snapshot] {
          if (weak.expired()) return;
          detail::invokeGuarded("KTThreadSafeArray change callback", callback->execute, *snapshot);
        });
      } else {
        detail::invokeGuarded("KTThreadSafeArray change callback", callback->execute, *snapshot);
      }
    }
  }

  List storage_;
  DispatchQueue queue_;
  std::vector<std::shared_ptr<const Callback>> callbacks_;  // confined to queue_
};

}  // namespace ktv
