// KTStringTokenizer.save of a 100,000-word table against writing the same pairs with nlohmann's
// unordered json (a std::map-backed object, pretty-printed the same way) through the same atomic,
// synced file write.
#include "ktvantor/core/detail/AtomicFile.hpp"
#include "ktvantor/text/StringTokenizer.hpp"
#include "support/Bench.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kWords = 100000;

// TMPDIR is used when set and non-empty, else /tmp.
std::filesystem::path scratch(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / name;
}

std::string word(int k) {
  // For k below 100,000, k × 7919 stays below 2^31, so the product does not overflow int.
  return "word" + std::to_string(k * 7919 % 1000003);
}

void tokenizer_save_ours(benchmark::State& state) {
  ktv::KTStringTokenizer tokenizer(scratch("ktv-bench-tokens.json"));
  // The table is filled once before timing, so only save() is timed.
  for (int k = 0; k < kWords; ++k) (void)tokenizer.token(word(k));
  for (auto _ : state) {
    if (!tokenizer.save()) state.SkipWithError("save failed");
  }
  // The file written by save() is removed once the benchmark ends.
  std::filesystem::remove(tokenizer.saveURL());
}

void tokenizer_save_baseline(benchmark::State& state) {
  std::vector<std::pair<std::string, std::int64_t>> pairs;
  pairs.reserve(kWords);
  for (int k = 0; k < kWords; ++k) pairs.emplace_back(word(k), k);
  const auto path = scratch("ktv-bench-tokens-baseline.json");
  for (auto _ : state) {
    // The table is rebuilt in each iteration, so the baseline times building the object as well as
    // writing it.
    nlohmann::json table = nlohmann::json::object();
    for (const auto& [w, number] : pairs) table[w] = number;
    const nlohmann::json document{{"wordToToken", std::move(table)}, {"nextToken", kWords}};
    // The file is written with mode 0600, readable and writable by the owner only.
    if (ktv::detail::writeFileAtomically(path, document.dump(2) + "\n", 0600)) {
      state.SkipWithError("write failed");
    }
  }
  std::filesystem::remove(path);
}

}  // namespace

KTV_COMPARE(tokenizer_save_ours)->Unit(benchmark::kMillisecond);
KTV_COMPARE(tokenizer_save_baseline)->Unit(benchmark::kMillisecond);
