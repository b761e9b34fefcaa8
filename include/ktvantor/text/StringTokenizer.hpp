// A word-to-number table: each distinct word receives the next free integer, so that texts can
// be turned into sequences of numbers and the numbering kept across runs in a JSON file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ktv {

// Numbers words in the order they are first seen, starting at 0.
//
// Words are found with ICU's word boundaries (root locale): runs of letters, digits and marks,
// with inner apostrophes and decimal points kept ("don't", "3.5"); spaces and punctuation are not
// words. Words are compared exactly (case-sensitive, no normalisation).
//
// The table is saved at `saveURL` as JSON, {"wordToToken": {"word": number, ...}, "nextToken": n},
// written atomically (a temporary file beside it, then a rename), so a crash never leaves a
// half-written table.
// Threading: every member function may be called from any thread; calls are serialised by an
// internal lock. Not copyable.
class KTStringTokenizer {
 public:
  explicit KTStringTokenizer(std::filesystem::path saveURL = {});
  KTStringTokenizer(const KTStringTokenizer&) = delete;
  KTStringTokenizer& operator=(const KTStringTokenizer&) = delete;

  [[nodiscard]] std::filesystem::path saveURL() const;
  void setSaveURL(std::filesystem::path saveURL);

  // The number of word, giving it the next free number when it is new.
  std::int64_t token(std::string_view word);
  // The number of word, or nothing when it has none yet.
  [[nodiscard]] std::optional<std::int64_t> knownToken(std::string_view word) const;
  // The words of text, in order.
  [[nodiscard]] static std::vector<std::string> words(std::string_view text);
  // The numbers of the words of text, in order, numbering new words as they come.
  std::vector<std::int64_t> tokenize(std::string_view text);

  [[nodiscard]] std::unordered_map<std::string, std::int64_t> wordToToken() const;
  [[nodiscard]] std::int64_t nextToken() const;

  // Writes the table to saveURL, words in the order of their numbers. The lock is held only to
  // copy the table; sorting, encoding and writing happen outside it, so numbering goes on
  // meanwhile (the file holds the table as it was at the copy). Linear in the table size apart
  // from sorting the numbers. Returns false (and prints a line) when there is no saveURL, a word
  // is not valid UTF-8 (JSON cannot hold it) or the file cannot be written; an earlier file then
  // stays as it was.
  bool save() const;
  // Replaces the table with the one saved at saveURL, read in one pass. Returns false when the
  // file is missing or is not a valid table (a word twice, numbers not unique, negative, or not
  // below "nextToken"); the table in memory is then unchanged. Other keys are passed over.
  bool load();

 private:
  mutable std::mutex mutex_;
  std::filesystem::path saveURL_;
  std::unordered_map<std::string, std::int64_t> wordToToken_;
  std::int64_t nextToken_ = 0;
};

}  // namespace ktv
