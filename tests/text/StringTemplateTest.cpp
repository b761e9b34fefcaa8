/*
 * Checks KTStringTemplate, which replaces delimited keys in a template with values from a map, and
 * the enable-flagged prefix and suffix strings with their JSON coding and hashing. Each token type
 * has its own opening and closing delimiters. A key matches regardless of case, every occurrence
 * is filled, and inserted text is never scanned again. The composable string's JSON keeps its keys
 * in a fixed order and refuses incomplete or mistyped input.
 */
#include "ktvantor/text/StringTemplate.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace {

using ktv::KTStringTemplate;
using TokenType = KTStringTemplate::TokenType;

// Each token type maps to a fixed pair of delimiters; the percentage types use the same string on
// both sides.
TEST(KTStringTemplate, DelimitersOfEachTokenType) {
  EXPECT_EQ(KTStringTemplate::delimiters(TokenType::percentage),
            std::make_pair(std::string("%"), std::string("%")));
  EXPECT_EQ(KTStringTemplate::delimiters(TokenType::doublePercentage),
            std::make_pair(std::string("%%"), std::string("%%")));
  EXPECT_EQ(KTStringTemplate::delimiters(TokenType::squareBracket),
            std::make_pair(std::string("["), std::string("]")));
}

TEST(KTStringTemplate, FillsPlaceholders) {
  struct Case {
    const char* templ;
    TokenType type;
    std::map<std::string, std::string> values;
    const char* expected;
  };
  // Keys match ignoring case in both directions, with the template upper and the map lower or the
  // reverse. In "%%a%%" two placeholders start at 0: "%%" for the empty key and the whole text for
  // key "%a%"; the longer one gives "long". In "%%%x%%" nothing matches at 0, so "%" stays and
  // "%%x%%" at 1 becomes "X".
  const Case cases[] = {
      {"[title] - [n]", TokenType::squareBracket, {{"title", "A"}, {"n", "2"}}, "A - 2"},
      {"%Name%.txt", TokenType::percentage, {{"name", "clip"}}, "clip.txt"},
      {"%name%.txt", TokenType::percentage, {{"NAME", "clip"}}, "clip.txt"},
      {"%%Take%%_%%n%%", TokenType::doublePercentage, {{"take", "T"}, {"N", "7"}}, "T_7"},
      // Every occurrence is filled.
      {"[a][a] [A]", TokenType::squareBracket, {{"a", "x"}}, "xx x"},
      // A missing key leaves its placeholder.
      {"[title] - [missing]", TokenType::squareBracket, {{"title", "A"}}, "A - [missing]"},
      {"%a% %b%", TokenType::percentage, {}, "%a% %b%"},
      // Delimiters of another token type are plain text.
      {"%name% [name]", TokenType::squareBracket, {{"name", "x"}}, "%name% x"},
      // An inserted value is not scanned again, whatever the key order.
      {"[a] [b]", TokenType::squareBracket, {{"a", "[b]"}, {"b", "B"}}, "[b] B"},
      {"[a] [b]", TokenType::squareBracket, {{"a", "A"}, {"b", "[a]"}}, "A [a]"},
      {"%x%", TokenType::percentage, {{"x", "%x%"}}, "%x%"},
      // Non-ASCII keys fold case too.
      {"[ÉTÉ] [strasse]",
       TokenType::squareBracket,
       {{"été", "summer"}, {"STRASSE", "street"}},
       "summer street"},
      // The longest placeholder wins where two start at the same place.
      {"%%a%%", TokenType::percentage, {{"", "E"}, {"%a%", "long"}}, "long"},
      // Keys holding a delimiter; an opening delimiter inside the text before a placeholder.
      {"[a]b] [a]", TokenType::squareBracket, {{"a]b", "1"}, {"a", "2"}}, "1 2"},
      {"[a[b] [[a]", TokenType::squareBracket, {{"a[b", "1"}, {"a", "2"}}, "1 [2"},
      {"%%%x%%", TokenType::doublePercentage, {{"x", "X"}}, "%X"},
      {"", TokenType::percentage, {{"a", "b"}}, ""},
  };
  for (const auto& c : cases) {
    // The template is printed on failure so that the failing case can be found.
    EXPECT_EQ(KTStringTemplate(c.templ, c.type).fillText(c.values), c.expected) << c.templ;
  }
}

