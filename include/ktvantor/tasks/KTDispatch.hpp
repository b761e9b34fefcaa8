// KTDispatch: the process-wide keyed notification hub (KTDispatch::global()).
//
// - observe(key, myId, callback) registers an observer; remove(key, myId) removes every observer
//   with that key and id. Both may be called from any thread, also from inside a callback.
// - notify(key) returns at once. Notifications of one key are coalesced: 0.1 seconds after a
//   notify, every observer registered for the key at that moment is called once, in registration
//   order, on a background thread (never the caller's), outside the hub's lock. Further notifies of
//   the key before that delivery fold into it; a notify for a key nobody observes delivers nothing.
// The static functions act on global(); addObserver/removeObserver are the same operations on an
// instance reference.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ktv {

class KTDispatch {
 public:
  struct KTDispatchObserver {
    std::string observerId;
    std::string key;
    std::function<void()> callback;
  };

  [[nodiscard]] static KTDispatch& global();

  static void observe(const std::string& key, const std::string& myId, std::function<void()> callback);
  static void remove(const std::string& key, const std::string& myId);
  static void notify(const std::string& key);

  void addObserver(const std::string& key, const std::string& observerId, std::function<void()> callback);
  void removeObserver(const std::string& key, const std::string& observerId);

  // The observers registered for `key`, in registration order (a copy).
  [[nodiscard]] std::vector<KTDispatchObserver> observers(const std::string& key) const;

  KTDispatch(const KTDispatch&) = delete;
  KTDispatch& operator=(const KTDispatch&) = delete;

 private:
  KTDispatch() = default;
  void deliver(const std::string& key);

  mutable std::recursive_mutex lock_;
  std::vector<KTDispatchObserver> observerList_;  // guarded by lock_
  std::set<std::string> pendingKeys_;             // guarded by lock_
};

}  // namespace ktv
