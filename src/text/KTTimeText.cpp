/*
 * Implements a timed text entry: an id, an enable flag, an in/out time range and UTF-8 text, plus
 * sub-texts, metadata and an optional previous text that in this file are touched only by JSON and
 * hashing. Constructors without an id take a fresh one from KTIdManager. For Unicode-aware work
 * the methods convert the text to ICU strings: a display line, a case-folded word search, and a
 * split into one entry per non-blank line with the time range shared out by character count. JSON
 * conversion and std::hash specializations cover the entry and its nested SimpleTimeText and
 * Metadata, and every field hash is mixed through combine.
 */
#include "ktvantor/text/KTTimeText.hpp"

#include "ktvantor/text/KTIdManager.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <utility>

namespace ktv {

namespace detail {
namespace {

// "%.1f" without the C locale's influence; NaN as "-".
std::string oneDecimal(double value) {
  // NaN gets a dash instead of to_chars's own spelling.
  if (std::isnan(value)) return "-";
  // Large enough for any finite double in fixed notation: the largest has 309 integer digits, plus
  // sign, point and one decimal.
  char buffer[400];
  // Fixed format with precision 1: 3.14159 gives "3.1" and 12 gives "12.0", always with a point
  // whatever the locale.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  // result.ptr is one past the last character written, so this copies exactly the digits produced.
  return std::string(buffer, result.ptr);
}

// Every Unicode mandatory break counts as a separator: LF, CR, VT, FF, NEL, LINE SEPARATOR and
// PARAGRAPH SEPARATOR.
bool isLineBreak(char16_t c) {
  return c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f' || c == 0x0085 || c == 0x2028 || c == 0x2029;
}

// Yields one more piece than there are breaks, so "a\n" gives "a" and an empty last line, and an
// empty text gives one empty line.
std::vector<icu::UnicodeString> splitLines(const icu::UnicodeString& text) {
  std::vector<icu::UnicodeString> lines;
  int32_t start = 0;
  const int32_t length = text.length();
  for (int32_t k = 0; k < length; ++k) {
    const char16_t c = text.charAt(k);
    if (!isLineBreak(c)) continue;
    lines.emplace_back(text, start, k - start);
    // CR directly followed by LF is one break, so "a\r\nb" gives two lines, not three with an
    // empty middle.
    if (c == u'\r' && k + 1 < length && text.charAt(k + 1) == u'\n') ++k;
    start = k + 1;
  }
  // The tail after the last break is always added, even when empty.
  lines.emplace_back(text, start, length - start);
  return lines;
}

// White space and line breaks removed from both ends.
icu::UnicodeString trimmed(const icu::UnicodeString& line) {
  // Steps by code point with moveIndex32, so a surrogate pair is tested as one character rather
  // than as two halves.
  int32_t begin = 0;
  int32_t end = line.length();
  while (begin < end && u_isUWhiteSpace(line.char32At(begin))) begin = line.moveIndex32(begin, 1);
  // Walks back one code point at a time and stops at the first non-space; begin bounds the walk,
  // so an all-space line comes out empty.
  while (end > begin) {
    const int32_t previous = line.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(line.char32At(previous))) break;
    end = previous;
  }
  return icu::UnicodeString(line, begin, end - begin);
}

// User-perceived characters (grapheme clusters); code points when ICU cannot make the iterator.
std::int64_t characterCount(const icu::UnicodeString& line) {
  // thread_local because a BreakIterator holds per-text state and cannot be shared across threads;
  // creation is tried once per thread, and a failure stays cached as null for that thread.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(it) : nullptr;
  }();
  if (!iterator) return line.countChar32();
  iterator->setText(line);
  std::int64_t count = 0;
  // setText puts the iterator at the start, so each next() is one cluster end: "e" plus a
  // combining acute gives one boundary and a count of 1; an empty line gives 0.
  for (int32_t at = iterator->next(); at != icu::BreakIterator::DONE; at = iterator->next()) ++count;
  return count;
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Mixes value into seed in the manner of boost::hash_combine with a golden-ratio constant; the
// result depends on the order of calls.
void combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace
}  // namespace detail

// Takes the id as given; the JSON reader uses it to keep stored ids, and the other constructors
// delegate here.
KTTimeText::KTTimeText(std::uint64_t id, bool enable, double inTime, double outTime, std::string text)
    : id(id), enable(enable), range(inTime, outTime), text(std::move(text)) {}

// Draws a new id from KTIdManager on every call, so two entries built from the same values still
// differ by id.
KTTimeText::KTTimeText(bool enable, double inTime, double outTime, std::string text)
    : KTTimeText(KTIdManager::newIntId(), enable, inTime, outTime, std::move(text)) {}

// Unpacks the range into its in and out times and also takes a new id.
KTTimeText::KTTimeText(bool enable, KTTimeRange range, std::string text)
    : KTTimeText(KTIdManager::newIntId(), enable, range.i, range.o, std::move(text)) {}

// For example range 1.04 to 3 with text "Hi" gives "1.0 -> 3.0 Hi".
std::string KTTimeText::displayString() const {
  return detail::oneDecimal(range.i) + " -> " + detail::oneDecimal(range.o) + " " + text;
}

// Case-folds text and query, then returns true as soon as any white-space-separated query word
// occurs as a substring of the text. It is an OR over words, not an AND: "Foo bar" matches "a
// FOOd".
bool KTTimeText::ktSearchContains(const std::string& query) const {
  // An empty query matches every entry.
  if (query.empty()) return true;
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(text);
  folded.foldCase();
  icu::UnicodeString words = icu::UnicodeString::fromUTF8(query);
  words.foldCase();

  bool anyWord = false;
  int32_t at = 0;
  const int32_t length = words.length();
  while (at < length) {
    while (at < length && u_isUWhiteSpace(words.char32At(at))) at = words.moveIndex32(at, 1);
    if (at >= length) break;
    int32_t end = at;
    while (end < length && !u_isUWhiteSpace(words.char32At(end))) end = words.moveIndex32(end, 1);
    anyWord = true;
    // Searches the slice [at, end) of words directly against the whole folded text, so no
    // substring is copied.
    if (folded.indexOf(words, at, end - at, 0, folded.length()) >= 0) return true;
    at = end;
  }
  // A query of white space only names no word and filters nothing, like an empty one.
  return !anyWord;
}

// Builds one entry per non-blank line and divides the time range in proportion to each line's
// character count. Each new entry takes a new id and only enable, its share of the range and its
// trimmed text; subTextList and metadata are not carried over.
std::vector<KTTimeText> KTTimeText::splitOnNewLine() const {
  struct Line {
    std::string text;
    std::int64_t characters;
  };
  std::vector<Line> lines;
  std::int64_t total = 0;
  for (const auto& line : detail::splitLines(icu::UnicodeString::fromUTF8(text))) {
    const icu::UnicodeString content = detail::trimmed(line);
    if (content.isEmpty()) continue;
    // The stored text is trimmed, but the weight counts the untrimmed line, so leading and
    // trailing spaces still take time.
    lines.push_back({detail::toUtf8(content), detail::characterCount(line)});
    total += lines.back().characters;
  }
  // An empty or all-blank text gives one entry over the full range with empty text and a new id.
  if (lines.empty()) return {KTTimeText(enable, range, std::string())};

  // Example: range 0 to 9 with lines "ab" (2) and "cdefghi" (7) gives total 9; the first ends at 0
  // + 9 * 2 / 9 = 2 and the second covers 2 to 9.
  const double length = range.o - range.i;
  std::vector<KTTimeText> result;
  result.reserve(lines.size());
  double start = range.i;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const bool last = k + 1 == lines.size();
    // total is at least 1, because every kept line has a non-space character, so the division
    // never divides by zero. The last line ends exactly at range.o, so rounding leaves no gap or
    // overshoot at the end.
    const double end =
        last ? range.o
             : start + length * static_cast<double>(lines[k].characters) / static_cast<double>(total);
    result.emplace_back(enable, start, end, std::move(lines[k].text));
    start = end;
  }
  return result;
}