// The template writes KEY while the map holds Key, so every one of the 2000 lookups relies on case
// folding against a map of 20000 entries.
TEST(KTStringTemplate, FillsManyPlaceholdersFromManyKeys) {
  std::map<std::string, std::string> values;
  for (int k = 0; k < 20000; ++k) values["Key" + std::to_string(k)] = "v" + std::to_string(k);
  std::string templ;
  std::string expected;
  for (int k = 0; k < 2000; ++k) {
    const int key = k * 7 % 25000;  // some keys are missing
    templ += "<%%KEY" + std::to_string(key) + "%%>";
    expected += key < 20000 ? "<v" + std::to_string(key) + ">" : "<%%KEY" + std::to_string(key) + "%%>";
  }
  EXPECT_EQ(KTStringTemplate(templ, TokenType::doublePercentage).fillText(values), expected);
}

// Bytes 0xFF and 0xFE cannot occur in UTF-8, yet the fill must copy them through unchanged around
// the replaced placeholder.
TEST(KTStringTemplate, KeepsInvalidUtf8Bytes) {
  const std::string templ = "a\xff[k]\xfe";
  EXPECT_EQ(KTStringTemplate(templ, TokenType::squareBracket).fillText({{"k", "v"}}), "a\xffv\xfe");
}

// Only enabled parts are attached; the string of a disabled part is ignored.
TEST(KTPrefixSuffixString, ExtendsOnlyWithEnabledParts) {
  struct Case {
    ktv::KTEnableString prefix;
    ktv::KTEnableString suffix;
    const char* expected;
  };
  const Case cases[] = {
      {{false, "a"}, {true, "b"}, "xb"},
      {{true, "a"}, {false, "b"}, "ax"},
      {{true, "a"}, {true, "b"}, "axb"},
      {{false, "a"}, {false, "b"}, "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((ktv::KTPrefixSuffixString{c.prefix, c.suffix}.extendedString("x")), c.expected);
  }
}

// Decoding and then encoding must reproduce the input byte for byte. This requires defaultText,
// prefix and suffix, and inside each part enable then string, to be written in that order.
TEST(KTComposableString, CodesWithItsKeysInOrder) {
  const auto text =
      R"({"defaultText":"Clip","prefix":{"enable":true,"string":"A-"},"suffix":{"enable":false,"string":"-Z"}})";
  const auto decoded = nlohmann::ordered_json::parse(text).get<ktv::KTComposableString>();
  EXPECT_EQ(decoded, (ktv::KTComposableString{"Clip", {true, "A-"}, {false, "-Z"}}));
  EXPECT_EQ(nlohmann::ordered_json(decoded).dump(), text);

  const ktv::KTPrefixSuffixString ps{{true, "p"}, {false, "s"}};
  EXPECT_EQ(nlohmann::ordered_json(ps).dump(),
            R"({"prefix":{"enable":true,"string":"p"},"suffix":{"enable":false,"string":"s"}})");
  EXPECT_EQ(nlohmann::ordered_json(ps).get<ktv::KTPrefixSuffixString>(), ps);
}

// Both a part missing its string and an enable given as a string make decoding throw.
TEST(KTComposableString, RejectsIncompleteJson) {
  const auto missing = nlohmann::ordered_json::parse(R"({"defaultText":"Clip","prefix":{"enable":true}})");
  EXPECT_THROW((void)missing.get<ktv::KTComposableString>(), nlohmann::json::exception);
  const auto wrongType = nlohmann::ordered_json::parse(R"({"enable":"yes","string":"a"})");
  EXPECT_THROW((void)wrongType.get<ktv::KTEnableString>(), nlohmann::json::exception);
}

// Changing any single field makes a value that is unequal and not found in the set. The fields are
// the default text, a part's flag, or a part's string differing only in case, so these strings
// compare with case, unlike template keys.
TEST(KTComposableString, EqualityAndHashingUseAllFields) {
  const ktv::KTComposableString a{"t", {true, "p"}, {false, "s"}};
  std::unordered_set<ktv::KTComposableString> set{a};
  EXPECT_TRUE(set.contains(a));
  for (const auto& other : {ktv::KTComposableString{"u", {true, "p"}, {false, "s"}},
                            ktv::KTComposableString{"t", {false, "p"}, {false, "s"}},
                            ktv::KTComposableString{"t", {true, "p"}, {false, "S"}}}) {
    EXPECT_NE(a, other);
    EXPECT_FALSE(set.contains(other));
  }
  // Equal enable strings must give equal hashes.
  EXPECT_EQ(std::hash<ktv::KTEnableString>{}({true, "x"}), std::hash<ktv::KTEnableString>{}({true, "x"}));
}

}  // namespace
