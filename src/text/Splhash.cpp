/*
 * Scrambles and unscrambles printable ASCII text with a fixed one-to-one character substitution.
 * Two 256-entry tables are built at compile time from the permutation. forward maps each plain
 * character to its scrambled one and backward reverses it. Every other byte, UTF-8 bytes included,
 * maps to itself, so getPlain(getHash(s)) equals s for any input. The free functions forward to
 * the Splhash statics.
 */
#include "ktvantor/text/Splhash.hpp"

#include <array>

namespace ktv {
namespace {

constexpr char kFirst = ' ';
constexpr std::size_t kCount = 95;  // ' ' to '~'

// The scrambled character of ' ' + i is kTable[i]. A permutation of the same 95 characters with
// no character left in place. Changing it makes stored scrambled strings unreadable.
constexpr std::string_view kTable =
    R"KT(QE6$]+bwd4(,YPf'vZg\CnzhWH@%{2?LG<^rqi|5!RxX};)B-.81t0D_jpVkc`ay[:SUeo> I9#s7*~uMT&/lF="JON3AKm)KT";
static_assert(kTable.size() == kCount);

struct Tables {
  std::array<char, 256> forward{};
  std::array<char, 256> backward{};
};

// Starts from identity so bytes outside ' ' to '~' pass through unchanged; backward is a true
// inverse only because kTable is a permutation of that same range.
constexpr Tables makeTables() {
  Tables t{};
  for (std::size_t i = 0; i < 256; ++i) {
    t.forward[i] = static_cast<char>(i);
    t.backward[i] = static_cast<char>(i);
  }
  for (std::size_t i = 0; i < kCount; ++i) {
    const auto plain = static_cast<unsigned char>(kFirst + static_cast<char>(i));
    const auto scrambled = static_cast<unsigned char>(kTable[i]);
    t.forward[plain] = static_cast<char>(scrambled);
    t.backward[scrambled] = static_cast<char>(plain);
  }
  return t;
}

constexpr Tables kTables = makeTables();

std::string substitute(std::string_view text, const std::array<char, 256>& table) {
  std::string out(text);
  for (char& c : out) c = table[static_cast<unsigned char>(c)];
  return out;
}

}  // namespace

std::string Splhash::getHash(std::string_view text) {
  return substitute(text, kTables.forward);
}
std::string Splhash::getPlain(std::string_view text) {
  return substitute(text, kTables.backward);
}
std::string getSplhash(std::string_view text) {
  return Splhash::getHash(text);
}
std::string cleanSplhash(std::string_view text) {
  return Splhash::getPlain(text);
}

}  // namespace ktv
