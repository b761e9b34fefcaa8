// Arrays of plain values kept in one preallocated byte buffer that never grows.
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace ktv {

// Up to `size` elements of a trivially copyable T in one contiguous buffer of size * dataSize
// bytes, `count` of them in use. The buffer is allocated once; append stops at capacity (it
// returns false and changes nothing). Indices at or beyond count throw std::out_of_range; a size
// whose byte count does not fit in std::size_t throws std::length_error.
// A value like std::vector: concurrent reads are safe; a change needs exclusive access.
template <typename T>
requires std::is_trivially_copyable_v<T>
class KTFixedSizeArray {
 public:
  // Writes through the subscript.
  class Reference {
   public:
    Reference& operator=(const T& value) {
      owner_->set(index_, value);
      return *this;
    }
    Reference& operator=(const Reference& other) { return *this = static_cast<T>(other); }
    operator T() const { return owner_->get(index_); }  // NOLINT(google-explicit-constructor)

   private:
    friend class KTFixedSizeArray;
    Reference(KTFixedSizeArray* owner, std::size_t index) : owner_(owner), index_(index) {}
    KTFixedSizeArray* owner_;
    std::size_t index_;
  };

  // An empty array with room for size elements.
  explicit KTFixedSizeArray(std::size_t size) : size_(size), data_(byteCount(size)) {}
  // A full array holding elements.
  explicit KTFixedSizeArray(const std::vector<T>& elements)
      : size_(elements.size()), count_(elements.size()), data_(elements.size() * sizeof(T)) {
    if (!elements.empty()) std::memcpy(data_.data(), elements.data(), data_.size());
  }

  [[nodiscard]] static constexpr std::size_t dataSize() { return sizeof(T); }
  // Capacity in elements.
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t count() const { return count_; }
  [[nodiscard]] const Data& data() const { return data_; }

  [[nodiscard]] T operator[](std::size_t index) const { return get(index); }
  [[nodiscard]] Reference operator[](std::size_t index) {
    checkIndex(index);
    return Reference(this, index);
  }
  [[nodiscard]] T get(std::size_t index) const {
    checkIndex(index);
    T value;
    std::memcpy(&value, data_.data() + index * sizeof(T), sizeof(T));
    return value;
  }
  void set(std::size_t index, const T& value) {
    checkIndex(index);
    std::memcpy(data_.data() + index * sizeof(T), &value, sizeof(T));
  }
  // Adds value after the last element; false when the array is full.
  bool append(const T& value) {
    if (count_ >= size_) return false;
    std::memcpy(data_.data() + count_ * sizeof(T), &value, sizeof(T));
    ++count_;
    return true;
  }
  // The elements in use.
  [[nodiscard]] std::vector<T> array() const {
    std::vector<T> values(count_);
    if (count_ > 0) std::memcpy(values.data(), data_.data(), count_ * sizeof(T));
    return values;
  }

 private:
  void checkIndex(std::size_t index) const {
    if (index >= count_) throw std::out_of_range("KTFixedSizeArray: index out of range");
  }
  static std::size_t byteCount(std::size_t size) {
    if (size > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
      throw std::length_error("KTFixedSizeArray: " + std::to_string(size) + " elements do not fit in memory");
    }
    return size * sizeof(T);
  }

  std::size_t size_ = 0;
  std::size_t count_ = 0;
  Data data_;
};

// The same for 32-bit floats.
using KTFixedSizeFloatArray = KTFixedSizeArray<float>;

}  // namespace ktv
