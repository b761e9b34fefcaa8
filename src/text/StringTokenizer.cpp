/*
 * Gives words stable integer numbers. Text is cut into words by an ICU word break iterator, and
 * each unseen word takes the current nextToken_, which then advances. All access to the table goes
 * through mutex_. save writes the table as hand-built JSON through an atomic file write. load
 * reads a table with a streaming SAX reader and replaces the current one only when the whole file
 * checks out, with numbers unique and within [0, nextToken).
 */
#include "ktvantor/text/StringTokenizer.hpp"

#include "ktvantor/core/detail/AtomicFile.hpp"
#include "ktvantor/platform/Print.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_set>

namespace ktv {
namespace detail {
namespace {

// A fresh word break iterator; creating one from the rules is slow, cloning a prototype is not.
std::unique_ptr<icu::BreakIterator> makeWordIterator() {
  // The prototype is built once under the mutex and cloned for each caller, because one iterator
  // cannot be shared across threads; if creation fails it is retried on the next call.
  static std::mutex mutex;
  static std::unique_ptr<icu::BreakIterator> prototype;
  std::lock_guard lock(mutex);
  if (!prototype) {
    UErrorCode status = U_ZERO_ERROR;
    prototype.reset(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) prototype.reset();
    if (!prototype) return nullptr;
  }
  return std::unique_ptr<icu::BreakIterator>(prototype->clone());
}

// Reads a saved table straight into a dictionary, in one pass and without building a document:
// {"wordToToken": {"word": integer, ...}, "nextToken": integer}; other keys are passed over.
// Stops at the first thing that does not fit (a word twice, a number that is not an integer).
class TableReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Accepts only a top-level object. depth_ counts open containers, slot_ records which top-level
  // key is current, and skipUntil_ lets the value of any other top-level key be passed over whole,
  // however deeply nested.
  explicit TableReader(std::unordered_map<std::string, std::int64_t>& words) : words_(words) {}

  std::optional<std::int64_t> nextToken;
  [[nodiscard]] bool complete() const { return sawTable_ && nextToken.has_value(); }

  // Every non-integer scalar arrives as nullopt: accepted under an ignored key, an error wherever
  // an integer is required.
  bool null() override { return scalar(std::nullopt); }
  bool boolean(bool) override { return scalar(std::nullopt); }
  bool number_integer(number_integer_t value) override { return scalar(value); }
  // Unsigned values above INT64_MAX cannot be held and count as not an integer.
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
      return scalar(std::nullopt);
    return scalar(static_cast<std::int64_t>(value));
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt); }
  bool string(string_t&) override { return scalar(std::nullopt); }
  bool binary(binary_t&) override { return scalar(std::nullopt); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // At depth 1 the key chooses the slot; at depth 2, inside wordToToken, it is the word whose
  // number comes next. Keys inside skipped containers are ignored.
  bool key(string_t& key) override {
    if (skipUntil_ != 0) return true;
    if (depth_ == 1) {
      slot_ = key == "wordToToken" ? Slot::table : key == "nextToken" ? Slot::nextToken : Slot::other;
    } else {
      word_ = std::move(key);
    }
    return true;
  }
  // Returning false stops parsing, and sax_parse then reports failure.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Slot { table, nextToken, other };

  // At depth 1 a scalar under an unknown key is accepted, but one under "wordToToken" is not an
  // object and fails. At depth 0 the whole document is a scalar and fails. Under "nextToken" it
  // must be an integer, and a repeated key keeps the last value. At depth 2 it is a word's number
  // and fails if the word is already present.
  bool scalar(std::optional<std::int64_t> integer) {
    if (skipUntil_ != 0) return true;
    if (depth_ == 1 && slot_ != Slot::nextToken) return slot_ == Slot::other;
    if (!integer || depth_ == 0) return false;
    if (depth_ == 1) {
      nextToken = integer;
      return true;
    }
    return words_.emplace(std::move(word_), *integer).second;
  }
  // depth_ is raised first so that close() can match a skip by depth. At depth 2 an unknown key
  // starts a skip, and wordToToken must be an object seen once. Anything else fails, such as a
  // container under nextToken or one inside the table.
  bool open(bool isObject) {
    ++depth_;
    if (skipUntil_ != 0) return true;
    if (depth_ == 1) return isObject;
    if (depth_ == 2 && slot_ == Slot::other) {
      skipUntil_ = depth_;
      return true;
    }
    if (depth_ == 2 && slot_ == Slot::table && isObject && !sawTable_) {
      sawTable_ = true;
      return true;
    }
    return false;
  }
  // Closing the container that started a skip resumes normal reading.
  bool close() {
    if (skipUntil_ == depth_) skipUntil_ = 0;
    --depth_;
    return true;
  }

  std::unordered_map<std::string, std::int64_t>& words_;
  int depth_ = 0;      // containers open
  int skipUntil_ = 0;  // the depth of a container that is passed over, or 0
  Slot slot_ = Slot::other;
  std::string word_;
  bool sawTable_ = false;
};

}  // namespace
}  // namespace detail

KTStringTokenizer::KTStringTokenizer(std::filesystem::path saveURL) : saveURL_(std::move(saveURL)) {}

