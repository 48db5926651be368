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
//
// A compiled pattern is its own text, checked, plus the sorted ranges of its larger sets: a
// session holding long patterns holds about their length, not a token per character.
//
// Matching splits the pattern at its stars into runs of fixed width. The first run must match at
// the start of the text and the last one at its end; each run between them is searched for left
// to right from where the one before it ended, and its leftmost place is taken: whatever a later
// place would allow, the earlier one allows too. "**/" in the middle is a star whose next run
// begins with the "/" that ended the run before, or with a later one; at the start of the
// pattern it is that, or nothing at all. A run of plain characters is found by a linear string
// search; a run with "?" or sets by a bit-parallel scan (a word of state per 64 characters of the
// run), so a match reads each character of the text about once per run it is searched for in.
//
// Given the profile of the text (which bytes it holds and how often), a pattern holding a
// character the text lacks fails at once, and a run with "?" or sets is searched through its
// most selective place: a "?", or a set holding every byte of the text, constrains nothing but
// the run's width; a set holding none of them fails the run; the remaining places are checked
// at the places where the rarest of them is found, the rarer ones first. Where those checks would
// cost more than the bit-parallel scan, the scan takes over from the first place not yet ruled
// out. In a text with characters of more than one byte, a run is checked where its rarest plain
// ASCII character lies, when that is rare; else it is scanned.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/error.hpp"

namespace vantel_api::notification_handling {

// What matching needs to know of one text: which bytes it holds and how often. Made in one pass
// and shared by every pattern matched against that text.
class TextProfile {
 public:
  static TextProfile of(std::string_view text);
  // Of an update's path as the filters read it: every "." counts as "/".
  static TextProfile of_path(std::string_view obj_path);

 private:
  friend class Glob;
  std::array<std::uint64_t, 2> present_{};  // the ASCII bytes the text holds
  std::array<std::uint32_t, 128> counts_{};
  std::size_t size_ = 0;
  std::size_t non_ascii_ = 0;  // bytes of 0x80 and above
  // Every byte of 0x80 and above belongs to a well-formed UTF-8 character: only then does a step
  // back over continuation bytes land where reading forward would.
  bool well_formed_ = true;
  bool dots_ = false;
};

class Glob {
 public:
  // The error text names the fault ("invalid range pattern", ...).
  static base::Result<Glob> compile(std::string_view pattern);

  // Against any bytes: a byte that does not start a well-formed UTF-8 sequence reads as U+FFFD.
  // `profile`, when given, is that of this very text (one of another text is not used).
  bool matches(std::string_view text, const TextProfile* profile = nullptr) const;
  // Against an update's path as the filters see it: every "." reads as "/". The path must be
  // UTF-8 (as every path the service accepts is); no copy of it is made.
  bool matches_path(std::string_view obj_path, const TextProfile* profile = nullptr) const;

  // Whether a text's profile can spare this pattern work ("**" needs none).
  bool wants_profile() const noexcept { return (required_[0] | required_[1]) != 0 || classes_; }

  // The pattern's text (a byte that was not UTF-8 is held as U+FFFD).
  const std::string& text() const noexcept { return text_; }
  // The bytes the compiled pattern holds beyond the object itself.
  std::size_t held_bytes() const noexcept { return text_.capacity() + sets_.capacity(); }

 private:
  struct Run;
  struct Token;
  bool match(std::string_view text, bool dots, const TextProfile* profile) const;
  bool run_from(std::string_view text, const unsigned char* map, std::size_t first,
                const TextProfile* profile) const;
  Run read_run(std::size_t at, std::size_t set_at) const;
  Token read_token(std::size_t& at, std::size_t& set_at) const;
  // The text of the set at `at`, moving past it (and past its ranges in `sets_`).
  std::string_view set_text(std::size_t& at, std::size_t& set_at) const;
  bool token_matches(const Token& t, char32_t c) const;
  std::size_t verify(const Run& run, std::string_view text, const unsigned char* map,
                     std::size_t at, const TextProfile* profile) const;
  std::size_t search(const Run& run, std::string_view text, const unsigned char* map,
                     std::size_t from, std::size_t limit, const TextProfile* profile) const;
  bool places_of(const Run& run, const TextProfile& profile) const;
  std::size_t verify_ascii(const Run& run, std::string_view text, const unsigned char* map,
                           std::size_t at) const;
  std::size_t search_columns(const Run& run, std::string_view text, const unsigned char* map,
                             std::size_t from, std::size_t limit, const TextProfile& profile,
                             std::size_t& resume) const;
  std::size_t search_by_literal(const Run& run, std::string_view text, const unsigned char* map,
                                std::size_t from, std::size_t limit, const TextProfile& profile,
                                std::size_t& resume) const;
  void class_of(const Token& t, std::uint64_t (&mask)[2]) const;
  // Moves past the set at `at`; its ASCII bytes go to `mask` unless it is the same set as `last`
  // (runs repeat their sets), which is then left as it was. True when `mask` was made anew.
  bool next_set_bytes(std::size_t& at, std::size_t& set_at, std::string_view& last,
                      std::uint64_t (&mask)[2]) const;

  std::string text_;
  // The ranges of each set of more than a few bytes, in pattern order: a 3-byte count, then
  // that many ranges of two 3-byte code points, sorted, disjoint and not adjacent.
  std::string sets_;
  std::uint32_t needed_ = 0;        // characters the pattern consumes at least
  std::uint32_t last_gap_ = 0;      // where the last star begins (no star: the text's size)
  std::uint32_t last_begin_ = 0;    // where the run after it begins
  std::uint32_t last_sets_ = 0;     // where that run's sets begin in `sets_`
  bool last_shares_slash_ = false;  // that run begins with the "/" of a "**/"
  // The ASCII characters the pattern matches literally, which any text it matches must hold (a
  // "/" right after "**" excepted: "**/" may match nothing).
  std::array<std::uint64_t, 2> required_{};
  bool classes_ = false;  // it holds a "?" or a set
};

// The filter form of a client's pattern: a selector "[…]" right after an element name becomes
// the sets matching a literal "[" and "]" around its content ("list[0]" -> "list[[]0[]]"), then
// every "." becomes "/" ("root.list[0].name" -> "root/list[[]0[]]/name").
std::string rewrite_filter_pattern(std::string_view pattern);

// The text the filters are matched against: the update's path with every "." as "/" (what
// `Glob::matches_path` reads without making it).
std::string filter_match_text(std::string_view obj_path);

// UTF-8 as the code points matching reads; a byte that does not start a well-formed sequence
// reads as U+FFFD.
std::u32string glob_code_points(std::string_view text);

}  // namespace vantel_api::notification_handling
