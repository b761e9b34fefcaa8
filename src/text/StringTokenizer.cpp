#include "ktvantor/text/StringTokenizer.hpp"

#include "ktvantor/platform/Print.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <unordered_set>

namespace ktv {
namespace detail {
namespace {

// A fresh word break iterator; creating one from the rules is slow, cloning a prototype is not.
std::unique_ptr<icu::BreakIterator> makeWordIterator() {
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

// Writes text to path through a temporary file in the same folder and a rename.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& text, std::string& error) {
  std::error_code ec;
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::create_directories(folder, ec);
  std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  bool ok = true;
  std::size_t written = 0;
  while (ok && written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      ok = false;
    else
      written += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (!ok) error = std::strerror(errno);
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = std::strerror(errno);
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = std::strerror(errno);
  }
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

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

std::int64_t KTStringTokenizer::token(std::string_view word) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = wordToToken_.try_emplace(std::string(word), nextToken_);
  if (inserted) ++nextToken_;
  return it->second;
}

std::optional<std::int64_t> KTStringTokenizer::knownToken(std::string_view word) const {
  std::lock_guard lock(mutex_);
  auto it = wordToToken_.find(std::string(word));
  if (it == wordToToken_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> KTStringTokenizer::words(std::string_view text) {
  std::vector<std::string> result;
  auto iterator = detail::makeWordIterator();
  if (!iterator) return result;
  const auto unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  iterator->setText(unicode);
  int32_t start = iterator->first();
  for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
    if (iterator->getRuleStatus() < UBRK_WORD_NONE_LIMIT) continue;  // spaces, punctuation
    std::string word;
    unicode.tempSubStringBetween(start, end).toUTF8String(word);
    result.push_back(std::move(word));
  }
  return result;
}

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
  nlohmann::ordered_json table = nlohmann::ordered_json::object();
  std::int64_t next = 0;
  {
    std::lock_guard lock(mutex_);
    path = saveURL_;
    // Words in the order of their numbers, so that the file reads like the numbering.
    std::vector<std::pair<std::int64_t, const std::string*>> ordered;
    ordered.reserve(wordToToken_.size());
    for (const auto& [word, number] : wordToToken_) ordered.emplace_back(number, &word);
    std::sort(ordered.begin(), ordered.end());
    for (const auto& [number, word] : ordered) table[*word] = number;
    next = nextToken_;
  }
  if (path.empty()) {
    print("KTStringTokenizer.save: no save URL");
    return false;
  }
  nlohmann::ordered_json document{{"wordToToken", std::move(table)}, {"nextToken", next}};
  std::string error;
  if (!detail::writeFileAtomically(path, document.dump(2) + "\n", error)) {
    print("KTStringTokenizer.save: cannot write " + path.string() + ": " + error);
    return false;
  }
  return true;
}

bool KTStringTokenizer::load() {
  const auto path = saveURL();
  if (path.empty()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const auto document = nlohmann::ordered_json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return false;
  const auto table = document.find("wordToToken");
  const auto next = document.find("nextToken");
  if (table == document.end() || next == document.end() || !table->is_object() ||
      !next->is_number_integer()) {
    return false;
  }
  const auto nextValue = next->get<std::int64_t>();
  std::unordered_map<std::string, std::int64_t> loaded;
  std::unordered_set<std::int64_t> seen;
  for (const auto& [word, number] : table->items()) {
    if (!number.is_number_integer()) return false;
    const auto value = number.get<std::int64_t>();
    if (value < 0 || value >= nextValue || !seen.insert(value).second) return false;
    loaded.emplace(word, value);
  }
  std::lock_guard lock(mutex_);
  wordToToken_ = std::move(loaded);
  nextToken_ = nextValue;
  return true;
}

}  // namespace ktv
