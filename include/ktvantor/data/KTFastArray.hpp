// An array of identified elements with constant-time lookup by id and remembered filter results.
#pragma once

#include "ktvantor/core/Identifiable.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ktv {

// An element type with an identifier (see core/Identifiable.hpp) that is hashable and comparable
// for equality.
template <typename E>
concept KTIdentifiable = std::copy_constructible<E> && Identifiable<E> && requires(const E& e) {
  requires std::equality_comparable<IdentifierOf<E>>;
  { std::hash<IdentifierOf<E>>{}(ktv::identifierOf(e)) } -> std::convertible_to<std::size_t>;
};

// An array of identified elements that keeps a dictionary from id to index, so that lookups by id
// take constant time, and remembers the results of named filters.
//
// Every change of the elements (append, remove, insert, assignment through the subscript, sort,
// +=) brings the dictionary up to date over the whole storage and forgets every remembered filter
// result; changes cost a full re-index (append only indexes the new element, with the same
// result). When several elements share an id, lookups by id find the first of them.
// cachedFilter remembers up to 2048 results by name (the oldest is dropped beyond that), with no
// expiry; the caller chooses names that identify the predicate. Copies get their own dictionary
// and remembered results.
// Threading: a value like std::vector: concurrent reads (cachedFilter included) are safe; a change
// needs exclusive access. Index errors throw std::out_of_range. JSON: {"storage": [elements]}.
template <KTIdentifiable Element>
class KTFastArray {
 public:
  using ID = IdentifierOf<Element>;
  using const_iterator = typename std::vector<Element>::const_iterator;
  static constexpr std::size_t kFilterCacheSize = 2048;

  // Writes through the subscript go through set(), which keeps the dictionary right.
  class Reference {
   public:
    Reference& operator=(Element value) {
      owner_->set(index_, std::move(value));
      return *this;
    }
    Reference& operator=(const Reference& other) { return *this = Element(other.get()); }
    operator const Element&() const { return get(); }  // NOLINT(google-explicit-constructor)
    [[nodiscard]] const Element& get() const { return owner_->storage_[index_]; }
    const Element* operator->() const { return &get(); }

   private:
    friend class KTFastArray;
    Reference(KTFastArray* owner, std::size_t index) : owner_(owner), index_(index) {}
    KTFastArray* owner_;
    std::size_t index_;
  };

  KTFastArray() = default;
  explicit KTFastArray(std::vector<Element> elements) : storage_(std::move(elements)) { reindex(); }
  KTFastArray(std::initializer_list<Element> elements) : storage_(elements) { reindex(); }

  KTFastArray(const KTFastArray& other)
      : storage_(other.storage_), accessDictionary_(other.accessDictionary_) {
    std::lock_guard lock(other.cacheMutex_);
    cache_ = other.cache_;
    cacheOrder_ = other.cacheOrder_;
  }
  KTFastArray(KTFastArray&& other) noexcept
      : storage_(std::move(other.storage_)), accessDictionary_(std::move(other.accessDictionary_)) {
    std::lock_guard lock(other.cacheMutex_);
    cache_ = std::move(other.cache_);
    cacheOrder_ = std::move(other.cacheOrder_);
  }
  KTFastArray& operator=(const KTFastArray& other) {
    if (this != &other) *this = KTFastArray(other);
    return *this;
  }
  KTFastArray& operator=(KTFastArray&& other) noexcept {
    if (this == &other) return *this;
    storage_ = std::move(other.storage_);
    accessDictionary_ = std::move(other.accessDictionary_);
    std::scoped_lock lock(cacheMutex_, other.cacheMutex_);
    cache_ = std::move(other.cache_);
    cacheOrder_ = std::move(other.cacheOrder_);
    return *this;
  }

  // Elements by index.
  [[nodiscard]] const Element& operator[](std::size_t index) const { return storage_.at(index); }
  [[nodiscard]] Reference operator[](std::size_t index) {
    checkIndex(index);
    return Reference(this, index);
  }
  // Replaces the element at index.
  void set(std::size_t index, Element element) {
    checkIndex(index);
    const bool sameId = ktv::identifierOf(storage_[index]) == ktv::identifierOf(element);
    storage_[index] = std::move(element);
    if (!sameId) reindex();
    clearCache();
  }

