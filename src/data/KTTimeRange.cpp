/*
 * Implements half-open time ranges with containment, overlap, intersection, subtraction and moves.
 * It also provides a float range and a range quantised to 1/128, with JSON that keeps NaN and
 * infinities. display prints each end to two decimals, with '-' for NaN.
 */
#include "ktvantor/data/KTTimeRange.hpp"

#include "data/JsonNumber.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace ktv {
namespace detail {
namespace {

// "%.2f" as in the C locale, whatever the process locale (the text is data: always a point), and
// never cut: the buffer holds the 309 digits of the largest double.
std::string displayNumber(double value) {
  if (std::isnan(value)) return "-";
  constexpr std::size_t kLongest =
      std::numeric_limits<double>::max_exponent10 + 1 + 5;  // sign, point, 2 decimals
  char buffer[kLongest];
  // Infinities print as inf or -inf, as to_chars writes them.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  return std::string(buffer, result.ptr);
}

// The double with the shortest decimal form that reads back as value, so that 0.1f is written
// as 0.1 rather than 0.10000000149011612.
double shortestDouble(float value) {
  if (!std::isfinite(value)) return value;
  char buffer[32];
  // to_chars on a float gives the shortest digits that read back as the same float; parsing them
  // as a double then picks the double nearest that decimal.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  double shortest = value;
  // If parsing fails, shortest keeps the widened float value.
  std::from_chars(buffer, result.ptr, shortest);
  return shortest;
}

}  // namespace
}  // namespace detail

bool KTTimeRange::contains(double t) const {
  // Half-open: o itself lies outside.
  return i <= t && t < o;
}

bool KTTimeRange::contains(double t, double minDelta) const {
  // A range no longer than minDelta, or a NaN in the test, contains nothing. Example: [0,10] with
  // minDelta 2 contains t in [2,8).
  if (!(minDelta < o - i)) return false;
  return i + minDelta <= t && t < o - minDelta;
}

bool KTTimeRange::overlaps(const KTTimeRange& r) const {
  // True when either end of r lies in this range, so an r that reaches past both ends of this
  // range does not count. Example: [2,4] against [0,10] gives false.
  return contains(r.i) || contains(r.o);
}

bool KTTimeRange::overlaps(const KTTimeRange& r, double minOverlap) const {
  if (!(minOverlap < o - i)) return false;
  const double lo = i + minOverlap;
  const double hi = o - minOverlap;
  // The same test as above, against this range shrunk by minOverlap at each end.
  return (lo <= r.i && r.i < hi) || (lo <= r.o && r.o < hi);
}

std::optional<KTTimeRange> KTTimeRange::intersection(const KTTimeRange& r) const {
  const double lo = std::max(i, r.i);
  const double hi = std::min(o, r.o);
  // Touching ranges give an empty range at the shared point; only a gap gives nothing. Example:
  // [0,5] and [5,8] give [5,5].
  if (hi < lo) return std::nullopt;
  return KTTimeRange{lo, hi};
}

std::vector<KTTimeRange> KTTimeRange::subtract(const KTTimeRange& r) const {
  // Disjoint or touching ranges: nothing is removed.
  if (o <= r.i || r.o <= i) return {*this};
  // r inside: two pieces, either of which is empty when r shares an end. Example: [0,10] minus
  // [3,5] gives [0,3] and [5,10].
  if (r.i >= i && r.o <= o) return {{i, r.i}, {r.o, o}};
  if (r.i >= i && r.o > o) return {{i, r.i}};
  if (r.i < i && r.o <= o) return {{r.o, o}};
  if (r.i < i && r.o > o) return {};
  // Reached only when a comparison involves NaN.
  return {*this};
}

void KTTimeRange::setInPoint(double inPoint) {
  // Keeps the length. Example: [2,5] moved to 10 becomes [10,13].
  const double duration = o - i;
  i = inPoint;
  o = inPoint + duration;
}

void KTTimeRange::magnify(double factor) {
  *this = magnified(factor);
}

