#pragma once
// The glob patterns of the notification filters.
//
//   "?"    one character (code point)
//   "*"    any run of characters, "/" included
//   "**"   any run of whole "/"-separated components; it must be a whole component itself
//   "[…]"  one character of the set (characters and ranges "a-z"), "[!…]" one outside it; a
//          "]" right after "[" or "[!" belongs to the set ("[]]" is a literal "]")
// Everything else matches itself; the whole text must match, case-sensitively. Compiling fails on
// an unclosed set, on three or more "*" in a row and on a "**" touching anything but "/".
// Matching runs the pattern as a set of states over the text. Each state knows how many characters
// the rest of the pattern still needs, so a pattern that needs more than the text has fails at
// once, and only the states that can still reach the end with the characters left are kept: the
// time is bounded by the text (its length times the few states that fit), not by the pattern,
// however long it is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.hpp"

namespace vantel_api::notification_handling {

class Glob {
 public:
  // The error text names the fault ("invalid range pattern", ...).
  static base::Result<Glob> compile(std::string_view pattern);

  bool matches(std::string_view text) const;
  // The same over the text's code points (`glob_code_points`), for a text matched many times.
  bool matches(std::u32string_view text) const;
  const std::string& text() const noexcept { return text_; }

 private:
  struct Range {
    char32_t first;
    char32_t last;
  };
  enum class Kind : std::uint8_t { Char, Any, Set, NotSet, Star, DoubleStar };
  // One pattern position in four bytes, as a long pattern has as many as it has characters: the
  // kind in the top bits, below them the character (Char) or the index of the set in `sets_`.
  struct Token {
    std::uint32_t bits;
    static constexpr unsigned kShift = 29;
    Token(Kind kind, std::uint32_t value = 0)
        : bits(static_cast<std::uint32_t>(kind) << kShift | value) {}
    Kind kind() const noexcept { return static_cast<Kind>(bits >> kShift); }
    std::uint32_t value() const noexcept { return bits & ((std::uint32_t{1} << kShift) - 1); }
  };
  // The ranges of one set in `ranges_`: sorted, disjoint and not adjacent.
  struct SetRanges {
    std::uint32_t first;
    std::uint32_t count;
  };
  bool token_matches(Token t, char32_t c) const;
  std::string text_;
  std::vector<Token> tokens_;
  std::vector<SetRanges> sets_;
  std::vector<Range> ranges_;
  std::size_t needed_ = 0;  // the characters the whole pattern consumes (all tokens but stars)
};

// The filter form of a client's pattern: a selector "[…]" right after an element name becomes
// the sets matching a literal "[" and "]" around its content ("list[0]" -> "list[[]0[]]"), then
// every "." becomes "/" ("root.list[0].name" -> "root/list[[]0[]]/name").
std::string rewrite_filter_pattern(std::string_view pattern);

// The text the filters are matched against: the update's path with every "." as "/".
std::string filter_match_text(std::string_view obj_path);

// UTF-8 as the code points matching reads; a byte that does not start a well-formed sequence
// reads as U+FFFD.
std::u32string glob_code_points(std::string_view text);

}  // namespace vantel_api::notification_handling