  // The index of the element with the id of element, or of that id.
  [[nodiscard]] std::optional<std::size_t> index(const Element& element) const {
    return index(ktv::identifierOf(element));
  }
  [[nodiscard]] std::optional<std::size_t> index(const ID& id) const {
    auto it = accessDictionary_.find(id);
    if (it == accessDictionary_.end()) return std::nullopt;
    return it->second;
  }
  [[nodiscard]] std::optional<std::size_t> index(const std::optional<ID>& id) const {
    if (!id) return std::nullopt;
    return index(*id);
  }

  // The element with this id (or with the id of element).
  [[nodiscard]] std::optional<Element> first(const ID& id) const {
    auto at = index(id);
    if (!at) return std::nullopt;
    return storage_[*at];
  }
  [[nodiscard]] std::optional<Element> first(const Element& element) const {
    return first(ktv::identifierOf(element));
  }
  [[nodiscard]] std::optional<Element> first() const {
    if (storage_.empty()) return std::nullopt;
    return storage_.front();
  }
  [[nodiscard]] std::optional<Element> last() const {
    if (storage_.empty()) return std::nullopt;
    return storage_.back();
  }
  template <typename Predicate>
  requires std::predicate<Predicate&, const Element&>
  [[nodiscard]] std::optional<Element> first(Predicate where) const {
    auto it = std::find_if(storage_.begin(), storage_.end(), where);
    if (it == storage_.end()) return std::nullopt;
    return *it;
  }
  template <typename Predicate>
  requires std::predicate<Predicate&, const Element&>
  [[nodiscard]] std::optional<std::size_t> firstIndex(Predicate where) const {
    auto it = std::find_if(storage_.begin(), storage_.end(), where);
    if (it == storage_.end()) return std::nullopt;
    return static_cast<std::size_t>(it - storage_.begin());
  }

  void append(Element element) {
    storage_.push_back(std::move(element));
    accessDictionary_.try_emplace(ktv::identifierOf(storage_.back()), storage_.size() - 1);
    clearCache();
  }
  // Removes and returns the element at index.
  Element remove(std::size_t at) {
    checkIndex(at);
    Element removed = std::move(storage_[at]);
    storage_.erase(storage_.begin() + static_cast<std::ptrdiff_t>(at));
    reindex();
    clearCache();
    return removed;
  }
  // Removes the element with the id of element; false when there is none.
  bool remove(const Element& element) {
    auto at = index(element);
    if (!at) return false;
    remove(*at);
    return true;
  }
  // Inserts element before index at (at == count appends).
  void insert(Element element, std::size_t at) {
    if (at > storage_.size()) throw std::out_of_range("KTFastArray.insert: index out of range");
    storage_.insert(storage_.begin() + static_cast<std::ptrdiff_t>(at), std::move(element));
    reindex();
    clearCache();
  }

  [[nodiscard]] bool isEmpty() const { return storage_.empty(); }
  [[nodiscard]] std::size_t count() const { return storage_.size(); }
  [[nodiscard]] const std::vector<Element>& array() const { return storage_; }
  [[nodiscard]] const std::unordered_map<ID, std::size_t>& accessDictionary() const {
    return accessDictionary_;
  }
  [[nodiscard]] const_iterator begin() const { return storage_.begin(); }
  [[nodiscard]] const_iterator end() const { return storage_.end(); }

  template <typename Predicate>
  requires std::predicate<Predicate&, const Element&>
  [[nodiscard]] KTFastArray filter(Predicate isIncluded) const {
    std::vector<Element> kept;
    std::copy_if(storage_.begin(), storage_.end(), std::back_inserter(kept), isIncluded);
    return KTFastArray(std::move(kept));
  }
  // The result of filter(isIncluded) remembered under withId: computed on the first request after
  // a change and served from memory until the next change. A hit hands out the remembered result
  // itself, shared and immutable, without copying it; it stays valid after the array changes or
  // forgets it. Concurrent first requests may both compute; the later result is kept.
  template <typename Predicate>
  requires std::predicate<Predicate&, const Element&>
  [[nodiscard]] std::shared_ptr<const KTFastArray> cachedFilter(const std::string& withId,
                                                                Predicate isIncluded) const {
    {
      std::lock_guard lock(cacheMutex_);
      if (auto it = cache_.find(withId); it != cache_.end()) return it->second;
    }
    auto result = std::make_shared<const KTFastArray>(filter(isIncluded));
    std::lock_guard lock(cacheMutex_);
    auto [it, inserted] = cache_.insert_or_assign(withId, result);
    if (inserted) {
      cacheOrder_.push_back(withId);
      if (cache_.size() > kFilterCacheSize) {
        cache_.erase(cacheOrder_.front());
        cacheOrder_.pop_front();
      }
    }
    return result;
  }

