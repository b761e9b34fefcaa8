// KTConcurrentArray<Element>: a reader/writer list on a private concurrent queue
// ("SynchronizedArrayAccess").
//
// - Reads (count, first, get) are synchronous and run in parallel with each other.
// - Writes (append, remove, set) are asynchronous barriers: they return at once, wait for reads in
//   progress and hold back later reads until done. A read issued after a write on the same thread
//   sees it (queue order).
// - Indices out of range: get gives absent, remove and set do nothing (set prints a line, since
//   the caller was told the index must be in range).
// Arrays are created with create() and shared through std::shared_ptr; the write blocks hold them
// weakly and do nothing once the array is gone.
#pragma once

#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Print.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ktv {

namespace detail {
[[nodiscard]] DispatchQueue makeConcurrentArrayQueue();
}

template <class Element>
class KTConcurrentArray : public std::enable_shared_from_this<KTConcurrentArray<Element>> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  using List = std::vector<Element>;
  using Index = std::ptrdiff_t;

  [[nodiscard]] static std::shared_ptr<KTConcurrentArray> create(List list = {}) {
    return std::make_shared<KTConcurrentArray>(Passkey{}, std::move(list));
  }
  KTConcurrentArray(Passkey, List list)
      : array_(std::move(list)), accessQueue_(detail::makeConcurrentArrayQueue()) {}
  KTConcurrentArray(const KTConcurrentArray&) = delete;
  KTConcurrentArray& operator=(const KTConcurrentArray&) = delete;

  void append(Element element) {
    write([element = std::move(element)](List& l) mutable { l.push_back(std::move(element)); });
  }
  // remove(at:); out of range does nothing.
  void removeAt(Index index) {
    write([index](List& l) {
      if (inRange(l, index)) l.erase(l.begin() + index);
    });
  }
  [[nodiscard]] std::size_t count() const {
    return accessQueue_.sync([&] { return array_.size(); });
  }
  [[nodiscard]] std::optional<Element> first() const {
    return accessQueue_.sync(
        [&] { return array_.empty() ? std::nullopt : std::optional<Element>(array_.front()); });
  }
  // The subscript getter; absent when out of range.
  [[nodiscard]] std::optional<Element> operator[](Index index) const { return get(index); }
  [[nodiscard]] std::optional<Element> get(Index index) const {
    return accessQueue_.sync(
        [&] { return inRange(array_, index) ? std::optional<Element>(array_[index]) : std::nullopt; });
  }
  // The subscript setter.
  void set(Index index, Element element) {
    write([index, element = std::move(element)](List& l) mutable {
      if (inRange(l, index)) {
        l[index] = std::move(element);
      } else {
        print("KTConcurrentArray: index " + std::to_string(index) + " out of range (count " +
              std::to_string(l.size()) + "), nothing set");
      }
    });
  }

 private:
  static bool inRange(const List& l, Index index) {
    return index >= 0 && index < static_cast<Index>(l.size());
  }

  template <class F>
  void write(F&& change) {
    accessQueue_.asyncBarrier([weak = this->weak_from_this(), change = std::forward<F>(change)]() mutable {
      if (auto self = weak.lock()) change(self->array_);
    });
  }

  List array_;  // read by sync blocks, written by barrier blocks of accessQueue_
  DispatchQueue accessQueue_;
};

}  // namespace ktv