// JSON

void to_json(nlohmann::ordered_json& j, const SimpleTimeText& value) {
  j = nlohmann::ordered_json{{"range", value.range}, {"text", value.text}};
}

void from_json(const nlohmann::ordered_json& j, SimpleTimeText& value) {
  // at() throws on a missing key, so both fields are required.
  value.range = j.at("range").get<KTTimeRange>();
  value.text = j.at("text").get<std::string>();
}

void to_json(nlohmann::ordered_json& j, const KTTimeText::Metadata& value) {
  j = nlohmann::ordered_json{{"expanded", value.expanded},
                             {"speaker", value.speaker},
                             {"speakerList", value.speakerList},
                             {"notes", value.notes}};
}

void from_json(const nlohmann::ordered_json& j, KTTimeText::Metadata& value) {
  value.expanded = j.at("expanded").get<bool>();
  value.speaker = j.at("speaker").get<std::string>();
  // Decoding into a std::set sorts speakerList and collapses duplicates in the array.
  value.speakerList = j.at("speakerList").get<std::set<std::string>>();
  value.notes = j.at("notes").get<std::string>();
}

}  // namespace ktv

void nlohmann::adl_serializer<ktv::KTTimeText>::to_json(nlohmann::ordered_json& j,
                                                        const ktv::KTTimeText& value) {
  // previousText is written only when present; when absent there is no key, not a null.
  j = nlohmann::ordered_json{{"id", value.id},
                             {"enable", value.enable},
                             {"range", value.range},
                             {"text", value.text},
                             {"subTextList", value.subTextList},
                             {"metadata", value.metadata},
                             {"aiModified", value.aiModified}};
  if (value.previousText) j["previousText"] = *value.previousText;
}

