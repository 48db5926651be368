/*
 * Validates, encodes and repairs UTF-8. Validation and repair both walk the text through
 * decode_utf8, which moves the position itself, so the loops have no increment.
 */
#include "vantel-api/src/util/utf8.hpp"

namespace vantel_api::util {

bool is_valid_utf8(std::string_view text) noexcept {
  bool ok = true;
  for (std::size_t pos = 0; pos < text.size();) {
    decode_utf8(text, pos, ok);
    if (!ok) return false;
  }
  return true;
}

// The ranges select one to four bytes: U+20AC falls in the third and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Not reset in the loop: copying valid text after a bad unit relies on decode_utf8 setting it
  // each time.
  bool ok = true;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    decode_utf8(text, pos, ok);
    if (ok) {
      out.append(text.substr(start, pos - start));
    } else {
      // One bad byte can grow to three, so the result may exceed the reserved size.
      append_utf8(out, 0xFFFD);
    }
  }
  return out;
}

}  // namespace vantel_api::util
