// Queues against plain alternatives:
// - fire_and_forget: 100,000 Queue::execute(fast: true) blocks run to completion, against the same
//   blocks posted to an asio::thread_pool of two threads.
// - serial_async: 100,000 KTQueue.async blocks run to completion, against one std::thread draining
//   a mutex + condition-variable queue.
// - delay_lateness (figure): median lateness of Queue::execute(after: 0.01) over 200 runs, in
//   microseconds.
#include "support/Bench.hpp"

#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/tasks/KTQueue.hpp"
#include "ktvantor/tasks/Queue.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Blocks per timed iteration, the same on both sides of each comparison.
constexpr int kBlocks = 100'000;

// Counts blocks down and wakes the waiter after the last one.
class Countdown {
 public:
  explicit Countdown(int n) : remaining_(n) {}
  void done() {
    // fetch_sub returns the previous value, so only the call that takes the count from 1 to 0 sets
    // finished_. The flag is set under the mutex so that wait cannot miss the notify.
    if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(mutex_);
      finished_ = true;
      condition_.notify_all();
    }
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and the case where the last done() ran before wait
    // began.
    condition_.wait(lock, [&] { return finished_; });
  }

 private:
  std::atomic<int> remaining_;
  std::mutex mutex_;
  std::condition_variable condition_;
  bool finished_ = false;
};

void fire_and_forget_ours(benchmark::State& state) {
  for (auto _ : state) {
    Countdown countdown(kBlocks);
    for (int i = 0; i < kBlocks; ++i) ktv::Queue::execute(true, [&countdown] { countdown.done(); });
    countdown.wait();
  }
  // Items are iterations × 100,000, so reports show blocks per second.
  state.SetItemsProcessed(state.iterations() * kBlocks);
}
KTV_COMPARE(fire_and_forget_ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void fire_and_forget_baseline(benchmark::State& state) {
  // The pool is built outside the timed loop, so thread start-up is not timed; join waits for its
  // threads after the loop.
  asio::thread_pool pool(2);
  for (auto _ : state) {
    Countdown countdown(kBlocks);
    for (int i = 0; i < kBlocks; ++i) asio::post(pool, [&countdown] { countdown.done(); });
    countdown.wait();
  }
  pool.join();
  state.SetItemsProcessed(state.iterations() * kBlocks);
}
KTV_COMPARE(fire_and_forget_baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void serial_async_ours(benchmark::State& state) {
  // One queue serves every iteration, so its creation is not timed.
  ktv::KTQueue queue("bench", true);
  for (auto _ : state) {
    Countdown countdown(kBlocks);
    for (int i = 0; i < kBlocks; ++i) queue.async([&countdown] { countdown.done(); });
    countdown.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}
KTV_COMPARE(serial_async_ours)->Unit(benchmark::kMillisecond)->UseRealTime();

// One worker thread draining a mutex + condition-variable queue.
class DrainingThread {
 public:
  // worker_ is declared last, so the mutex, condition and deque already exist when the thread
  // starts run().
  DrainingThread() : worker_([this] { run(); }) {}
  ~DrainingThread() {
    {
      // stopping_ is set under the mutex, so run() cannot check it and then sleep past the notify.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    condition_.notify_one();
    worker_.join();
  }
  void async(std::function<void()> block) {
    {
      std::lock_guard lock(mutex_);
      blocks_.push_back(std::move(block));
    }
    condition_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> block;
      {
        std::unique_lock lock(mutex_);
        condition_.wait(lock, [&] { return stopping_ || !blocks_.empty(); });
        // A stopping thread still drains every queued block; it returns only once stopping and the
        // deque is empty.
        if (blocks_.empty()) return;
        block = std::move(blocks_.front());
        blocks_.pop_front();
      }
      // The block runs outside the lock, so async can enqueue more while it runs.
      block();
    }
  }

  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<std::function<void()>> blocks_;
  bool stopping_ = false;
  std::thread worker_;
};

void serial_async_baseline(benchmark::State& state) {
  DrainingThread thread;
  for (auto _ : state) {
    Countdown countdown(kBlocks);
    for (int i = 0; i < kBlocks; ++i) thread.async([&countdown] { countdown.done(); });
    countdown.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}
KTV_COMPARE(serial_async_baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void delay_lateness(benchmark::State& state) {
  constexpr int kRuns = 200;
  constexpr double kDelay = 0.01;
  std::vector<double> lateness;
  for (auto _ : state) {
    lateness.clear();
    for (int i = 0; i < kRuns; ++i) {
      ktv::DispatchSemaphore ran(0);
      std::chrono::steady_clock::time_point ranAt;
      const auto submitted = std::chrono::steady_clock::now();
      ktv::Queue::execute(kDelay, true, [&ranAt, ran] {
        ranAt = std::chrono::steady_clock::now();
        ran.signal();
      });
      // Waiting on the semaphore ensures ranAt has been written before it is read.
      ran.wait();
      // The due time is submission plus 10 ms. Example: a block that ran 10.2 ms after submission
      // counts as 200 µs late.
      const auto due = submitted + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(kDelay));
      lateness.push_back(std::chrono::duration<double, std::micro>(ranAt - due).count());
    }
  }
  // With one iteration there are 200 samples: the median is index 100 and p90 is index 180.
  std::sort(lateness.begin(), lateness.end());
  const double median = lateness[lateness.size() / 2];
  state.counters["median_us"] = median;
  state.counters["p90_us"] = lateness[lateness.size() * 9 / 10];
  ktvbench::figure("delay_lateness_us", median);
}
BENCHMARK(delay_lateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
