// Stretches of media time: KTTimeRange (the everyday value), KTFloatRange (the same in 32-bit
// floats) and AETimeRange (a shared, archivable object quantised to 1/128).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ktv {

// A stretch of time from the in point `i` to the out point `o`, in seconds or any caller unit.
// No invariant is enforced: `o` may be below `i` and either may be NaN. Ranges are half-open
// where it matters (`contains`). Equality compares both fields (so a range holding NaN is not
// equal to itself). JSON: {"i": number, "o": number}; a NaN field is written as null, an infinity
// as the string "Infinity" or "-Infinity" (JSON has no literal for them), and all of these read
// back (the string "NaN" too).
// A plain value: copy freely, use from any thread.
struct KTTimeRange {
  double i = 0;
  double o = 0;

  constexpr KTTimeRange() = default;
  constexpr KTTimeRange(double i, double o) : i(i), o(o) {}
  // (i, i + duration).
  [[nodiscard]] static constexpr KTTimeRange fromDuration(double i, double duration) {
    return {i, i + duration};
  }
  // (center - duration/2, center + duration/2).
  [[nodiscard]] static constexpr KTTimeRange fromCenter(double center, double duration) {
    return {center - duration / 2, center + duration / 2};
  }

  [[nodiscard]] constexpr double center() const { return (i + o) * 0.5; }

  // i <= t < o.
  [[nodiscard]] bool contains(double t) const;
  // False unless minDelta < o - i; then i + minDelta <= t < o - minDelta.
  [[nodiscard]] bool contains(double t, double minDelta) const;
  // True when r.i or r.o lies in [i, o). A range that starts before i and ends at or after o
  // covers this one without either end inside it, and does not count.
  [[nodiscard]] bool overlaps(const KTTimeRange& r) const;
  // False unless minOverlap < o - i; then true when r.i or r.o lies in [i + minOverlap, o - minOverlap).
  [[nodiscard]] bool overlaps(const KTTimeRange& r, double minOverlap) const;
  // (max(i, r.i), min(o, r.o)), or nothing when that ends before it starts. A zero-length
  // intersection is returned.
  [[nodiscard]] std::optional<KTTimeRange> intersection(const KTTimeRange& r) const;
  // This range minus r: no overlap gives [self]; r inside gives [(i, r.i), (r.o, o)] with
  // zero-length pieces kept; r over the tail gives [(i, r.i)]; r over the head [(r.o, o)]; r over
  // all of it []. Ranges with NaN that fit none of these give [self].
  [[nodiscard]] std::vector<KTTimeRange> subtract(const KTTimeRange& r) const;

  // Moves the range to start at inPoint, keeping its duration.
  void setInPoint(double inPoint);
  // Keeps the centre; the new half-length is (o - i) / factor * 0.5 (a factor of 2 halves the
  // duration).
  void magnify(double factor);
  [[nodiscard]] KTTimeRange magnified(double factor) const;
  [[nodiscard]] constexpr KTTimeRange shifted(double delta) const { return {i + delta, o + delta}; }
  // Moves both ends by delta. With boundIn, a range that now starts below 0 becomes (0, len).
  // Then, with boundOut, a range that ends after boundOut becomes (boundOut - len, boundOut);
  // the in point is not clamped again, so it may go below 0.
  void slide(double delta, bool boundIn, std::optional<double> boundOut);
  // Becomes r, moved to start at 0 when r starts below 0, then moved to end at upperBound when it
  // ends after it: (max(upperBound - len, 0), upperBound), which shortens a range longer than
  // upperBound to (0, upperBound).
  void setBoundedRange(const KTTimeRange& r, double upperBound);

  // "<i> -> <o>", each number as "%.2f" in the C locale (a point, whatever the process locale, and
  // every digit however large: "1e300" gives all 301 digits), an infinity as "inf" or "-inf", a NaN
  // field as "-".
  [[nodiscard]] std::string display() const;

  bool operator==(const KTTimeRange&) const = default;
};

// A range in 32-bit floats. JSON: {"i": number, "o": number}, NaN and infinities as for KTTimeRange.
struct KTFloatRange {
  float i = 0;
  float o = 0;

  [[nodiscard]] constexpr float length() const { return o - i; }
  bool operator==(const KTFloatRange&) const = default;
};

// A range shared by reference, archived with the keys "i" and "o". Its values are quantised to
// 1/128 of a unit (truncated toward zero) when it is read from an archive and when it is copied;
// constructing it from two numbers keeps them unchanged. NaN and infinities, and values so large
// that they are whole already, pass through quantisation unchanged.
// Not synchronised: share it between threads only when nobody changes it.
class AETimeRange {
 public:
  AETimeRange(double i, double o) : i(i), o(o) {}
  AETimeRange(const AETimeRange&) = delete;
  AETimeRange& operator=(const AETimeRange&) = delete;

  double i;
  double o;

  // trunc(x * 128) / 128.
  [[nodiscard]] static double quantise(double x);

  // A new object with both values quantised.
  [[nodiscard]] std::shared_ptr<AETimeRange> copy() const;
  // The archive: {"i": number, "o": number} (NaN and infinities as for KTTimeRange).
  [[nodiscard]] nlohmann::ordered_json archive() const;
  // Reads an archive, quantising both values. A missing key reads as 0, as keyed archives do.
  // Returns null when the archive is not an object or a key holds something other than a number
  // (or null, "NaN", "Infinity", "-Infinity").
  [[nodiscard]] static std::shared_ptr<AETimeRange> unarchive(const nlohmann::ordered_json& archive);
};

void to_json(nlohmann::ordered_json& j, const KTTimeRange& range);
// Throws nlohmann::json::exception when a key is missing or holds no number in the forms above.
void from_json(const nlohmann::ordered_json& j, KTTimeRange& range);
void to_json(nlohmann::ordered_json& j, const KTFloatRange& range);
void from_json(const nlohmann::ordered_json& j, KTFloatRange& range);

}  // namespace ktv

template <>
struct std::hash<ktv::KTTimeRange> {
  std::size_t operator()(const ktv::KTTimeRange& r) const noexcept {
    // +0.0 and -0.0 are equal, so they must hash alike.
    const std::hash<double> h;
    const std::size_t a = h(r.i == 0 ? 0.0 : r.i);
    const std::size_t b = h(r.o == 0 ? 0.0 : r.o);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};
