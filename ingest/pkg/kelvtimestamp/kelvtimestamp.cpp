/*
 * Turns compact timestamp texts into a UTC instant plus the written offset, and prints instants
 * back as text. Input runs through parse, which consumes the text from left to right with one
 * shared position and names the first mismatch; ParseQuiet turns that into a zero Time, and
 * UTCStringTimeStamp adds the log line. Output goes the other way through split, which breaks an
 * instant into calendar and clock fields for the formatters.
 */
#include "ingest/pkg/kelvtimestamp/kelvtimestamp.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <ctime>

#include "libs/base/log_text.hpp"

namespace kelvtimestamp {

namespace {

using namespace std::chrono;

// Reads exactly n ASCII digits at pos; anything else (blank, sign, other digit forms) fails.
bool digits(std::string_view s, size_t& pos, int n, int& out) {
  // The unsigned subtraction cannot wrap: pos only moves past characters that were matched, so it
  // stays at or below s.size(). On failure neither pos nor out changes.
  if (s.size() - pos < static_cast<size_t>(n)) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// Leaves pos alone on a mismatch, so a caller can try alternatives at the same place, as parse
// does with '.' and ',' or with 'Z', '+' and '-'.
bool literal(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Walks the compact form piece by piece; returns the reason of the first mismatch or "".
const char* parse(std::string_view s, Time& out) {
  size_t p = 0;
  int y, mo, d, h, mi, se, ms;
  if (!digits(s, p, 4, y)) return "year must be four digits";
  if (!digits(s, p, 2, mo)) return "month must be two digits";
  if (mo < 1 || mo > 12) return "month out of range";
  if (!digits(s, p, 2, d)) return "day must be two digits";
  // ok() knows month lengths and leap years: 20240229 passes, 20230229 and 19000229 do not.
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (d < 1 || !ymd.ok()) return "day out of range";
  if (!literal(s, p, 'T')) return "expected 'T' after the date";
  if (!digits(s, p, 2, h)) return "hour must be two digits";
  if (h > 23) return "hour out of range";
  if (!digits(s, p, 2, mi)) return "minute must be two digits";
  if (mi > 59) return "minute out of range";
  if (!digits(s, p, 2, se)) return "second must be two digits";
  if (se > 59) return "second out of range";
  if (!literal(s, p, '.') && !literal(s, p, ',')) return "expected '.' or ',' after the seconds";
  if (!digits(s, p, 3, ms)) return "fraction must be three digits";
  int sign = 0;
  int oh = 0, om = 0;
  if (literal(s, p, 'Z')) {
    sign = 0;
  } else if (literal(s, p, '+')) {
    sign = 1;
  } else if (literal(s, p, '-')) {
    sign = -1;
  } else {
    return "expected 'Z', '+' or '-' after the fraction";
  }
  // After 'Z' no offset digits are read, so whatever follows is caught by the check for leftover
  // text.
  if (sign != 0) {
    if (!digits(s, p, 2, oh) || !digits(s, p, 2, om)) return "zone offset must be four digits";
    if (oh > 23 || om > 59) return "zone offset out of range";
  }
  if (p != s.size()) return "unexpected text after the zone";

  minutes offset{sign * (oh * 60 + om)};
  Instant local = Instant{sys_days{ymd}.time_since_epoch()} + hours{h} + minutes{mi} + seconds{se} +
                  milliseconds{ms};
  // The written clock runs ahead of UTC by the offset, hence the subtraction:
  // 20240201T005959.123+0100 becomes 20240131T235959.123 in UTC.
  Instant utc = local - offset;
  // Keep every accepted time printable with a four-digit UTC year.
  static constexpr Instant lowest{sys_days{year{0} / January / 1}.time_since_epoch()};
  // Exclusive bound, so the last millisecond of 9999 is still accepted.
  static constexpr Instant end{sys_days{year{10000} / January / 1}.time_since_epoch()};
  if (utc < lowest || utc >= end) return "time lies outside the years 0000 to 9999 in UTC";
  out.instant = utc;
  out.offset = offset;
  return "";
}

void writeAll(int fd, std::string_view s) {
  // A write may take only part of the line, so the loop goes on with the rest. An interrupted call
  // is repeated; any other error drops what is left.
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The process's plain log line: local "YYYY/MM/DD hh:mm:ss " in front, one write.
void logRejected(std::string_view text, std::string_view why) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The text is a peer's: escaped and cut, it cannot start a line of its own or flood the log.
  line += "Error while parsing timestamp '";
  line += base::logValue(text);
  line += "', '";
  line += why;
  line += "'\n";
  writeAll(STDERR_FILENO, line);
}

struct Parts {
  int y;
  unsigned mo, d;
  long long h, mi, s, ms;
};

Parts split(Instant t) {
  // floor, not a cast, keeps the rest of the day non-negative before 1970: -1 ms gives 1969-12-31
  // with r = 86399999, which splits into 23:59:59.999.
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  milliseconds rest = t - Instant{day.time_since_epoch()};
  long long r = rest.count();
  return Parts{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
               r / 3600000,     r / 60000 % 60,        r / 1000 % 60,
               r % 1000};
}

}  // namespace

// *why is written only on a rejection, so a caller that passes an empty string can tell rejection
// from an accepted zero instant, which returns an equal Time.
Time ParseQuiet(std::string_view text, std::string* why) {
  Time t;
  const char* reason = parse(text, t);
  if (*reason != '\0') {
    if (why != nullptr) *why = reason;
    return Time{};
  }
  return t;
}

Time UTCStringTimeStamp(std::string_view text) {
  // ParseQuiet would reject an empty text for its missing year; returning here keeps an absent
  // time out of the log.
  if (text.empty()) return Time{};
  std::string why;
  Time t = ParseQuiet(text, &why);
  if (!why.empty()) logRejected(text, why);
  return t;
}

// Parses through the logging variant, so a malformed text also writes its line to standard error.
bool ValidUTCStringTimeStamp(std::string_view text) { return !UTCStringTimeStamp(text).IsZero(); }

std::string UTCTimeStampString(Instant t) {
  Parts p = split(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", p.y, p.mo, p.d, p.h, p.mi, p.s,
                     p.ms);
}

std::string UTCTimeStampString(const Time& t) { return UTCTimeStampString(t.instant); }

std::string UTCTimeStampNoSeperatorsString(Instant t) {
  // Dropping three of the twenty characters leaves seventeen digits of fixed width, so for years
  // 0000 to 9999 the text order is the time order.
  std::string s = UTCTimeStampString(t);
  std::erase_if(s, [](char c) { return c == 'T' || c == '.' || c == 'Z'; });
  return s;
}

std::string UTCTimeStampNoSeperatorsString(const Time& t) {
  return UTCTimeStampNoSeperatorsString(t.instant);
}

std::string UTCDateString(Instant t) {
  Parts p = split(t);
  return fmt::format("{:04}{:02}{:02}", p.y, p.mo, p.d);
}

std::string PlainString(const Time& t) {
  // Adding the offset back lets split, which knows only UTC, yield the clock time as it was
  // written.
  Parts p = split(t.instant + t.offset);
  std::string s =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.y, p.mo, p.d, p.h, p.mi, p.s);
  if (p.ms != 0) {
    std::string frac = fmt::format(".{:03}", p.ms);
    while (frac.back() == '0') frac.pop_back();
    s += frac;
  }
  long long off = t.offset.count();
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing, so that -90 minutes prints as "-0130" and -30 keeps its
  // minus although its hour part is 0.
  if (off < 0) off = -off;
  std::string zone = fmt::format("{}{:02}{:02}", sign, off / 60, off % 60);
  s += ' ';
  s += zone;
  s += ' ';
  // The zone stands twice, as number and as name; an offset of zero, also one written "-0000", is
  // named UTC.
  s += t.offset.count() == 0 ? std::string("UTC") : zone;
  return s;
}

}  // namespace kelvtimestamp
