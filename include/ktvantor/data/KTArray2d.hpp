// A row-major two-dimensional table of plain values with a compact byte form.
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace ktv {

// Rows of exactly `rowCount` elements each (rowCount is the length of a row), stored row after
// row in `elements`. data() writes each element as its first bytesPerElement bytes in memory
// (zero-padded when bytesPerElement is larger than the element), row-major; the byte constructor
// reads them back, each element starting from emptyElement. rowCount and bytesPerElement are fixed
// at construction.
// Failure: a zero rowCount or bytesPerElement, a row whose byte count (rowCount * bytesPerElement)
// does not fit in std::size_t, a row of the wrong length and bytes that do not hold whole rows
// throw std::invalid_argument; a row index beyond count throws std::out_of_range; data() of a
// table whose bytes do not fit in memory throws std::length_error.
// A value like std::vector: concurrent reads are safe; a change needs exclusive access.
template <typename T>
requires std::is_trivially_copyable_v<T>
class KTArray2d {
 public:
  KTArray2d(std::size_t rowCount, std::size_t bytesPerElement)
      : rowCount_(rowCount), bytesPerElement_(bytesPerElement) {
    if (rowCount == 0 || bytesPerElement == 0) {
      throw std::invalid_argument("KTArray2d: rowCount and bytesPerElement must be positive");
    }
    if (rowCount > std::numeric_limits<std::size_t>::max() / bytesPerElement) {
      throw std::invalid_argument("KTArray2d: a row of " + std::to_string(rowCount) + " elements of " +
                                  std::to_string(bytesPerElement) + " bytes does not fit in memory");
    }
  }
  KTArray2d(const Data& withData, const T& emptyElement, std::size_t rowCount, std::size_t bytesPerElement)
      : KTArray2d(rowCount, bytesPerElement) {
    const std::size_t rowBytes = rowCount * bytesPerElement;
    if (withData.size() % rowBytes != 0) {
      throw std::invalid_argument("KTArray2d: " + std::to_string(withData.size()) +
                                  " bytes do not hold whole rows of " + std::to_string(rowBytes) + " bytes");
    }
    const std::size_t n = withData.size() / bytesPerElement;
    const std::size_t copied = std::min(bytesPerElement, sizeof(T));
    elements_.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      T element = emptyElement;
      std::memcpy(&element, withData.data() + k * bytesPerElement, copied);
      elements_.push_back(element);
    }
  }

  [[nodiscard]] std::size_t rowCount() const { return rowCount_; }
  [[nodiscard]] std::size_t bytesPerElement() const { return bytesPerElement_; }
  [[nodiscard]] const std::vector<T>& elements() const { return elements_; }

  void append(const std::vector<T>& row) {
    if (row.size() != rowCount_) {
      throw std::invalid_argument("KTArray2d.append: a row has " + std::to_string(rowCount_) +
                                  " elements, not " + std::to_string(row.size()));
    }
    elements_.insert(elements_.end(), row.begin(), row.end());
  }
  // Number of rows.
  [[nodiscard]] std::size_t count() const { return elements_.size() / rowCount_; }
  [[nodiscard]] bool isEmpty() const { return elements_.empty(); }
  [[nodiscard]] std::vector<T> operator[](std::size_t row) const {
    if (row >= count()) throw std::out_of_range("KTArray2d: row index out of range");
    const auto start = elements_.begin() + static_cast<std::ptrdiff_t>(row * rowCount_);
    return std::vector<T>(start, start + static_cast<std::ptrdiff_t>(rowCount_));
  }

  [[nodiscard]] Data data() const {
    if (elements_.size() > std::numeric_limits<std::size_t>::max() / bytesPerElement_) {
      throw std::length_error("KTArray2d.data: the bytes do not fit in memory");
    }
    Data bytes(elements_.size() * bytesPerElement_, 0);
    const std::size_t copied = std::min(bytesPerElement_, sizeof(T));
    for (std::size_t k = 0; k < elements_.size(); ++k) {
      std::memcpy(bytes.data() + k * bytesPerElement_, &elements_[k], copied);
    }
    return bytes;
  }

 private:
  std::size_t rowCount_;
  std::vector<T> elements_;
  std::size_t bytesPerElement_;
};

}  // namespace ktv
