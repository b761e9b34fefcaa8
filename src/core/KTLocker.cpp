/*
 * Serialises access through a lock that callers enter and leave, optionally labelling the current
 * holder. The label sits under its own mutex, so currentStackName can be read while another thread
 * holds the main lock. performAsync runs a body on a fresh queue inside a Scope made from the
 * locker and the label.
 */
#include "ktvantor/core/KTLocker.hpp"

#include "ktvantor/core/detail/FreshQueue.hpp"

namespace ktv {

std::shared_ptr<KTLocker> KTLocker::create(std::string name) {
  return std::make_shared<KTLocker>(Passkey{}, std::move(name));
}

KTLocker::KTLocker(Passkey, std::string name) : name_(std::move(name)) {}

// A label set by enter is used first, then the stored static name, otherwise nothing.
std::optional<std::string> KTLocker::currentStackName() const {
  {
    std::lock_guard guard(nameMutex_);
    if (hasStackName_) return currentStackName_;
  }
  if (const char* label = staticStackName_.load(std::memory_order_acquire)) return std::string(label);
  return std::nullopt;
}

void KTLocker::enter(std::optional<std::string_view> label) {
  lock_.lock();
  if (label) {
    std::lock_guard guard(nameMutex_);
    currentStackName_.assign(*label);
    hasStackName_ = true;
  }
  // Recorded so that leave clears only a name this entry set, leaving the static name as the
  // fallback.
  labelled_ = label.has_value();
  isLocked_.store(true, std::memory_order_release);
}

void KTLocker::leave() {
  isLocked_.store(false, std::memory_order_release);
  if (labelled_) {
    std::lock_guard guard(nameMutex_);
    hasStackName_ = false;
  }
  lock_.unlock();
}

void KTLocker::performAsync(std::optional<std::string> label, std::function<void()> body) {
  detail::executeOnFreshQueue(true,
                              [weak = weak_from_this(), label = std::move(label), body = std::move(body)] {
                                // The block holds only a weak reference, so if the locker is
                                // destroyed before the block runs, the body is dropped.
                                auto self = weak.lock();
                                if (!self) return;
                                Scope scope(*self, label);
                                body();
                              });
}

}  // namespace ktv
