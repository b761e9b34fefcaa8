/*
 * Checks KTStringTokenizer, which splits text into words and gives each distinct word the next
 * free number from 0 on. It keeps a word-to-number table and the next number to hand out. The
 * table can be saved to and loaded from a JSON file named at construction. Saving must leave an
 * owner-only file and no temporary file. Loading refuses malformed or inconsistent files and keeps
 * the table in memory. Numbering from several threads must still give each word one number.
 */
#include "ktvantor/text/StringTokenizer.hpp"

#include "support/PrintCapture.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <thread>

namespace {

using Words = std::vector<std::string>;

// Punctuation and spaces separate words and are dropped. An apostrophe inside a word, a decimal
// point inside a number and accented letters stay part of the word.
TEST(KTStringTokenizer, SplitsTextIntoWords) {
  struct Case {
    const char* text;
    Words expected;
  };
  const Case cases[] = {
      {"Hello, world!", {"Hello", "world"}},
      {"  don't stop  ", {"don't", "stop"}},
      {"take 3.5 of 12", {"take", "3.5", "of", "12"}},
      {"città è bella", {"città", "è", "bella"}},
      {"...  --  ", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ktv::KTStringTokenizer::words(c.text), c.expected) << c.text;
}

// Numbers follow first appearance across calls: the=0, cat=1, and=2, hat=3. "The" is a different
// word and gets 4, so nextToken is then 5. knownToken only looks up and never numbers a word.
TEST(KTStringTokenizer, NumbersEachDistinctWordOnce) {
  ktv::KTStringTokenizer tokenizer;
  EXPECT_EQ(tokenizer.tokenize("the cat and the hat"), (std::vector<std::int64_t>{0, 1, 2, 0, 3}));
  EXPECT_EQ(tokenizer.tokenize("The hat"), (std::vector<std::int64_t>{4, 3}));  // case-sensitive
  EXPECT_EQ(tokenizer.nextToken(), 5);
  EXPECT_EQ(tokenizer.knownToken("cat"), 1);
  EXPECT_EQ(tokenizer.knownToken("dog"), std::nullopt);
  EXPECT_EQ(tokenizer.nextToken(), 5);  // asking does not number
}

// The test does not create the folder sub, so save must create it before writing.
TEST(KTStringTokenizer, SavesAndLoadsItsTable) {
  ktvtest::TempDir dir;
  const auto path = dir / "sub/table.json";
  {
    ktv::KTStringTokenizer tokenizer(path);
    (void)tokenizer.tokenize("alpha beta gamma beta");
    ASSERT_TRUE(tokenizer.save());
  }
  const auto saved = nlohmann::ordered_json::parse(ktvtest::readFile(path));
  EXPECT_EQ(saved.dump(), R"({"wordToToken":{"alpha":0,"beta":1,"gamma":2},"nextToken":3})");
  // Readable by its owner only, and no temporary file is left beside it.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(dir / "sub"), std::filesystem::directory_iterator()),
      1);

  // Loading restores nextToken too, so the new word "delta" continues at 3.
  ktv::KTStringTokenizer reloaded(path);
  ASSERT_TRUE(reloaded.load());
  EXPECT_EQ(reloaded.tokenize("gamma delta"), (std::vector<std::int64_t>{2, 3}));
}

// The bad files are text that is not JSON, a non-object, a missing nextToken, and two words
// sharing a number. They also include a number not below nextToken, a negative or string number, a
// duplicate key, a nested object, pairs in an array, a fractional nextToken and trailing text.
// Each load must fail and leave "kept"→0 and nextToken 1 in place.
TEST(KTStringTokenizer, RejectsBadFilesAndKeepsItsTable) {
  ktvtest::TempDir dir;
  const auto path = dir / "table.json";
  const char* bad[] = {
      "not json",
      R"([1, 2])",
      R"({"wordToToken":{"a":0}})",
      R"({"wordToToken":{"a":0,"b":0},"nextToken":2})",
      R"({"wordToToken":{"a":5},"nextToken":2})",
      R"({"wordToToken":{"a":-1},"nextToken":2})",
      R"({"wordToToken":{"a":"0"},"nextToken":2})",
      R"({"wordToToken":{"a":0,"a":1},"nextToken":2})",
      R"({"wordToToken":{"a":{"b":0}},"nextToken":2})",
      R"({"wordToToken":[["a",0]],"nextToken":2})",
      R"({"wordToToken":{"a":0},"nextToken":1.5})",
      R"({"wordToToken":{"a":0},"nextToken":1} trailing)",
  };
  for (const char* text : bad) {
    ktvtest::writeFile(path, text);
    ktv::KTStringTokenizer tokenizer(path);
    (void)tokenizer.token("kept");
    EXPECT_FALSE(tokenizer.load()) << text;
    EXPECT_EQ(tokenizer.knownToken("kept"), 0) << text;
    EXPECT_EQ(tokenizer.nextToken(), 1) << text;
  }
  // A file that does not exist also makes load return false.
  ktv::KTStringTokenizer missing(dir / "absent.json");
  EXPECT_FALSE(missing.load());
}

// The empty word, quotes, backslashes, control characters, an embedded NUL, multibyte UTF-8 and a
// slash must survive a save and load byte for byte. They do so alongside 5000 ordinary words.
TEST(KTStringTokenizer, AwkwardWordsRoundTrip) {
  ktvtest::TempDir dir;
  const auto path = dir / "table.json";
  ktv::KTStringTokenizer tokenizer(path);
  const Words awkward = {"",
                         "\"quoted\"",
                         "back\\slash",
                         "tab\tand\nnewline",
                         std::string("nul\0in", 6),
                         "\x01\x1f\x7f",
                         "città",
                         "\xF0\x9F\x8E\xAC",
                         "/slash"};
  for (const auto& word : awkward) (void)tokenizer.token(word);
  for (int k = 0; k < 5000; ++k) (void)tokenizer.token("w" + std::to_string(k));
  ASSERT_TRUE(tokenizer.save());

  // Other keys are passed over on loading.
  auto document = nlohmann::ordered_json::parse(ktvtest::readFile(path));
  // The extra key holds nested arrays, objects and a null, so the loader must skip arbitrary JSON
  // and not just flat values.
  document["comment"] = {{"nested", {1, 2, {{"x", nullptr}}}}};
  ktvtest::writeFile(dir / "extended.json", document.dump());
  for (const auto& file : {path, dir / "extended.json"}) {
    ktv::KTStringTokenizer reloaded(file);
    ASSERT_TRUE(reloaded.load()) << file;
    EXPECT_EQ(reloaded.wordToToken(), tokenizer.wordToToken());
    EXPECT_EQ(reloaded.nextToken(), tokenizer.nextToken());
  }
}

// Save must return false without throwing and print a message with the given prefix. The earlier
// file content must stay and no other file may be left in the folder.
TEST(KTStringTokenizer, SaveRefusesAWordThatIsNotUtf8) {
  ktvtest::TempDir dir;
  const auto path = dir / "table.json";
  ktvtest::writeFile(path, "earlier");
  ktv::KTStringTokenizer tokenizer(path);
  (void)tokenizer.tokenize("fine words");
  (void)tokenizer.token("bad\xff");
  ktvtest::PrintCapture printed;
  bool saved = true;
  EXPECT_NO_THROW(saved = tokenizer.save());
  EXPECT_FALSE(saved);
  EXPECT_TRUE(printed.anyStartsWith("KTStringTokenizer.save: "));
  EXPECT_EQ(ktvtest::readFile(path), "earlier");
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
      1);
}

