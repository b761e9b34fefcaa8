// libFuzzer target for the table service's grammar: conditions, update strings and insert
// values. Besides crashes and sanitizer reports, it aborts when compiled SQL could carry input
// text: every "?" must have its parameter and no quote may appear but in the fixed ESCAPE clause.
#include "table/Grammar.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(const ktvsvc::table::SqlFragment& f) {
  constexpr std::string_view kEscape = " ESCAPE '\\'";
  std::string sql = f.sql;
  for (auto at = sql.find(kEscape); at != std::string::npos; at = sql.find(kEscape))
    sql.erase(at, kEscape.size());
  std::size_t marks = 0;
  for (char c : sql) {
    if (c == '\'') std::abort();
    if (c == '?') ++marks;
  }
  if (marks != f.params.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    check(ktvsvc::table::compileCondition(input));
  } catch (const ktvsvc::table::GrammarError&) {
  }
  try {
    check(ktvsvc::table::compileUpdate(input));
  } catch (const ktvsvc::table::GrammarError&) {
  }
  // Fields and values split at the first newline.
  const auto split = input.find('\n');
  try {
    const auto parsed = ktvsvc::table::parseInsert(
        input.substr(0, split), split == std::string_view::npos ? "" : input.substr(split + 1));
    if (parsed.columns.size() != parsed.values.size()) std::abort();
  } catch (const ktvsvc::table::GrammarError&) {
  }
  return 0;
}
