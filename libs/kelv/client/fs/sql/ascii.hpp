#pragma once
// The ASCII tests the engine's readings of field text share (numbers, timestamps, booleans): only
// ASCII letters and digits count, whatever the locale, and the comparison is blind to the case of
// the text read, not of `lower`.

#include <cstddef>
#include <string_view>

namespace kelv::client::fs::sql {

// Whether `a` is `lower` (written in lower case) with its ASCII letters in any case.
inline bool ieq(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != lower[i]) return false;
  }
  return true;
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace kelv::client::fs::sql
