// How the engine reads numbers from text and writes floats into result rows. ParseInt takes an
// optional sign and decimal digits and refuses what overflows 64 bits; ParseFloat takes decimal
// and hexadecimal floats, inf, infinity and nan, reads what is too small as zero and refuses what
// is too large; neither trims white space (callers trim a field first). FormatFloat writes the
// shortest text that reads back as the same double, and "+Inf", "-Inf", "NaN".
#include <charconv>
#include <cmath>
#include <limits>

#include "libs/kelv/client/fs/sql/ascii.hpp"
#include "libs/kelv/client/fs/sql/value.hpp"

namespace kelv::client::fs::sql {

std::optional<std::int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  constexpr std::uint64_t lim =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    if (v > lim + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - v);
  }
  if (v > lim) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ieq(body, "inf") || ieq(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ieq(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  const bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  std::size_t i = hex ? 2 : 0;
  std::size_t digits = 0;
  auto isD = [&](char c) { return hex ? isHex(c) : isDigit(c); };
  while (i < body.size() && isD(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isD(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  std::int64_t exp10 = 0;
  const char expCh = hex ? 'p' : 'e';
  if (i < body.size() && (body[i] == expCh || body[i] == expCh - 32)) {
    ++i;
    bool eneg = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) eneg = body[i++] == '-';
    std::size_t ed = 0;
    while (i < body.size() && isDigit(body[i])) {
      if (exp10 < 100000000) exp10 = exp10 * 10 + (body[i] - '0');
      ++i, ++ed;
    }
    if (ed == 0) return std::nullopt;
    if (eneg) exp10 = -exp10;
  } else if (hex) {
    return std::nullopt;  // a hexadecimal mantissa needs its exponent
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  const std::string_view num = hex ? body.substr(2) : body;
  auto r = std::from_chars(num.data(), num.data() + num.size(), v,
                           hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small reads as zero; too large does not read. The magnitude decides which.
    std::int64_t intDigits = 0;
    bool seenNonZero = false;
    std::int64_t fracZeros = 0;
    bool frac = false;
    for (char c : num) {
      if (c == '.') {
        frac = true;
        continue;
      }
      if (!isD(c)) break;
      if (!seenNonZero && c != '0') seenNonZero = true;
      if (!frac) {
        if (seenNonZero) ++intDigits;
      } else if (!seenNonZero) {
        ++fracZeros;
      }
    }
    const std::int64_t mag = (intDigits > 0 ? intDigits : -fracZeros) * (hex ? 4 : 1) + exp10;
    if (mag > 0) return std::nullopt;
    v = 0;
  } else if (r.ec != std::errc() || r.ptr != num.data() + num.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, f, std::chars_format::general);
  return std::string(b, r.ptr);
}

}  // namespace kelv::client::fs::sql
