// KTLocker: a named, non-recursive mutual-exclusion lock that runs bodies under it.
//
// - perform(label, body) takes the lock, records `label` as currentStackName and isLocked = true,
//   runs the body on the caller's thread, then clears both and releases the lock. It blocks while
//   another perform holds the lock. Calling perform on the same locker from inside its own body
//   deadlocks (the lock is not recursive): never nest.
// - open() makes perform run bodies at once without locking (so bodies may run concurrently);
//   close() restores locking. performAsync always locks, whatever isOpen says.
// - performAsync(label, body) returns at once; the body runs later on a fresh user-initiated queue
//   under the lock, and only if the locker still exists then (the block holds it weakly).
// - lock()/unlock() take and release the lock directly (no label, isLocked unchanged).
// Lockers are created with KTLocker::create() and shared through std::shared_ptr. An exception
// thrown by a body propagates to the caller of perform after the lock has been released.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ktv {

class KTLocker : public std::enable_shared_from_this<KTLocker> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  [[nodiscard]] static std::shared_ptr<KTLocker> create(std::string name);
  KTLocker(Passkey, std::string name);
  KTLocker(const KTLocker&) = delete;
  KTLocker& operator=(const KTLocker&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }

  // True while a perform body runs under the lock. Writable, as the framework's callers expect.
  [[nodiscard]] bool isLocked() const { return isLocked_.load(std::memory_order_acquire); }
  void setIsLocked(bool locked) { isLocked_.store(locked, std::memory_order_release); }

  // The label of the perform holding the lock; absent when free or when it gave no label.
  [[nodiscard]] std::optional<std::string> currentStackName() const;

  [[nodiscard]] bool isOpen() const { return isOpen_.load(std::memory_order_acquire); }

  // Runs `body` under the lock (see the class comment) and returns its result. `deferrable` has no
  // effect; it is kept for callers that pass it.
  template <class F>
  auto perform(std::optional<std::string_view> label, bool deferrable, F&& body) -> std::invoke_result_t<F&> {
    (void)deferrable;
    if (isOpen()) return body();
    Scope scope(*this, label);
    return body();
  }
  template <class F>
  auto perform(std::optional<std::string_view> label, F&& body) -> std::invoke_result_t<F&> {
    return perform(label, false, std::forward<F>(body));
  }
  template <class F>
  auto perform(F&& body) -> std::invoke_result_t<F&> {
    return perform(std::nullopt, false, std::forward<F>(body));
  }
  // perform with a label that lives for the whole program (a string literal): the label is not
  // copied, which keeps this path to one mutex and a few atomic stores.
  template <class F>
  auto performStatic(const char* staticLabel, F&& body) -> std::invoke_result_t<F&> {
    if (isOpen()) return body();
    StaticScope scope(*this, staticLabel);
    return body();
  }

  void lock() { lock_.lock(); }
  void unlock() { lock_.unlock(); }
  void open() { isOpen_.store(true, std::memory_order_release); }
  void close() { isOpen_.store(false, std::memory_order_release); }

  // Runs `body` later on a fresh queue, under the lock, if the locker still exists then.
  void performAsync(std::optional<std::string> label, std::function<void()> body);

  // Kept with the locker for callers that use them; no operation of the locker touches them.
  [[nodiscard]] std::mutex& lock2() { return lock2_; }
  [[nodiscard]] int queueCount() const { return queueCount_.load(std::memory_order_relaxed); }
  void setQueueCount(int count) { queueCount_.store(count, std::memory_order_relaxed); }

 private:
  // Holds the lock and the diagnostic state for one perform; undone on scope exit, also when the
  // body throws.
  class Scope {
   public:
    Scope(KTLocker& locker, std::optional<std::string_view> label) : locker_(locker) { locker_.enter(label); }
    ~Scope() { locker_.leave(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    KTLocker& locker_;
  };

  class StaticScope {
   public:
    StaticScope(KTLocker& locker, const char* label) : locker_(locker) {
      locker_.lock_.lock();
      locker_.staticStackName_.store(label, std::memory_order_release);
      locker_.isLocked_.store(true, std::memory_order_release);
    }
    ~StaticScope() {
      locker_.isLocked_.store(false, std::memory_order_release);
      locker_.staticStackName_.store(nullptr, std::memory_order_release);
      locker_.lock_.unlock();
    }
    StaticScope(const StaticScope&) = delete;
    StaticScope& operator=(const StaticScope&) = delete;

   private:
    KTLocker& locker_;
  };

  void enter(std::optional<std::string_view> label);
  void leave();

  const std::string name_;
  std::mutex lock_;
  std::atomic<bool> isLocked_{false};
  std::atomic<bool> isOpen_{false};
  // Guards currentStackName_ only, so diagnostics can read it while another thread holds lock_.
  mutable std::mutex nameMutex_;
  std::string currentStackName_;  // kept allocated between performs
  bool hasStackName_ = false;
  bool labelled_ = false;  // whether the perform holding lock_ set a name; written under lock_
  std::atomic<const char*> staticStackName_{nullptr};  // the label of a performStatic
  std::mutex lock2_;
  std::atomic<int> queueCount_{0};
};

}  // namespace ktv
