// Timed text segments: ids, display, search, splitting into lines, JSON and hashing.
#include "ktvantor/text/KTTimeText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using ktv::KTTimeRange;
using ktv::KTTimeText;
using ktv::SimpleTimeText;
using nlohmann::ordered_json;

// NaN stands for an open end of a range; the display and JSON cases below check how a side that is
// not a number is printed and carried.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The five-argument constructor takes the id as given and leaves every other field at its default.
// The id-less forms draw their id, and this test only requires the later draw to be nonzero and
// larger, so ids drawn by other tests in between do not matter.
TEST(KTTimeTextBasics, ConstructorsSetFieldsAndDrawFreshIds) {
  const KTTimeText given(42, false, 1.0, 2.5, "Hello");
  EXPECT_EQ(given.id, 42u);
  EXPECT_FALSE(given.enable);
  EXPECT_EQ(given.range, KTTimeRange(1.0, 2.5));
  EXPECT_EQ(given.text, "Hello");
  EXPECT_TRUE(given.subTextList.empty());
  EXPECT_EQ(given.metadata, KTTimeText::Metadata{});
  EXPECT_FALSE(given.aiModified);
  EXPECT_FALSE(given.previousText.has_value());

  // Both id-less forms, one taking two times and one taking a KTTimeRange, must draw from the same
  // rising sequence.
  const KTTimeText a(true, 0, 1, "a");
  const KTTimeText b(true, KTTimeRange(3, 4), "b");
  EXPECT_NE(a.id, 0u);
  EXPECT_GT(b.id, a.id) << "ids come from the process-wide counter";
  EXPECT_EQ(b.range, KTTimeRange(3, 4));
}

// Each side is printed with one decimal from the stored double, so 12.35 gives 12.3 and 0.96 gives
// 1.0. The value -0.25 is exact in binary, and its expected -0.2 shows the tie is not rounded away
// from zero. A NaN side prints as a single dash.
TEST(KTTimeTextBasics, DisplayStringShowsRangeWithOneDecimal) {
  const struct {
    double in;
    double out;
    std::string text;
    std::string expected;
  } cases[] = {
      {1.0, 2.5, "Hello", "1.0 -> 2.5 Hello"},
      {0, 0, "", "0.0 -> 0.0 "},
      {12.35, 3600.04, "x y", "12.3 -> 3600.0 x y"},  // 12.35 is 12.3499.. in binary
      {-0.25, 0.96, "t", "-0.2 -> 1.0 t"},
      {kNaN, 2, "gap", "- -> 2.0 gap"},
      {1, kNaN, "gap", "1.0 -> - gap"},
  };
  // The id and enable flag do not enter the display string, so every case uses id 1 and enabled.
  for (const auto& c : cases) EXPECT_EQ(KTTimeText(1, true, c.in, c.out, c.text).displayString(), c.expected);
}

// The cases expect the query to split on spaces and tabs and to match when any one of its words
// occurs in the text as a substring, ignoring case. So "bra" matches inside "brave", and "planet
// new" matches through "new" alone. "brave-new" fails because the hyphen does not separate words
// and the text has a space there. "straße" matching "STRASSE" needs folding that maps ß to ss.
TEST(KTTimeTextBasics, SearchMatchesAnyWordIgnoringCase) {
  const KTTimeText segment(1, true, 0, 1, "Hello brave new World, École STRASSE");
  const struct {
    std::string query;
    bool expected;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"world", true},
      {"WORLD", true},
      {"bra", true},
      {"planet", false},
      {"planet new", true},
      {"planet\tmoon", false},
      {"planet\tworld", true},
      {"  moon   hello ", true},
      {"école", true},
      {"straße", true},
      {"brave-new", false},
  };
  // The query is quoted in the failure message so that blank queries are visible.
  for (const auto& c : cases)
    EXPECT_EQ(segment.ktSearchContains(c.query), c.expected) << '"' << c.query << '"';
}

// Each piece keeps only the parent's enable flag and gets a new id. The AI flag, metadata, sub
// texts and previous text are all reset, so the fields set here exist to be seen dropped.
TEST(KTTimeTextSplit, SharesTheRangeByLineLength) {
  KTTimeText segment(7, false, 0, 12, "Hello\n  World!!  ");
  segment.aiModified = true;
  segment.metadata.speaker = "Ann";
  segment.subTextList.push_back({KTTimeRange(0, 1), "sub"});
  segment.previousText = "old";

  const auto lines = segment.splitOnNewLine();
  ASSERT_EQ(lines.size(), 2u);
  // 5 and 11 characters (counted before trimming) of 16.
  EXPECT_EQ(lines[0].range, KTTimeRange(0, 12.0 * 5 / 16));
  // The boundary is 12 * 5 / 16 = 3.75; the second line runs from there to the segment's own end
  // at 12.
  EXPECT_EQ(lines[1].range, KTTimeRange(12.0 * 5 / 16, 12));
  EXPECT_EQ(lines[0].text, "Hello");
  EXPECT_EQ(lines[1].text, "World!!");
  for (const auto& line : lines) {
    EXPECT_FALSE(line.enable);
    EXPECT_NE(line.id, segment.id);
    EXPECT_FALSE(line.aiModified);
    EXPECT_EQ(line.metadata, KTTimeText::Metadata{});
    EXPECT_TRUE(line.subTextList.empty());
    EXPECT_FALSE(line.previousText.has_value());
  }
  // The pieces also get ids distinct from each other.
  EXPECT_NE(lines[0].id, lines[1].id);
}

