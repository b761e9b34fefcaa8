// The last n samples of a signal and their range.
#pragma once

#include <cstddef>
#include <vector>

namespace ktv {

// A ring of the last `nValues` samples: once full, each new sample overwrites the oldest.
// minValue and maxValue are the range of the samples held (NaN samples are held but do not take
// part); both are 0 while no sample is held. A capacity of 0 holds nothing.
// Not synchronised: use from one thread at a time.
class RollingArray {
 public:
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
  void recomputeRange();

  std::size_t nValues_;
  float minValue_ = 0;
  float maxValue_ = 0;
  bool hasRange_ = false;  // some sample held is not NaN
  std::vector<float> values_;
  std::size_t currentIndex_ = 0;
};

}  // namespace ktv
