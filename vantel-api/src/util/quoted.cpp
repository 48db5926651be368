/*
 * Writes text in double quotes with special and invisible characters escaped. Each character is
 * decoded from UTF-8, then gets a short escape, a code point escape, or is copied with its
 * original bytes.
 */
#include "vantel-api/src/util/quoted.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include "vantel-api/src/util/utf8.hpp"

namespace vantel_api::util {
namespace {

bool escaped_as_code_point(char32_t cp) {
  // The plain space is itself in category ZS and would be escaped below; other spaces such as
  // U+00A0 are.
  if (cp == U' ') return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return true;
    default:
      break;
  }
  // Grapheme_Extend is the grapheme-break class Extend without the emoji modifiers, which the
  // break rules fold into that class.
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
  return p->boundclass == UTF8PROC_BOUNDCLASS_EXTEND && !(cp >= 0x1F3FB && cp <= 0x1F3FF);
}

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  bool ok = true;
  // The loop has no step of its own; decode_utf8 moves pos past what it read.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = decode_utf8(text, pos, ok);
    if (!ok) {
      append_utf8(out, 0xFFFD);
      continue;
    }
    switch (cp) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (escaped_as_code_point(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace vantel_api::util
