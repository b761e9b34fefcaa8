// Runs of equal elements in an array, described by the index range they cover.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace ktv {

struct KTIndexRange;

}  // namespace ktv

template <>
struct std::hash<ktv::KTIndexRange> {
  std::size_t operator()(const ktv::KTIndexRange& r) const noexcept;
};

namespace ktv {

// The indices i to o, both included. JSON: {"i": integer, "o": integer}.
//
// Ordering: a < b when a.i < b.i or a.o < b.o (either field smaller). This is not a strict weak
// ordering ((0, 5) < (1, 3) and (1, 3) < (0, 5) both hold): do not sort by it or key ordered
// containers with it; KTIndexRange is hashable for unordered ones.
// A plain value: copy freely, use from any thread.
struct KTIndexRange {
  std::int64_t i = 0;
  std::int64_t o = 0;

  // lhs.o + 1 == rhs.i.
  [[nodiscard]] static constexpr bool isAdjacentTo(const KTIndexRange& lhs, const KTIndexRange& rhs) {
    return lhs.o + 1 == rhs.i;
  }

  // Each maximal run of consecutive elements for which areSimilar(element, first element of the
  // run) holds becomes one entry, keyed by the run's first and last index and holding the run's
  // first element. Every run is stored, the one still open at the end of the array included.
  // An empty array gives an empty dictionary.
  template <typename T, typename Similar>
  requires std::predicate<Similar&, const T&, const T&>
  [[nodiscard]] static std::unordered_map<KTIndexRange, T> generate(const std::vector<T>& array,
                                                                    Similar areSimilar);

  // generate with equality as the similarity.
  template <std::equality_comparable T>
  [[nodiscard]] static std::unordered_map<KTIndexRange, T> generate(const std::vector<T>& array) {
    return generate(array, [](const T& element, const T& first) { return element == first; });
  }

  bool operator==(const KTIndexRange&) const = default;
  friend constexpr bool operator<(const KTIndexRange& a, const KTIndexRange& b) {
    return a.i < b.i || a.o < b.o;
  }
  friend constexpr bool operator>(const KTIndexRange& a, const KTIndexRange& b) { return b < a; }
  friend constexpr bool operator<=(const KTIndexRange& a, const KTIndexRange& b) { return !(b < a); }
  friend constexpr bool operator>=(const KTIndexRange& a, const KTIndexRange& b) { return !(a < b); }
};

template <typename T, typename Similar>
requires std::predicate<Similar&, const T&, const T&> std::unordered_map<KTIndexRange, T>
KTIndexRange::generate(const std::vector<T>& array, Similar areSimilar) {
  std::unordered_map<KTIndexRange, T> runs;
  if (array.empty()) return runs;
  std::size_t first = 0;
  for (std::size_t index = 1; index < array.size(); ++index) {
    if (areSimilar(array[index], array[first])) continue;
    runs.emplace(KTIndexRange{static_cast<std::int64_t>(first), static_cast<std::int64_t>(index - 1)},
                 array[first]);
    first = index;
  }
  // The last run has no different element after it to close it.
  runs.emplace(KTIndexRange{static_cast<std::int64_t>(first), static_cast<std::int64_t>(array.size() - 1)},
               array[first]);
  return runs;
}

void to_json(nlohmann::ordered_json& j, const KTIndexRange& range);
void from_json(const nlohmann::ordered_json& j, KTIndexRange& range);

}  // namespace ktv

inline std::size_t std::hash<ktv::KTIndexRange>::operator()(const ktv::KTIndexRange& r) const noexcept {
  const std::hash<std::int64_t> h;
  const std::size_t a = h(r.i);
  return a ^ (h(r.o) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}