// Breaks are \n, \r\n, a lone \r and U+2028. Line lengths are counted before trimming and in
// perceived characters. In the second case "  ab " counts 5 and "cd" counts 2, so "ab" gets 5/7 of
// the 10 seconds. In the fourth case the two accented e's count 2 and the flag plus "abc" count 4,
// which gives 0–2 and 2–6.
TEST(KTTimeTextSplit, HandlesLineBreaksBlankLinesAndCharacters) {
  const struct {
    std::string text;
    KTTimeRange range;
    std::vector<std::pair<std::string, KTTimeRange>> expected;
  } cases[] = {
      {"one line", KTTimeRange(2, 5), {{"one line", {2, 5}}}},
      // \r\n is one break; blank lines are dropped and take no time.
      {"  ab \r\n\r\n \t \ncd\n",
       KTTimeRange(10, 20),
       {{"ab", {10, 10 + 10.0 * 5 / 7}}, {"cd", {10 + 10.0 * 5 / 7, 20}}}},
      {"a\rbb\u2028ccc", KTTimeRange(0, 6), {{"a", {0, 1}}, {"bb", {1, 3}}, {"ccc", {3, 6}}}},
      // e + combining acute counts as one character, as does a flag.
      {"e\u0301e\u0301\n\U0001F1EE\U0001F1F9abc",
       KTTimeRange(0, 6),
       {{"e\u0301e\u0301", {0, 2}}, {"\U0001F1EE\U0001F1F9abc", {2, 6}}}},
      // Nothing to split: one empty segment keeps the whole range.
      {"", KTTimeRange(1, 2), {{"", {1, 2}}}},
      {"\n \n", KTTimeRange(1, 2), {{"", {1, 2}}}},
  };
  // Shares are computed in floating point, for example 10 + 10 * 5 / 7, so the cases compare with
  // EXPECT_DOUBLE_EQ.
  for (const auto& c : cases) {
    const auto lines = KTTimeText(1, true, c.range.i, c.range.o, c.text).splitOnNewLine();
    ASSERT_EQ(lines.size(), c.expected.size()) << c.text;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      EXPECT_EQ(lines[k].text, c.expected[k].first) << c.text;
      EXPECT_DOUBLE_EQ(lines[k].range.i, c.expected[k].second.i) << c.text << " line " << k;
      EXPECT_DOUBLE_EQ(lines[k].range.o, c.expected[k].second.o) << c.text << " line " << k;
    }
  }

  // The last line ends exactly at the segment's end, whatever the rounding of the shares.
  const auto thirds = KTTimeText(1, true, 0, 0.3, "a\nb\nc").splitOnNewLine();
  // A running sum of three 0.1 shares can miss 0.3 by a rounding step. Exact equality here
  // requires each line to start at the previous line's end and the last line to be pinned to the
  // segment's end.
  ASSERT_EQ(thirds.size(), 3u);
  EXPECT_EQ(thirds[0].range.i, 0.0);
  EXPECT_EQ(thirds[1].range.i, thirds[0].range.o);
  EXPECT_EQ(thirds[2].range.i, thirds[1].range.o);
  EXPECT_EQ(thirds[2].range.o, 0.3);
}

// Sets every field away from its default and uses the largest 64-bit id, so the JSON and hash
// tests cover each field and an id beyond the signed range.
KTTimeText fullSegment() {
  KTTimeText segment(18446744073709551615ULL, true, 1.5, 4.25, "Ciao \"mondo\"");
  segment.subTextList = {{KTTimeRange(1.5, 2), "Ciao"}, {KTTimeRange(2, 4.25), "mondo"}};
  segment.metadata = {.expanded = true, .speaker = "Bea", .speakerList = {"Bea", "Al"}, .notes = "n"};
  segment.aiModified = true;
  segment.previousText = "Ciao mondo";
  return segment;
}