ktv::KTTimeText nlohmann::adl_serializer<ktv::KTTimeText>::from_json(const nlohmann::ordered_json& j) {
  // The id is checked by hand: a negative integer, a float or a string is rejected with type_error
  // 302 before get<uint64_t> could convert it.
  const auto& idValue = j.at("id");
  // is_number_integer is true for both signed and unsigned values; only a signed value below zero
  // counts as negative.
  const bool negative =
      idValue.is_number_integer() && !idValue.is_number_unsigned() && idValue.get<std::int64_t>() < 0;
  if (!idValue.is_number_integer() || negative) {
    throw nlohmann::json::type_error::create(302, "\"id\" must be an unsigned integer", &idValue);
  }
  const auto range = j.at("range").get<ktv::KTTimeRange>();
  // Uses the id-taking constructor, so the stored id is kept and KTIdManager is not asked for a
  // new one.
  ktv::KTTimeText value(idValue.get<std::uint64_t>(), j.at("enable").get<bool>(), range.i, range.o,
                        j.at("text").get<std::string>());
  value.subTextList = j.at("subTextList").get<std::vector<ktv::SimpleTimeText>>();
  value.metadata = j.at("metadata").get<ktv::KTTimeText::Metadata>();
  value.aiModified = j.at("aiModified").get<bool>();
  // previousText may be missing or null; either leaves it empty.
  if (const auto it = j.find("previousText"); it != j.end() && !it->is_null()) {
    value.previousText = it->get<std::string>();
  }
  return value;
}

std::size_t std::hash<ktv::SimpleTimeText>::operator()(const ktv::SimpleTimeText& value) const noexcept {
  std::size_t seed = std::hash<ktv::KTTimeRange>()(value.range);
  ktv::detail::combine(seed, std::hash<std::string>()(value.text));
  return seed;
}

std::size_t std::hash<ktv::KTTimeText::Metadata>::operator()(
    const ktv::KTTimeText::Metadata& value) const noexcept {
  std::size_t seed = std::hash<bool>()(value.expanded);
  ktv::detail::combine(seed, std::hash<std::string>()(value.speaker));
  // Speakers are mixed in set order, followed by the count, so lists of different lengths do not
  // line up with the next field's hash.
  for (const auto& speaker : value.speakerList) ktv::detail::combine(seed, std::hash<std::string>()(speaker));
  ktv::detail::combine(seed, value.speakerList.size());
  ktv::detail::combine(seed, std::hash<std::string>()(value.notes));
  return seed;
}

std::size_t std::hash<ktv::KTTimeText>::operator()(const ktv::KTTimeText& value) const noexcept {
  std::size_t seed = std::hash<std::uint64_t>()(value.id);
  ktv::detail::combine(seed, std::hash<bool>()(value.enable));
  ktv::detail::combine(seed, std::hash<ktv::KTTimeRange>()(value.range));
  ktv::detail::combine(seed, std::hash<std::string>()(value.text));
  for (const auto& sub : value.subTextList) ktv::detail::combine(seed, std::hash<ktv::SimpleTimeText>()(sub));
  ktv::detail::combine(seed, value.subTextList.size());
  ktv::detail::combine(seed, std::hash<ktv::KTTimeText::Metadata>()(value.metadata));
  ktv::detail::combine(seed, std::hash<bool>()(value.aiModified));
  // One is added to a present text's hash so that a present previousText differs from an absent
  // one, which mixes 0.
  ktv::detail::combine(seed, value.previousText ? std::hash<std::string>()(*value.previousText) + 1 : 0);
  return seed;
}