// Save fails when no path was given, and also when the path's parent is a regular file, so no
// folder can be made there.
TEST(KTStringTokenizer, SaveFailsWithoutAUsableLocation) {
  ktv::KTStringTokenizer noUrl;
  EXPECT_FALSE(noUrl.save());

  ktvtest::TempDir dir;
  ktvtest::writeFile(dir / "file", "x");
  ktv::KTStringTokenizer underAFile(dir / "file" / "table.json");
  (void)underAFile.token("a");
  EXPECT_FALSE(underAFile.save());
}

// Four threads number the same 200 words. Afterwards nextToken must be 200 and there must be 200
// distinct numbers topping out at 199, so no word got two numbers and none was skipped.
TEST(KTStringTokenizer, ConcurrentTokenizingGivesEachWordOneNumber) {
  ktv::KTStringTokenizer tokenizer;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&tokenizer] {
      for (int k = 0; k < 200; ++k) (void)tokenizer.token("w" + std::to_string(k));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(tokenizer.nextToken(), 200);
  std::set<std::int64_t> numbers;
  for (const auto& [word, number] : tokenizer.wordToToken()) numbers.insert(number);
  EXPECT_EQ(numbers.size(), 200u);
  EXPECT_EQ(*numbers.rbegin(), 199);
}

}  // namespace