std::filesystem::path KTStringTokenizer::saveURL() const {
  std::lock_guard lock(mutex_);
  return saveURL_;
}

void KTStringTokenizer::setSaveURL(std::filesystem::path saveURL) {
  std::lock_guard lock(mutex_);
  saveURL_ = std::move(saveURL);
}

// try_emplace looks up and inserts in one step under the lock, so concurrent callers never hand
// out one number twice.
std::int64_t KTStringTokenizer::token(std::string_view word) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = wordToToken_.try_emplace(std::string(word), nextToken_);
  if (inserted) ++nextToken_;
  return it->second;
}

// Unlike token, this never adds the word or advances the counter.
std::optional<std::int64_t> KTStringTokenizer::knownToken(std::string_view word) const {
  std::lock_guard lock(mutex_);
  auto it = wordToToken_.find(std::string(word));
  if (it == wordToToken_.end()) return std::nullopt;
  return it->second;
}

// Clones its own iterator on each call and touches no member, so it needs no lock. Returns an
// empty list if ICU could not make the iterator.
std::vector<std::string> KTStringTokenizer::words(std::string_view text) {
  std::vector<std::string> result;
  auto iterator = detail::makeWordIterator();
  if (!iterator) return result;
  const auto unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  iterator->setText(unicode);
  int32_t start = iterator->first();
  for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
    // Keeps only segments whose rule status is at or above UBRK_WORD_NONE_LIMIT: numbers, letters,
    // kana and ideographs.
    if (iterator->getRuleStatus() < UBRK_WORD_NONE_LIMIT) continue;  // spaces, punctuation
    std::string word;
    unicode.tempSubStringBetween(start, end).toUTF8String(word);
    result.push_back(std::move(word));
  }
  return result;
}

// Each word takes the lock separately, so another thread's words may get numbers in between.
std::vector<std::int64_t> KTStringTokenizer::tokenize(std::string_view text) {
  std::vector<std::int64_t> tokens;
  for (const auto& word : words(text)) tokens.push_back(token(word));
  return tokens;
}

std::unordered_map<std::string, std::int64_t> KTStringTokenizer::wordToToken() const {
  std::lock_guard lock(mutex_);
  return wordToToken_;
}

std::int64_t KTStringTokenizer::nextToken() const {
  std::lock_guard lock(mutex_);
  return nextToken_;
}

bool KTStringTokenizer::save() const {
  std::filesystem::path path;
  std::vector<std::pair<std::int64_t, std::string>> table;
  std::int64_t next = 0;
  {
    // Only the copy is made under the lock; numbering words goes on while the file is written.
    std::lock_guard lock(mutex_);
    path = saveURL_;
    next = nextToken_;
    table.reserve(wordToToken_.size());
    for (const auto& [word, number] : wordToToken_) table.emplace_back(number, word);
  }
  if (path.empty()) {
    print("KTStringTokenizer.save: no save URL");
    return false;
  }
  // Words in the order of their numbers, so that the file reads like the numbering.
  std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Written by hand to keep number order without building a document; each word is escaped by
  // dump().
  std::string text = "{\n  \"wordToToken\": {";
  text.reserve(table.size() * 24 + 64);
  bool first = true;
  for (auto& [number, word] : table) {
    text += first ? "\n    " : ",\n    ";
    try {
      text += nlohmann::json(std::move(word)).dump();
    } catch (const nlohmann::json::type_error&) {
      // JSON holds only valid UTF-8: the table cannot be written as it is.
      print("KTStringTokenizer.save: the word numbered " + std::to_string(number) +
            " is not valid UTF-8; nothing was written");
      return false;
    }
    text += ": ";
    text += std::to_string(number);
    first = false;
  }
  // An empty table closes right after its brace, giving "wordToToken": {}.
  text += first ? "}" : "\n  }";
  text += ",\n  \"nextToken\": " + std::to_string(next) + "\n}\n";
  // Private like the texts it was built from: readable by its owner only.
  if (const auto error = detail::writeFileAtomically(path, text, 0600)) {
    print("KTStringTokenizer.save: " + *error);
    return false;
  }
  return true;
}

bool KTStringTokenizer::load() {
  // The file is read without the lock; the lock is taken only to install the result.
  const auto path = saveURL();
  if (path.empty()) return false;
  const auto text = detail::readWholeFile(path);
  if (!text) return false;
  // Parses into a local map and installs it only at the end, so any failure leaves the current
  // table untouched.
  std::unordered_map<std::string, std::int64_t> loaded;
  detail::TableReader reader(loaded);
  // complete() needs both the wordToToken object and nextToken to be present.
  if (!nlohmann::json::sax_parse(*text, &reader) || !reader.complete()) return false;
  const std::int64_t nextValue = *reader.nextToken;
  std::unordered_set<std::int64_t> seen;
  seen.reserve(loaded.size());
  for (const auto& [word, value] : loaded) {
    // Rejects, for example, {"a":0,"b":0}, or "a":5 with nextToken 5, since token() would later
    // hand out a number already taken.
    if (value < 0 || value >= nextValue || !seen.insert(value).second) return false;
  }
  std::lock_guard lock(mutex_);
  wordToToken_ = std::move(loaded);
  nextToken_ = nextValue;
  return true;
}

}  // namespace ktv
