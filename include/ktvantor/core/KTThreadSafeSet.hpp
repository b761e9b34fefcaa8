// KTThreadSafeSet<Element>: a set guarded by a private serial queue
// ("works.tarvo.ktthreadsafeset.<n>", background).
//
// - insert and remove are asynchronous: they return before the change is made; the queue keeps
//   their order, so a later contains/count from any thread sees every earlier change.
// - contains, count and isEmpty are synchronous and block the caller until the queue reaches them.
// - didSetCallback runs on the queue after each insert or remove (also when the insert found the
//   element already there); it must not call into the same set synchronously.
// Sets are created with create() and shared through std::shared_ptr; the blocks they submit hold
// them weakly and do nothing once the set is gone.
#pragma once

#include "ktvantor/core/detail/Guarded.hpp"
#include "ktvantor/platform/Dispatch.hpp"

#include <functional>
#include <memory>
#include <unordered_set>
#include <utility>

namespace ktv {

namespace detail {
[[nodiscard]] DispatchQueue makeThreadSafeSetQueue();
}

template <class Element, class Hash = std::hash<Element>, class Equal = std::equal_to<Element>>
class KTThreadSafeSet : public std::enable_shared_from_this<KTThreadSafeSet<Element, Hash, Equal>> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  using Set = std::unordered_set<Element, Hash, Equal>;

  [[nodiscard]] static std::shared_ptr<KTThreadSafeSet> create() {
    return std::make_shared<KTThreadSafeSet>(Passkey{});
  }
  explicit KTThreadSafeSet(Passkey) : queue_(detail::makeThreadSafeSetQueue()) {}
  KTThreadSafeSet(const KTThreadSafeSet&) = delete;
  KTThreadSafeSet& operator=(const KTThreadSafeSet&) = delete;

  void insert(Element element) {
    submit([element = std::move(element)](Set& s) mutable { s.insert(std::move(element)); });
  }
  void remove(Element element) {
    submit([element = std::move(element)](Set& s) { s.erase(element); });
  }
  [[nodiscard]] bool contains(const Element& element) const {
    return queue_.sync([&] { return set_.contains(element); });
  }
  [[nodiscard]] std::size_t count() const {
    return queue_.sync([&] { return set_.size(); });
  }
  [[nodiscard]] bool isEmpty() const {
    return queue_.sync([&] { return set_.empty(); });
  }

  // Replaces the callback; takes effect for changes not yet made (queue order).
  void setDidSetCallback(std::function<void()> callback) {
    queue_.sync([&] { didSetCallback_ = std::move(callback); });
  }

 private:
  template <class F>
  void submit(F&& change) {
    queue_.async([weak = this->weak_from_this(), change = std::forward<F>(change)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      change(self->set_);
      if (self->didSetCallback_)
        detail::invokeGuarded("KTThreadSafeSet didSetCallback", self->didSetCallback_);
    });
  }

  Set set_;                               // confined to queue_
  std::function<void()> didSetCallback_;  // confined to queue_
  DispatchQueue queue_;
};

}  // namespace ktv
