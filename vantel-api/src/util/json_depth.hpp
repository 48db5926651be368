#pragma once
// The nesting of a JSON text, counted before it is parsed: nlohmann's parser, its writer and our
// validator all recurse, so text from outside is refused when it nests deeper than a limit.

#include <cstddef>
#include <string_view>

namespace vantel_api::util {

// True when arrays and objects nest deeper than `limit`, counting brackets outside strings. The
// text need not be valid JSON; the parser decides that afterwards.
inline bool json_nested_deeper_than(std::string_view text, std::size_t limit) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace vantel_api::util
