#include "ktvantor/data/RollingArray.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace ktv {

RollingArray::RollingArray(std::size_t nValues) : nValues_(nValues) {
  values_.reserve(nValues);
}

void RollingArray::add(float value) {
  if (nValues_ == 0) return;
  std::optional<float> replaced;
  if (values_.size() < nValues_) {
    values_.push_back(value);
  } else {
    replaced = values_[currentIndex_];
    values_[currentIndex_] = value;
  }
  currentIndex_ = (currentIndex_ + 1) % nValues_;
  // Only losing the current minimum or maximum needs a full pass.
  if (replaced && hasRange_ && (*replaced == minValue_ || *replaced == maxValue_)) {
    recomputeRange();
    return;
  }
  if (std::isnan(value)) return;
  if (!hasRange_) {
    minValue_ = maxValue_ = value;
    hasRange_ = true;
  } else {
    minValue_ = std::min(minValue_, value);
    maxValue_ = std::max(maxValue_, value);
  }
}

void RollingArray::clear() {
  values_.clear();
  currentIndex_ = 0;
  minValue_ = 0;
  maxValue_ = 0;
  hasRange_ = false;
}

std::vector<float> RollingArray::orderedValues() const {
  if (values_.size() < nValues_) return values_;
  std::vector<float> ordered;
  ordered.reserve(values_.size());
  for (std::size_t k = 0; k < values_.size(); ++k)
    ordered.push_back(values_[(currentIndex_ + k) % values_.size()]);
  return ordered;
}

void RollingArray::recomputeRange() {
  hasRange_ = false;
  for (float v : values_) {
    if (std::isnan(v)) continue;
    if (!hasRange_) {
      minValue_ = maxValue_ = v;
      hasRange_ = true;
    } else {
      if (v < minValue_) minValue_ = v;
      if (v > maxValue_) maxValue_ = v;
    }
  }
  if (!hasRange_) minValue_ = maxValue_ = 0;
}

}  // namespace ktv