KTTimeRange KTTimeRange::magnified(double factor) const {
  // The length is divided by factor and placed around center(), so a factor of 2 halves the range
  // and 0.5 doubles it.
  const double halfLength = (o - i) / factor * 0.5;
  const double c = center();
  return {c - halfLength, c + halfLength};
}

void KTTimeRange::slide(double delta, bool boundIn, std::optional<double> boundOut) {
  i += delta;
  o += delta;
  const double length = o - i;
  // Both clamps keep the length: below 0 the range starts at 0, past boundOut it ends there;
  // boundOut is applied last, so it wins when both apply.
  if (boundIn && i < 0) *this = {0, length};
  if (boundOut && o > *boundOut) *this = {*boundOut - length, *boundOut};
}

void KTTimeRange::setBoundedRange(const KTTimeRange& r, double upperBound) {
  *this = r;
  const double length = r.o - r.i;
  if (r.i < 0) *this = {0, length};
  // Past upperBound the range ends there and starts no lower than 0, so a range longer than the
  // bound becomes [0, upperBound].
  if (o > upperBound) *this = {std::max(upperBound - length, 0.0), upperBound};
}

std::string KTTimeRange::display() const {
  return detail::displayNumber(i) + " -> " + detail::displayNumber(o);
}

double AETimeRange::quantise(double x) {
  // Values of 2^53 and more are whole numbers already; NaN and infinities have no 128ths.
  if (!std::isfinite(x) || std::fabs(x) >= 9007199254740992.0) return x;
  // Truncates toward zero to a multiple of 1/128. Example: 1.01 gives 129/128 = 1.0078125, and
  // -1.01 gives -1.0078125.
  return std::trunc(x * 128) / 128;
}

std::shared_ptr<AETimeRange> AETimeRange::copy() const {
  return std::make_shared<AETimeRange>(quantise(i), quantise(o));
}

nlohmann::ordered_json AETimeRange::archive() const {
  return nlohmann::ordered_json{{"i", detail::jsonNumber(i)}, {"o", detail::jsonNumber(o)}};
}

std::shared_ptr<AETimeRange> AETimeRange::unarchive(const nlohmann::ordered_json& archive) {
  // Anything but an object gives nullptr; a missing key counts as 0, but a present value in none
  // of the number forms gives nullptr.
  if (!archive.is_object()) return nullptr;
  double values[2] = {0, 0};
  const char* keys[2] = {"i", "o"};
  for (int k = 0; k < 2; ++k) {
    auto it = archive.find(keys[k]);
    if (it == archive.end()) continue;
    const auto value = detail::numberFromJson(*it);
    if (!value) return nullptr;
    values[k] = *value;
  }
  // Both ends are quantised, as in copy.
  return std::make_shared<AETimeRange>(quantise(values[0]), quantise(values[1]));
}

void to_json(nlohmann::ordered_json& j, const KTTimeRange& range) {
  j = nlohmann::ordered_json{{"i", detail::jsonNumber(range.i)}, {"o", detail::jsonNumber(range.o)}};
}

void from_json(const nlohmann::ordered_json& j, KTTimeRange& range) {
  range = KTTimeRange{detail::readJsonNumber(j, "i"), detail::readJsonNumber(j, "o")};
}

void to_json(nlohmann::ordered_json& j, const KTFloatRange& range) {
  // Floats are widened to their shortest double so that the JSON shows the short decimal.
  j = nlohmann::ordered_json{{"i", detail::jsonNumber(detail::shortestDouble(range.i))},
                             {"o", detail::jsonNumber(detail::shortestDouble(range.o))}};
}

void from_json(const nlohmann::ordered_json& j, KTFloatRange& range) {
  // Read as doubles, then narrowed to float.
  range = KTFloatRange{static_cast<float>(detail::readJsonNumber(j, "i")),
                       static_cast<float>(detail::readJsonNumber(j, "o"))};
}

}  // namespace ktv
