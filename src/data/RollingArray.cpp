#include "ktvantor/data/RollingArray.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace ktv {

namespace {

std::size_t checkedCapacity(std::size_t nValues) {
  if (nValues > RollingArray::kMaxValues) {
    throw std::length_error("RollingArray: " + std::to_string(nValues) + " samples are more than it holds");
  }
  return nValues;
}

}  // namespace

RollingArray::RollingArray(std::size_t nValues)
    : nValues_(checkedCapacity(nValues)), minQueue_(nValues), maxQueue_(nValues) {
  values_.reserve(nValues);
}

void RollingArray::add(float value) {
  if (nValues_ == 0) return;
  const std::size_t position = currentIndex_;
  if (values_.size() < nValues_) {
    values_.push_back(value);
  } else {
    // The oldest sample is overwritten; if it is queued, it is at the front.
    if (!minQueue_.empty() && minQueue_.front() == position) minQueue_.popFront();
    if (!maxQueue_.empty() && maxQueue_.front() == position) maxQueue_.popFront();
    values_[position] = value;
  }
  currentIndex_ = position + 1 == nValues_ ? 0 : position + 1;
  if (!std::isnan(value)) {
    // A queued sample that is not below (above) the new one can never be the minimum (maximum)
    // again: the new one outlives it.
    while (!minQueue_.empty() && values_[minQueue_.back()] >= value) minQueue_.popBack();
    minQueue_.pushBack(position);
    while (!maxQueue_.empty() && values_[maxQueue_.back()] <= value) maxQueue_.popBack();
    maxQueue_.pushBack(position);
  }
  minValue_ = minQueue_.empty() ? 0 : values_[minQueue_.front()];
  maxValue_ = maxQueue_.empty() ? 0 : values_[maxQueue_.front()];
}

void RollingArray::clear() {
  values_.clear();
  currentIndex_ = 0;
  minQueue_.clear();
  maxQueue_.clear();
  minValue_ = 0;
  maxValue_ = 0;
}

std::vector<float> RollingArray::orderedValues() const {
  if (values_.size() < nValues_) return values_;
  std::vector<float> ordered;
  ordered.reserve(values_.size());
  for (std::size_t k = 0; k < values_.size(); ++k)
    ordered.push_back(values_[(currentIndex_ + k) % values_.size()]);
  return ordered;
}

}  // namespace ktv