// The expected text shows several rules. Keys come out in declaration order, and speakerList is
// written sorted ("Al" before "Bea" although "Bea" was given first). Whole doubles carry ".0", and
// quotes in the text are escaped.
TEST(KTTimeTextJson, WritesKeysInOrderAndReadsBack) {
  const KTTimeText segment = fullSegment();
  const ordered_json j = segment;
  EXPECT_EQ(
      j.dump(),
      R"({"id":18446744073709551615,"enable":true,"range":{"i":1.5,"o":4.25},"text":"Ciao \"mondo\"",)"
      R"("subTextList":[{"range":{"i":1.5,"o":2.0},"text":"Ciao"},{"range":{"i":2.0,"o":4.25},"text":"mondo"}],)"
      R"("metadata":{"expanded":true,"speaker":"Bea","speakerList":["Al","Bea"],"notes":"n"},)"
      R"("aiModified":true,"previousText":"Ciao mondo"})");
  // A round trip through the dumped string must give back an equal segment, the maximal id
  // included.
  EXPECT_EQ(ordered_json::parse(j.dump()).get<KTTimeText>(), segment);

  // A vector converts element by element in both directions.
  const std::vector<KTTimeText> list = {segment, KTTimeText(3, false, 0, 1, "x")};
  EXPECT_EQ(ordered_json(list).get<std::vector<KTTimeText>>(), list);
}

// previousText is left out when empty, and a null value for it is read back as empty.
TEST(KTTimeTextJson, PreviousTextIsOptional) {
  const KTTimeText plain(5, false, 0, 1, "x");
  const ordered_json j = plain;
  EXPECT_EQ(j.dump(),
            R"({"id":5,"enable":false,"range":{"i":0.0,"o":1.0},"text":"x","subTextList":[],)"
            R"("metadata":{"expanded":false,"speaker":"","speakerList":[],"notes":""},"aiModified":false})");
  EXPECT_EQ(j.get<KTTimeText>(), plain);

  ordered_json withNull = j;
  withNull["previousText"] = nullptr;
  EXPECT_FALSE(withNull.get<KTTimeText>().previousText.has_value());

  // A range that is not a number travels as null and comes back as NaN.
  const std::string open = ordered_json(KTTimeText(6, true, kNaN, 2, "y")).dump();
  // The NaN start is dumped as null, while the finite end keeps its number.
  EXPECT_NE(open.find(R"("range":{"i":null,"o":2.0})"), std::string::npos) << open;
  EXPECT_TRUE(std::isnan(ordered_json::parse(open).get<KTTimeText>().range.i));
}

// Every key except previousText is required; removing any one of them makes the conversion throw.
TEST(KTTimeTextJson, RejectsMissingKeysAndWrongTypes) {
  const ordered_json good = fullSegment();
  for (const std::string key : {"id", "enable", "range", "text", "subTextList", "metadata", "aiModified"}) {
    ordered_json broken = good;
    broken.erase(key);
    EXPECT_THROW((void)broken.get<KTTimeText>(), nlohmann::json::exception) << key;
  }
  // An id must be a non-negative integer, so a negative, fractional or string id is refused. A
  // number is refused for enable, text and previousText.
  const std::vector<std::pair<std::string, ordered_json>> wrong = {
      {"id", -1}, {"id", 1.5}, {"id", "7"}, {"enable", 1}, {"text", 3}, {"previousText", 4},
  };
  for (const auto& [key, value] : wrong) {
    ordered_json broken = good;
    broken[key] = value;
    EXPECT_THROW((void)broken.get<KTTimeText>(), nlohmann::json::exception) << key << " = " << value.dump();
  }
  // Keys inside metadata are required as well.
  ordered_json noSpeaker = good;
  noSpeaker["metadata"].erase("speaker");
  EXPECT_THROW((void)noSpeaker.get<KTTimeText>(), nlohmann::json::exception);
}

// Equality covers the nested speakerList set and the optional previousText, and equal values must
// hash alike. So the set keeps one of a and b, then grows to three with one segment differing only
// in speakerList and one differing only in previousText.
TEST(KTTimeTextBasics, EqualSegmentsHashAlike) {
  const KTTimeText a = fullSegment();
  KTTimeText b = fullSegment();
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<KTTimeText>()(a), std::hash<KTTimeText>()(b));

  std::unordered_set<KTTimeText> set = {a, b};
  EXPECT_EQ(set.size(), 1u);
  b.metadata.speakerList.insert("Cy");
  EXPECT_NE(a, b);
  set.insert(b);
  KTTimeText c = fullSegment();
  c.previousText.reset();
  set.insert(c);
  EXPECT_EQ(set.size(), 3u);
  // SimpleTimeText sub texts are hashable on their own, and equal ones collapse in a set.
  EXPECT_EQ(std::unordered_set<SimpleTimeText>({a.subTextList[0], a.subTextList[0]}).size(), 1u);
}

}  // namespace
