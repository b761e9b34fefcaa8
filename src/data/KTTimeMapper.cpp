/*
 * Lays source time ranges end to end on an output timeline with a fixed gap between them, and maps
 * times forward and back between the two timelines. A time outside every range snaps to a
 * neighbouring range edge chosen by BoundTo. The mapper and its pieces convert to JSON, with
 * BoundTo as the strings "previous" and "next".
 */
#include "ktvantor/data/KTTimeMapper.hpp"

#include "data/JsonNumber.hpp"

namespace ktv {

std::string KTTimeRangeMapper::display() const {
  return "[" + source.display() + "] -> [" + mapTo.display() + "]";
}

// Each output range keeps its source's length and starts inBetween after the previous one ends;
// the first starts at paddingAtBegnning. Example: sources [10,12] and [20,23] with gap 1 and
// padding 0 give [0,2] and [3,6].
KTTimeMapper::KTTimeMapper(const std::vector<KTTimeRange>& timeRanges, double inBetween,
                           double paddingAtBegnning)
    : inBetween(inBetween) {
  mapList.reserve(timeRanges.size());
  double cursor = paddingAtBegnning;
  for (const auto& source : timeRanges) {
    const KTTimeRange mapTo{cursor, cursor + (source.o - source.i)};
    mapList.push_back({source, mapTo});
    cursor = mapTo.o + inBetween;
  }
}

double KTTimeMapper::map(double t, BoundTo boundTo) const {
  for (const auto& m : mapList) {
    // Source ranges are closed here, so a time on an end shared by two ranges matches the one
    // earlier in mapList.
    if (m.source.i <= t && t <= m.source.o) {
      const double sourceLength = m.source.o - m.source.i;
      // A zero-length source holds only its start: 0/0 would give NaN.
      if (sourceLength == 0) return m.mapTo.i;
      return m.mapTo.i + (t - m.source.i) / sourceLength * (m.mapTo.o - m.mapTo.i);
    }
  }
  // For a time outside every range, next snaps to the output start of the first range whose source
  // starts after t, or to the end of the last range. previous snaps to the output end of the last
  // range ending before t, or to the start of the first. An empty mapper gives 0.
  if (mapList.empty()) return 0;
  if (boundTo == BoundTo::next) {
    for (const auto& m : mapList) {
      if (m.source.i > t) return m.mapTo.i;
    }
    return mapList.back().mapTo.o;
  }
  for (auto it = mapList.rbegin(); it != mapList.rend(); ++it) {
    if (it->source.o < t) return it->mapTo.o;
  }
  return mapList.front().mapTo.i;
}

double KTTimeMapper::reverseMap(double t, BoundTo boundTo) const {
  // Each output range is widened by half the gap on both sides, so a time in a gap maps through
  // the nearer range, extrapolated past its edge. Example: output [0,2] from source [10,12] with
  // gap 1 maps t=2.4 to 12.4.
  const double h = inBetween * 0.5;
  for (const auto& m : mapList) {
    if (m.mapTo.i - h <= t && t <= m.mapTo.o + h) {
      const double outputLength = m.mapTo.o - m.mapTo.i;
      // A zero-length output range cannot be extrapolated from: it answers with its source start.
      if (outputLength == 0) return m.source.i;
      return m.source.i + (t - m.mapTo.i) / outputLength * (m.source.o - m.source.i);
    }
  }
  // Outside the widened ranges, the answer is a source edge shifted by half the gap: forward for
  // previous, back for next; an empty mapper gives just the shift.
  if (boundTo == BoundTo::previous) {
    if (mapList.empty()) return h;
    for (auto it = mapList.rbegin(); it != mapList.rend(); ++it) {
      if (it->mapTo.o <= t) return it->source.o + h;
    }
    return mapList.front().source.i + h;
  }
  if (mapList.empty()) return -h;
  for (const auto& m : mapList) {
    if (m.mapTo.i >= t) return m.source.i - h;
  }
  return mapList.back().source.o - h;
}

KTTimeRange KTTimeMapper::reverseMap(const KTTimeRange& range) const {
  // The start is bounded with next and the end with previous.
  return {reverseMap(range.i, BoundTo::next), reverseMap(range.o, BoundTo::previous)};
}

std::vector<KTTimeRange> KTTimeMapper::reverseMap(const std::vector<KTTimeRange>& ranges) const {
  std::vector<KTTimeRange> result;
  result.reserve(ranges.size());
  for (const auto& range : ranges) result.push_back(reverseMap(range));
  return result;
}

std::string KTTimeMapper::display() const {
  std::string text;
  for (const auto& m : mapList) {
    text += m.display();
    text += '\n';
  }
  return text;
}

std::string_view KTTimeMapper::rawValue(BoundTo boundTo) {
  return boundTo == BoundTo::previous ? "previous" : "next";
}

std::optional<KTTimeMapper::BoundTo> KTTimeMapper::boundTo(std::string_view rawValue) {
  if (rawValue == "previous") return BoundTo::previous;
  if (rawValue == "next") return BoundTo::next;
  return std::nullopt;
}

void to_json(nlohmann::ordered_json& j, const KTTimeRangeMapper& mapper) {
  j = nlohmann::ordered_json{{"source", mapper.source}, {"mapTo", mapper.mapTo}};
}

void from_json(const nlohmann::ordered_json& j, KTTimeRangeMapper& mapper) {
  KTTimeRangeMapper decoded;
  j.at("source").get_to(decoded.source);
  j.at("mapTo").get_to(decoded.mapTo);
  // Assigned only once both fields have decoded, so a throw leaves mapper unchanged.
  mapper = decoded;
}

void to_json(nlohmann::ordered_json& j, const KTTimeMapper& mapper) {
  j = nlohmann::ordered_json{{"mapList", mapper.mapList},
                             {"inBetween", detail::jsonNumber(mapper.inBetween)}};
}

void from_json(const nlohmann::ordered_json& j, KTTimeMapper& mapper) {
  // Decoded into a fresh mapper, so a throw leaves mapper unchanged.
  KTTimeMapper decoded;
  j.at("mapList").get_to(decoded.mapList);
  decoded.inBetween = detail::readJsonNumber(j, "inBetween");
  mapper = std::move(decoded);
}

void to_json(nlohmann::ordered_json& j, const KTTimeMapper::BoundTo& boundTo) {
  j = std::string(KTTimeMapper::rawValue(boundTo));
}

void from_json(const nlohmann::ordered_json& j, KTTimeMapper::BoundTo& boundTo) {
  const auto value = KTTimeMapper::boundTo(j.get<std::string>());
  // An unknown string throws a nlohmann other_error that carries the JSON read.
  if (!value) throw nlohmann::json::other_error::create(501, "not a KTTimeMapper.BoundTo: " + j.dump(), &j);
  boundTo = *value;
}

}  // namespace ktv
