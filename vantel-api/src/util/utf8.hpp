#pragma once
// Small UTF-8 helpers shared by the loader and the quoted form. Decoding follows the Unicode
// "maximal subpart" rule for bad input: each maximal prefix of a would-be sequence that cannot be
// completed counts as one invalid unit (the rule of U+FFFD substitution).

#include <cstddef>
#include <string>
#include <string_view>

#include "libs/base/log_text.hpp"

namespace vantel_api::util {

// Decodes the code point at `pos` and moves `pos` past it. For an invalid unit `ok` becomes false
// and `pos` moves past that maximal subpart (at least one byte); the result is then U+FFFD.
// `pos` must be < text.size(). The log's escaping decodes the same way (libs/base).
inline char32_t decode_utf8(std::string_view text, std::size_t& pos, bool& ok) noexcept {
  return base::decodeUtf8(text, pos, ok);
}

bool is_valid_utf8(std::string_view text) noexcept;

// The text with every invalid unit replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// Appends the UTF-8 form of a code point (which must be a scalar value).
void append_utf8(std::string& out, char32_t cp);

}  // namespace vantel_api::util
