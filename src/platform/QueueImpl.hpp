// The shared state behind a DispatchQueue handle.
#pragma once

#include "ktvantor/platform/Dispatch.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ktv::detail {

struct PoolJob;

// Hands a waiting `sync` caller its turn on a queue.
class SyncTurn {
 public:
  void grant() {
    std::lock_guard lock(mutex_);
    granted_ = true;
    cv_.notify_one();
  }
  void await() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return granted_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool granted_ = false;
};

// A FIFO that allocates nothing until its first push and keeps its capacity afterwards (queues
// made for a single block, as fire-and-forget calls make them, never allocate one).
template <class T>
class Fifo {
 public:
  [[nodiscard]] bool empty() const { return head_ == items_.size(); }
  void push_back(T value) { items_.push_back(std::move(value)); }
  // Moves up to `limit` items from the front to the end of `out`.
  void popFrontInto(std::vector<T>& out, std::size_t limit) {
    const std::size_t n = std::min(limit, items_.size() - head_);
    const auto first = items_.begin() + static_cast<std::ptrdiff_t>(head_);
    out.insert(out.end(), std::make_move_iterator(first),
               std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
    head_ += n;
    compact();
  }
  // Puts items back at the front, in their order (the rare path: a drain handing over mid-batch).
  template <class It>
  void pushFront(It first, It last) {
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(head_), first, last);
  }
  T& front() { return items_[head_]; }
  void pop_front() {
    items_[head_] = T();
    ++head_;
    compact();
  }

 private:
  // Drops the consumed front once it is all or most of the storage.
  void compact() {
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  std::vector<T> items_;
  std::size_t head_ = 0;
};

class QueueImpl : public QueueCore, public std::enable_shared_from_this<QueueImpl> {
 public:
  // global: concurrent without barriers (the process-wide queues and unordered ones).
  enum class Role : std::uint8_t { serial, concurrent, global, main };

  QueueImpl(std::string label, Role role, QoS qos)
      : QueueCore(role == Role::serial), role_(role), qos_(qos), label_(std::move(label)) {}
  // A queue whose label is made by `makeLabel(labelArgument)` when first asked for.
  QueueImpl(LabelMaker makeLabel, std::uint64_t labelArgument, Role role, QoS qos)
      : QueueCore(role == Role::serial),
        role_(role),
        qos_(qos),
        makeLabel_(makeLabel),
        labelArgument_(labelArgument) {}
  ~QueueImpl() { delete madeLabel_.load(std::memory_order_acquire); }
  QueueImpl(const QueueImpl&) = delete;
  QueueImpl& operator=(const QueueImpl&) = delete;

  [[nodiscard]] const std::string& label() const {
    if (makeLabel_ == nullptr) return label_;
    if (const std::string* made = madeLabel_.load(std::memory_order_acquire)) return *made;
    auto made = std::make_unique<const std::string>(makeLabel_(labelArgument_));
    const std::string* expected = nullptr;
    if (madeLabel_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel))
      return *made.release();
    return *expected;  // another thread made it first
  }

  void async(Block block, bool barrier);
  // Submits a block whose deadline has come (delayed submissions, timer firings): it gets a
  // worker even when the pool is at its width.
  void asyncDue(Block block);
  void sync(FunctionRef<void()> f, bool barrier);
  // Runs a job the worker pool took for this queue.
  void runPoolJob(PoolJob&& job);
  // Runs the queue's pending blocks on the calling thread (main queue: from the run loop).
  void drain();

  [[nodiscard]] bool isCurrent() const;
  [[nodiscard]] static std::shared_ptr<QueueImpl> current();

  const Role role_;
  const QoS qos_;

 private:
  struct Item {
    Block block;
    SyncTurn* turn = nullptr;  // a sync caller waiting for its turn
    bool barrier = false;
  };

  // Serial queues.
  void serialAsync(Block block);
  void serialSync(FunctionRef<void()> f);
  void scheduleDrain();
  friend class QueueCore;
  // Concurrent queues.
  void concurrentAsync(Block block, bool barrier, bool overcommit = false);
  void concurrentSync(FunctionRef<void()> f, bool barrier);
  // Counts a block in as running when nothing holds it back; caller holds mutex_.
  bool admitConcurrentLocked(bool barrier);
  void startConcurrent(Block block, bool barrier, bool overcommit = false);
  void finishConcurrent(bool barrier);
  void runBlock(const Block& block);

  const std::string label_;
  // Lazily labelled queues (made per call, whose label is rarely read): the label is built on
  // first use.
  const LabelMaker makeLabel_ = nullptr;
  const std::uint64_t labelArgument_ = 0;
  mutable std::atomic<const std::string*> madeLabel_{nullptr};

  std::mutex mutex_;
  Fifo<Item> items_;
  int running_ = 0;             // concurrent: ordinary blocks running
  bool barrierActive_ = false;  // concurrent: a barrier block is running
};

// Reports a programming error that would otherwise hang or corrupt state, then aborts.
[[noreturn]] void fatalMisuse(const std::string& message);

}  // namespace ktv::detail

namespace ktv::detail {
// Posts a block to the main thread: the installed toolkit poster, else RunLoop::main().
void postToMainLoop(Block block);
}  // namespace ktv::detail
