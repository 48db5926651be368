// Timestamps: the proleptic Gregorian calendar over 64-bit day counts, and the text form of the
// engine: a date alone (YYYYT, YYYY-MMT, YYYY-MM-DDT) or a date with a time of day and its zone
// (YYYY-MM-DDThh:mm[:ss[.fff…]] then Z or ±hh:mm). Reading checks every field's range and keeps
// the written offset (digits past nanoseconds are dropped); writing gives the shortest of these
// forms that reads back as the same instant in the same offset.
#include <fmt/format.h>

#include <cstdlib>

#include "libs/kelv/client/fs/sql/ascii.hpp"
#include "libs/kelv/client/fs/sql/value.hpp"

namespace kelv::client::fs::sql {

// The calendar functions count years from March, so that a leap day is the last day of its year
// and month lengths follow one linear formula; 400-year eras of 146097 days keep negative years
// exact. Civil and FromCivil move between an instant and its local fields by adding or subtracting
// the offset. ParseSQLTimestamp consumes its text from the left, checks the fields and hands them
// to FromCivil, which checks nothing itself. FormatSQLTimestamp takes the way back through Civil.
// As an example, 1970-01-01 becomes year 1969, day 306 from March, and after 719468 is taken off,
// day 0.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  // Division truncates toward zero, so a negative count is first lowered by 146096 to land in the
  // era below; day -1 must fall in era -1.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. On the era's last day, 146096, this gives
  // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of DaysFromCivil: day 30 gives 152 / 153 = 0, March, and day 31
  // gives 157 / 153 = 1, April.
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

namespace {

// Rounds down where `/` rounds toward zero. Second -1 must be day -1 with 86399 seconds left, that
// is 23:59:59 of the day before, not a negative time on day 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysIn(std::int64_t y, int m) {
  // `m` indexes the table, so callers test it for 1 to 12 first, in the same `||` chain.
  static constexpr int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

}  // namespace

CivilTime Civil(const Timestamp& t) {
  const std::int64_t local = t.sec + t.offset;
  const std::int64_t days = floorDiv(local, 86400);
  const std::int64_t rem = local - days * 86400;
  CivilTime c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nsec = t.nsec;
  return c;
}

Timestamp FromCivil(const CivilTime& c, std::int32_t offset) {
  Timestamp t;
  t.sec = DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second -
          offset;
  t.nsec = c.nsec;
  t.offset = offset;
  return t;
}

base::Result<Timestamp> ParseSQLTimestamp(std::string_view text) {
  auto fail = [&]() -> base::Result<Timestamp> {
    return base::failf("cannot parse {} as a timestamp of the form YYYY-MM-DDThh:mm:ss.sssZ",
                       Quote(text));
  };
  std::string_view s = text;
  // Takes exactly `n` digits. On failure neither `s` nor `out` changes; `lit` likewise consumes
  // only on a match, so another form can be tried at the same place.
  auto num = [&](std::size_t n, int& out) {
    if (s.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!isDigit(s[i])) return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    s.remove_prefix(n);
    return true;
  };
  auto lit = [&](char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };
  // Month and day start at 1 because the short forms leave them out: 2024T is 2024-01-01.
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int32_t nsec = 0, offset = 0;
  if (!num(4, year)) return fail();
  auto date = [&]() -> base::Result<Timestamp> {
    if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) return fail();
    return FromCivil(CivilTime{year, month, day, 0, 0, 0, 0}, 0);
  };
  if (lit('T')) {
    if (s.empty()) return date();
    // The time of day needs the full date.
    return fail();
  }
  if (!lit('-') || !num(2, month)) return fail();
  if (lit('T')) return s.empty() ? date() : fail();
  if (!lit('-') || !num(2, day) || !lit('T')) return fail();
  if (s.empty()) return date();
  if (s.empty() || !isDigit(s[0])) return fail();
  // The hour may have one digit or two, while minute and second need two.
  hour = s[0] - '0';
  s.remove_prefix(1);
  if (!s.empty() && isDigit(s[0])) {
    hour = hour * 10 + (s[0] - '0');
    s.remove_prefix(1);
  }
  if (!lit(':') || !num(2, minute)) return fail();
  if (lit(':')) {
    if (!num(2, second)) return fail();
    // A comma also starts a fraction. A separator without a digit after it stays in `s` and fails
    // the zone test.
    if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && isDigit(s[1])) {
      s.remove_prefix(1);
      int digits = 0;
      while (!s.empty() && isDigit(s[0])) {
        // Nine digits at most keep `nsec` within 32 bits; the loop below scales shorter fractions,
        // so .5 becomes 500000000.
        if (digits < 9) nsec = nsec * 10 + (s[0] - '0');
        ++digits;
        s.remove_prefix(1);
      }
      for (int k = digits; k < 9; ++k) nsec *= 10;
    }
  }
  if (lit('Z')) {
    offset = 0;
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    const bool neg = s[0] == '-';
    s.remove_prefix(1);
    int oh = 0, om = 0;
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59) return fail();
    // The sign covers hours and minutes together: -05:30 is -19800.
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return fail();
  }
  if (!s.empty()) return fail();
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return fail();
  }
  return FromCivil(CivilTime{year, month, day, hour, minute, second, nsec}, offset);
}

std::string FormatSQLTimestamp(const Timestamp& t) {
  const CivilTime c = Civil(t);
  std::string zone;
  if (t.offset == 0) {
    zone = "Z";
  } else {
    const int a = std::abs(t.offset);
    zone = fmt::format("{}{:02}:{:02}", t.offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  }
  // A nonzero count has a nonzero digit, which stops the trimming of zeros before `frac` is empty.
  if (t.nsec != 0) {
    std::string frac = fmt::format("{:09}", t.nsec);
    while (frac.back() == '0') frac.pop_back();
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{}{}", c.year, c.month, c.day, c.hour,
                       c.minute, c.second, frac, zone);
  }
  if (c.second != 0) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", c.year, c.month, c.day, c.hour,
                       c.minute, c.second, zone);
  }
  // A nonzero offset forces a time of day, even at midnight, since the date forms have no zone and
  // read as offset 0.
  if (c.hour != 0 || c.minute != 0 || t.offset != 0) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}{}", c.year, c.month, c.day, c.hour, c.minute,
                       zone);
  }
  // The day decides first, because a form may drop only fields equal to 1: 2024-03-01 becomes
  // 2024-03T, but 2024-01-05 stays whole.
  if (c.day != 1) return fmt::format("{:04}-{:02}-{:02}T", c.year, c.month, c.day);
  if (c.month == 1) return fmt::format("{:04}T", c.year);
  return fmt::format("{:04}-{:02}T", c.year, c.month);
}

}  // namespace kelv::client::fs::sql
