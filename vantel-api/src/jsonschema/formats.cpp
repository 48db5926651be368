// RFC 3339 full-date, full-time and date-time, checked by hand: ASCII digits only, real month
// lengths, a required offset, and a leap second only where the time in UTC is 23:59:60.
#include <cstddef>
#include <string_view>

#include "vantel-api/src/jsonschema/validator.hpp"

namespace vantel_api::jsonschema {
namespace {

// Reads `n` ASCII digits at `pos` into `value`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  // Checked once for the whole run, so the loop can index freely. On failure `value` may be
  // untouched or partly built, and callers must not use it.
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// 2000 is a leap year, 1900 is not.
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table.
int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

}  // namespace

bool is_valid_date(std::string_view s) {
  int y = 0;
  int m = 0;
  int d = 0;
  // The length test comes first so that `s[4]` and `s[7]` exist, and the month range comes before
  // `days_in_month`. "2023-02-29" fails on its last term, 29 > 28.
  return s.size() == 10 && digits(s, 0, 4, y) && s[4] == '-' && digits(s, 5, 2, m) && s[7] == '-' &&
         digits(s, 8, 2, d) && m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

bool is_valid_time(std::string_view s) {
  int h = 0;
  int mi = 0;
  int sec = 0;
  if (!(digits(s, 0, 2, h) && s.size() > 2 && s[2] == ':' && digits(s, 3, 2, mi) && s.size() > 5 &&
        s[5] == ':' && digits(s, 6, 2, sec))) {
    return false;
  }
  // Second 60 passes for now; it can be judged only once the offset is known.
  if (h > 23 || mi > 59 || sec > 60) return false;
  std::size_t pos = 8;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // A "." needs at least one digit after it; there is no upper limit.
    if (pos == start) return false;
  }
  if (pos >= s.size()) return false;  // the offset is not optional
  int offset = 0;                     // minutes east of UTC
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0;
    int om = 0;
    if (!(digits(s, pos + 1, 2, oh) && pos + 3 < s.size() && s[pos + 3] == ':' &&
          digits(s, pos + 4, 2, om)) ||
        oh > 23 || om > 59) {
      return false;
    }
    // "+05:30" gives 330, "-08:00" gives -480.
    offset = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  if (sec == 60) {
    // "15:59:60-08:00" gives 959 + 480 = 1439, which is 23:59. "00:29:60+00:30" gives -1; `%`
    // keeps the sign, so 1440 is added to reach 1439.
    int utc = ((h * 60 + mi - offset) % 1440 + 1440) % 1440;
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

bool is_valid_date_time(std::string_view s) {
  return s.size() > 11 && (s[10] == 'T' || s[10] == 't') && is_valid_date(s.substr(0, 10)) &&
         is_valid_time(s.substr(11));
}

bool is_valid_format(std::string_view format, std::string_view text) {
  if (format == "date") return is_valid_date(text);
  if (format == "time") return is_valid_time(text);
  if (format == "date-time") return is_valid_date_time(text);
  // A format not named above accepts any text.
  return true;
}

}  // namespace vantel_api::jsonschema
