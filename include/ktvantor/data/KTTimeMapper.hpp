// Several source stretches of time laid end to end on one output timeline, with mapping of times
// both ways.
#pragma once

#include "ktvantor/data/KTTimeRange.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ktv {

// One source range and where it lies on the output timeline. JSON: {"source": ..., "mapTo": ...}.
struct KTTimeRangeMapper {
  KTTimeRange source;
  KTTimeRange mapTo;

  // "[" + source.display() + "] -> [" + mapTo.display() + "]".
  [[nodiscard]] std::string display() const;
  bool operator==(const KTTimeRangeMapper&) const = default;
};

// Source ranges laid end to end on an output timeline with a gap of `inBetween` between them.
// `map` takes a source time to the output timeline, `reverseMap` brings an output time back; a
// time that falls outside every range is bound to the next or previous one.
// JSON: {"mapList": [...], "inBetween": number}; NaN and infinities as for KTTimeRange.
// A plain value: copy freely, use from any thread.
struct KTTimeMapper {
  // Which neighbour a time outside every range is bound to. Raw values "previous" and "next".
  enum class BoundTo { previous, next };

  std::vector<KTTimeRangeMapper> mapList;
  double inBetween = 0;

  KTTimeMapper() = default;
  // Lays timeRanges end to end in the given order: the first starts at paddingAtBegnning, each
  // next one inBetween after the end of the one before. An empty list gives an empty mapList.
  KTTimeMapper(const std::vector<KTTimeRange>& timeRanges, double inBetween, double paddingAtBegnning);

  // The output time of source time t. Inside a source range (both ends included, first match in
  // list order) the time is interpolated linearly; a zero-length range maps to its output start.
  // Outside every range: with next, the output start of the first range that starts after t
  // (else the last range's output end); with previous, the output end of the last range that
  // ends before t (else the first range's output start). An empty mapper gives 0.
  [[nodiscard]] double map(double t, BoundTo boundTo) const;
  // The source time of output time t. Each output range is widened by half the gap on both sides
  // (so a time inside a gap belongs to the neighbouring range and is extrapolated linearly); the
  // first widened range holding t answers, a zero-length one with its source start. Outside every
  // widened range, with h = inBetween / 2: previous gives the source end + h of the last range
  // whose output ends at or before t (else the first range's source start + h); next gives the
  // source start - h of the first range whose output starts at or after t (else the last range's
  // source end - h). An empty mapper gives h for previous and -h for next.
  [[nodiscard]] double reverseMap(double t, BoundTo boundTo) const;
  // (reverseMap(range.i, next), reverseMap(range.o, previous)).
  [[nodiscard]] KTTimeRange reverseMap(const KTTimeRange& range) const;
  [[nodiscard]] std::vector<KTTimeRange> reverseMap(const std::vector<KTTimeRange>& ranges) const;

  // One line per mapper, each ended by a newline; the empty text for an empty mapper.
  [[nodiscard]] std::string display() const;

  // "previous" or "next".
  [[nodiscard]] static std::string_view rawValue(BoundTo boundTo);
  // The case with that raw value; nothing for any other text.
  [[nodiscard]] static std::optional<BoundTo> boundTo(std::string_view rawValue);

  bool operator==(const KTTimeMapper&) const = default;
};

void to_json(nlohmann::ordered_json& j, const KTTimeRangeMapper& mapper);
void from_json(const nlohmann::ordered_json& j, KTTimeRangeMapper& mapper);
void to_json(nlohmann::ordered_json& j, const KTTimeMapper& mapper);
void from_json(const nlohmann::ordered_json& j, KTTimeMapper& mapper);
// Coded as its raw value; any other text throws nlohmann::json::other_error.
void to_json(nlohmann::ordered_json& j, const KTTimeMapper::BoundTo& boundTo);
void from_json(const nlohmann::ordered_json& j, KTTimeMapper::BoundTo& boundTo);

}  // namespace ktv
