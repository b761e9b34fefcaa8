// The last n samples of a signal and their range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ktv {

// A ring of the last `nValues` samples: once full, each new sample overwrites the oldest.
// minValue and maxValue are the range of the samples held (NaN samples are held but do not take
// part); both are 0 while no sample is held. A capacity of 0 holds nothing.
// add() takes amortised constant time whatever the signal: the range is kept with two monotonic
// queues (the samples that can still become the minimum or the maximum), at most 2 * nValues
// 32-bit positions beside the ring. A capacity above kMaxValues (16 GiB of samples) throws
// std::length_error.
// Not synchronised: use from one thread at a time.
class RollingArray {
 public:
  static constexpr std::size_t kMaxValues = 0xFFFFFFFF;

  explicit RollingArray(std::size_t nValues);

  void add(float value);
  void clear();

  [[nodiscard]] std::size_t nValues() const { return nValues_; }
  [[nodiscard]] float minValue() const { return minValue_; }
  [[nodiscard]] float maxValue() const { return maxValue_; }
  // The ring as stored: values()[currentIndex()] is the next to be overwritten once full.
  [[nodiscard]] const std::vector<float>& values() const { return values_; }
  [[nodiscard]] std::size_t currentIndex() const { return currentIndex_; }
  [[nodiscard]] std::size_t count() const { return values_.size(); }
  // The samples held, oldest first.
  [[nodiscard]] std::vector<float> orderedValues() const;

 private:
  // A double-ended queue of ring positions in a buffer of fixed capacity.
  class PositionQueue {
   public:
    // The slots are left uninitialised: only those in use are ever touched.
    explicit PositionQueue(std::size_t capacity)
        : slots_(capacity == 0 ? nullptr : new std::uint32_t[capacity]), capacity_(capacity) {}
    PositionQueue(const PositionQueue& other) : PositionQueue(other.capacity_) { *this = other; }
    PositionQueue& operator=(const PositionQueue& other) {
      if (this == &other) return *this;
      if (capacity_ != other.capacity_) *this = PositionQueue(other.capacity_);
      head_ = other.head_;
      size_ = other.size_;
      for (std::size_t k = 0; k < size_; ++k) slots_[wrap(head_ + k)] = other.slots_[wrap(head_ + k)];
      return *this;
    }
    PositionQueue(PositionQueue&&) noexcept = default;
    PositionQueue& operator=(PositionQueue&&) noexcept = default;
    ~PositionQueue() = default;
    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] std::size_t front() const { return slots_[head_]; }
    [[nodiscard]] std::size_t back() const { return slots_[wrap(head_ + size_ - 1)]; }
    void pushBack(std::size_t position) {
      slots_[wrap(head_ + size_++)] = static_cast<std::uint32_t>(position);
    }
    void popBack() { --size_; }
    void popFront() {
      head_ = wrap(head_ + 1);
      --size_;
    }
    void clear() { head_ = size_ = 0; }

   private:
    [[nodiscard]] std::size_t wrap(std::size_t k) const { return k >= capacity_ ? k - capacity_ : k; }
    std::unique_ptr<std::uint32_t[]> slots_;
    std::size_t capacity_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
  };

  std::size_t nValues_;
  float minValue_ = 0;
  float maxValue_ = 0;
  std::vector<float> values_;
  std::size_t currentIndex_ = 0;
  // Positions of samples still held, oldest first, that no later sample undercuts (rising
  // values) or exceeds (falling values); the fronts hold the minimum and the maximum. NaN samples
  // are not queued.
  PositionQueue minQueue_;
  PositionQueue maxQueue_;
};

}  // namespace ktv
