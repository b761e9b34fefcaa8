// Reversible scrambling of short strings (for example values kept in settings that should not be
// readable at a glance). It is NOT encryption: the table is fixed and public, and anyone can undo it.
#pragma once

#include <string>
#include <string_view>

namespace ktv {

// Substitutes every printable ASCII character (space to "~") through a fixed permutation of the
// keyboard characters; every other byte (line breaks, UTF-8 sequences) passes through unchanged,
// so getPlain(getHash(s)) == s for every string. Stateless and thread-safe.
class Splhash {
 public:
  Splhash() = delete;

  // The scrambled form of the text.
  [[nodiscard]] static std::string getHash(std::string_view text);
  // The plain form of a scrambled text (the inverse of getHash).
  [[nodiscard]] static std::string getPlain(std::string_view text);
};

// String operations of the same: getSplhash scrambles, cleanSplhash restores.
[[nodiscard]] std::string getSplhash(std::string_view text);
[[nodiscard]] std::string cleanSplhash(std::string_view text);

}  // namespace ktv