  template <typename Transform>
  requires std::invocable<Transform&, const Element&>
  [[nodiscard]] auto map(Transform transform) const {
    std::vector<std::remove_cvref_t<std::invoke_result_t<Transform&, const Element&>>> result;
    result.reserve(storage_.size());
    for (const auto& element : storage_) result.push_back(transform(element));
    return result;
  }
  // transform returns a std::optional; the present values, in order.
  template <typename Transform>
  requires std::invocable<Transform&, const Element&>
  [[nodiscard]] auto compactMap(Transform transform) const {
    std::vector<typename std::remove_cvref_t<std::invoke_result_t<Transform&, const Element&>>::value_type>
        result;
    for (const auto& element : storage_) {
      if (auto value = transform(element)) result.push_back(std::move(*value));
    }
    return result;
  }
  template <typename Result, typename Combine>
  [[nodiscard]] Result reduce(Result initialResult, Combine nextPartialResult) const {
    for (const auto& element : storage_) initialResult = nextPartialResult(std::move(initialResult), element);
    return initialResult;
  }

  template <typename Compare>
  void sort(Compare areInIncreasingOrder) {
    std::stable_sort(storage_.begin(), storage_.end(), areInIncreasingOrder);
    reindex();
    clearCache();
  }
  template <typename Compare>
  [[nodiscard]] KTFastArray sorted(Compare areInIncreasingOrder) const {
    KTFastArray copy(storage_);
    copy.sort(areInIncreasingOrder);
    return copy;
  }
  void sort() { sort(std::less<>{}); }
  [[nodiscard]] KTFastArray sorted() const { return sorted(std::less<>{}); }

  KTFastArray& operator+=(Element element) {
    append(std::move(element));
    return *this;
  }
  template <std::ranges::input_range R>
  requires std::convertible_to<std::ranges::range_reference_t<R>, Element> KTFastArray& operator+=(
      const R& elements) {
    for (auto&& element : elements) {
      storage_.push_back(element);
      accessDictionary_.try_emplace(ktv::identifierOf(storage_.back()), storage_.size() - 1);
    }
    clearCache();
    return *this;
  }
  KTFastArray& operator+=(const KTFastArray& other) { return *this += std::vector<Element>(other.storage_); }

 private:
  void checkIndex(std::size_t index) const {
    if (index >= storage_.size()) throw std::out_of_range("KTFastArray: index out of range");
  }
  void reindex() {
    accessDictionary_.clear();
    accessDictionary_.reserve(storage_.size());
    for (std::size_t k = 0; k < storage_.size(); ++k)
      accessDictionary_.try_emplace(ktv::identifierOf(storage_[k]), k);
  }
  void clearCache() {
    std::lock_guard lock(cacheMutex_);
    cache_.clear();
    cacheOrder_.clear();
  }

  std::vector<Element> storage_;
  std::unordered_map<ID, std::size_t> accessDictionary_;
  mutable std::mutex cacheMutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const KTFastArray>> cache_;
  mutable std::deque<std::string> cacheOrder_;
};

template <typename Element>
void to_json(nlohmann::ordered_json& j, const KTFastArray<Element>& array) {
  j = nlohmann::ordered_json::object();
  j["storage"] = array.array();
}

template <typename Element>
void from_json(const nlohmann::ordered_json& j, KTFastArray<Element>& array) {
  array = KTFastArray<Element>(j.at("storage").template get<std::vector<Element>>());
}

}  // namespace ktv
