/*
 * Turns outside text into something one log line can hold. logValue cuts first and escapes second,
 * so escaping works on a bounded input and grows it at most fourfold. The check and the escaping
 * handle ASCII themselves and pass other bytes to one UTF-8 decoder, which advances by at least
 * one byte even on invalid input, so their loops end.
 */
#include "libs/base/log_text.hpp"

#include <fmt/format.h>

namespace base {

char32_t decodeUtf8(std::string_view text, std::size_t& pos, bool& ok) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  ok = true;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t need = 0;
  // Some leads narrow this range: E0 raises lo to A0, so an overlong form such as E0 80 80 fails
  // at its second byte.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ok = false;
    ++pos;
    return 0xFFFD;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    const unsigned char first = k == 0 ? lo : 0x80;
    const unsigned char last = k == 0 ? hi : 0xBF;
    if (i >= text.size() || byte(i) < first || byte(i) > last) {
      ok = false;
      // The byte that broke the sequence is not consumed, as it may start a character itself: E2
      // 82 41 stops at 41.
      pos = i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 41 = 233, U+00E9.
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  pos = i;
  return cp;
}

std::string cutForLog(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const auto continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  // Head moves down and tail moves up to a character boundary, so the kept bytes never exceed
  // limit. For 3000 bytes of three-byte characters and limit 10, head is 6 and tail goes from 2996
  // to 2997.
  std::size_t head = limit * 2 / 3;
  while (head > 0 && continuation(head)) --head;
  std::size_t tail = text.size() - (limit - head);
  while (tail < text.size() && continuation(tail)) ++tail;
  std::string out(text.substr(0, head));
  out += "...";
  out += text.substr(tail);
  fmt::format_to(std::back_inserter(out), " ({} bytes)", text.size());
  return out;
}

namespace {

bool isControl(unsigned char c) noexcept { return c < 0x20 || c == 0x7F; }

void appendHex(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 15];
}

}  // namespace

bool isLogSafe(std::string_view text) noexcept {
  bool ok = true;
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (isControl(c)) return false;
      ++pos;
      continue;
    }
    decodeUtf8(text, pos, ok);
    if (!ok) return false;
  }
  return true;
}

void appendEscaped(std::string& out, std::string_view text) {
  bool ok = true;
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      if (!isControl(c)) {
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        appendHex(out, c);
      }
      continue;
    }
    const std::size_t start = pos;
    decodeUtf8(text, pos, ok);
    if (ok) {
      out.append(text.substr(start, pos - start));
    } else {
      for (std::size_t i = start; i < pos; ++i) appendHex(out, static_cast<unsigned char>(text[i]));
    }
  }
}

std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

std::string logValue(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return escapeForLog(text);
  // Cutting after escaping could split an escape such as \x1b.
  return escapeForLog(cutForLog(text, limit));
}

}  // namespace base
