#pragma once
// The compact timestamps of the recorder: 20240131T235959.123Z or 20240201T005959.123+0100 in,
// UTC texts and seventeen-digit names out. The zero instant (0001-01-01 00:00:00.000 UTC)
// stands for an absent or rejected time.

#include <chrono>
#include <string>
#include <string_view>

namespace kelvtimestamp {

using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

// 0001-01-01T00:00:00.000Z.
inline constexpr Instant ZeroInstant{
    std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1}.time_since_epoch()};

// A parsed time: the instant and the offset east of UTC it was written with. Every output form
// is UTC, so the offset only shows in PlainString.
struct Time {
  Instant instant = ZeroInstant;
  std::chrono::minutes offset{0};

  bool IsZero() const noexcept { return instant == ZeroInstant; }
  // Times are equal when they name the same instant, whatever their offsets.
  friend bool operator==(const Time& a, const Time& b) noexcept { return a.instant == b.instant; }
  friend auto operator<=>(const Time& a, const Time& b) noexcept { return a.instant <=> b.instant; }
};

// Parses the compact input form. An empty text gives the zero instant silently; a rejected text
// gives the zero instant and writes "Error while parsing timestamp '<text>', '<why>'" to standard
// error with the local date and time in front, whatever the service's log level.
//
// Accepted: four-digit year, month 01-12, day valid for that month, "T", hour 00-23, minute
// 00-59, second 00-59, "." or ",", exactly three digits, then "Z" or "+"/"-" with four digits
// (offset hours 00-23, minutes 00-59). The resulting UTC time must lie in the years 0000-9999 so
// that its output forms keep four year digits.
Time UTCStringTimeStamp(std::string_view text);

// The same without the standard-error line; `why` gets the reason of a rejection.
Time ParseQuiet(std::string_view text, std::string* why = nullptr);

// True when the text parses to anything but the zero instant (compared as instants).
bool ValidUTCStringTimeStamp(std::string_view text);

// 20240131T235959.123Z: always UTC, sub-milliseconds cut off (floored, also before 1970).
std::string UTCTimeStampString(Instant t);
std::string UTCTimeStampString(const Time& t);
template <class D>
std::string UTCTimeStampString(std::chrono::sys_time<D> t) {
  return UTCTimeStampString(std::chrono::floor<std::chrono::milliseconds>(t));
}

// 20240131235959123: the UTC text form without "T", "." and "Z".
std::string UTCTimeStampNoSeperatorsString(Instant t);
std::string UTCTimeStampNoSeperatorsString(const Time& t);
template <class D>
std::string UTCTimeStampNoSeperatorsString(std::chrono::sys_time<D> t) {
  return UTCTimeStampNoSeperatorsString(std::chrono::floor<std::chrono::milliseconds>(t));
}

// The UTC calendar date as eight digits: 20240131.
std::string UTCDateString(Instant t);

// "2024-02-01 00:59:59.123 +0100 +0100": the time in the offset it was written with, for log
// lines. A UTC time shows "+0000 UTC"; a zero fraction is left out.
std::string PlainString(const Time& t);

}  // namespace kelvtimestamp
