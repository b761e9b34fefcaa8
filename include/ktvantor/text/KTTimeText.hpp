// Timed text segments for transcripts and subtitles: KTTimeText (a segment with its id, range,
// text, sub-segments and metadata) and SimpleTimeText (a range and a text).
#pragma once

#include "ktvantor/data/KTTimeRange.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ktv {

// A stretch of text with its time range. JSON: {"range": {...}, "text": "..."}.
// A plain value: copy freely, use from any thread.
struct SimpleTimeText {
  KTTimeRange range;
  std::string text;

  bool operator==(const SimpleTimeText&) const = default;
};

// One timed text segment of a transcript or subtitle track.
//
// A plain value (copy freely, use from any thread); equality and hashing cover every field. The
// constructors without an id draw a fresh one from the process-wide KTIdManager counter, so two
// segments built that way never share an id.
//
// JSON keys, in this order: "id", "enable", "range", "text", "subTextList", "metadata",
// "aiModified", "previousText" (left out when absent); "metadata" holds "expanded", "speaker",
// "speakerList" (an array of unique strings, written sorted) and "notes". Reading requires every
// key but "previousText" (which may also be null) and throws nlohmann::json::exception when a key
// is missing or holds the wrong type.
struct KTTimeText {
  struct Metadata {
    bool expanded = false;
    std::string speaker;
    std::set<std::string> speakerList;
    std::string notes;

    bool operator==(const Metadata&) const = default;
  };

  std::uint64_t id = 0;
  bool enable = true;
  KTTimeRange range;
  std::string text;
  std::vector<SimpleTimeText> subTextList;
  Metadata metadata;
  bool aiModified = false;
  std::optional<std::string> previousText;

  KTTimeText(std::uint64_t id, bool enable, double inTime, double outTime, std::string text);
  // Takes a fresh id from KTIdManager::newIntId().
  KTTimeText(bool enable, double inTime, double outTime, std::string text);
  // Takes a fresh id from KTIdManager::newIntId().
  KTTimeText(bool enable, KTTimeRange range, std::string text);

  // "<in> -> <out> <text>", both times with one decimal ("1.0 -> 2.5 Hello"); a time that is not
  // a number is written as "-".
  [[nodiscard]] std::string displayString() const;

  // True for an empty query, or a query with no words; otherwise true when at least one of its
  // words (separated by white space) occurs in text, compared without regard to case (Unicode
  // case folding).
  [[nodiscard]] bool ktSearchContains(const std::string& query) const;

  // One segment per non-blank line of text (lines end at "\n", "\r\n", "\r", "\v", "\f", U+0085,
  // U+2028, U+2029). The lines share this segment's range in proportion to their length in
  // characters (grapheme clusters, counted before trimming): each starts where the previous one
  // ended, the first at range.i, and the last ends at range.o. Each new segment holds its line
  // trimmed of surrounding white space, this segment's `enable` and a fresh id; its other fields
  // take their defaults. A text without a non-blank line gives one segment with an empty text
  // over the whole range, so the segment's time is never lost.
  [[nodiscard]] std::vector<KTTimeText> splitOnNewLine() const;

  bool operator==(const KTTimeText&) const = default;
};

void to_json(nlohmann::ordered_json& j, const SimpleTimeText& value);
// Throws nlohmann::json::exception when a key is missing or holds the wrong type.
void from_json(const nlohmann::ordered_json& j, SimpleTimeText& value);
void to_json(nlohmann::ordered_json& j, const KTTimeText::Metadata& value);
// Throws nlohmann::json::exception when a key is missing or holds the wrong type.
void from_json(const nlohmann::ordered_json& j, KTTimeText::Metadata& value);

}  // namespace ktv

// KTTimeText has no default constructor (a segment always has an id), so it is read through a
// serializer that returns the value: j.get<ktv::KTTimeText>().
template <>
struct nlohmann::adl_serializer<ktv::KTTimeText> {
  static void to_json(nlohmann::ordered_json& j, const ktv::KTTimeText& value);
  // Throws nlohmann::json::exception when a key is missing or holds the wrong type.
  static ktv::KTTimeText from_json(const nlohmann::ordered_json& j);
};

template <>
struct std::hash<ktv::SimpleTimeText> {
  std::size_t operator()(const ktv::SimpleTimeText& value) const noexcept;
};

template <>
struct std::hash<ktv::KTTimeText::Metadata> {
  std::size_t operator()(const ktv::KTTimeText::Metadata& value) const noexcept;
};

template <>
struct std::hash<ktv::KTTimeText> {
  std::size_t operator()(const ktv::KTTimeText& value) const noexcept;
};
