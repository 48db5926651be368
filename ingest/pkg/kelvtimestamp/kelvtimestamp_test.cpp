/*
 * Checks parsing, the standard-error line and the output forms against fixed texts. The table test
 * sends each text through UTCStringTimeStamp while file descriptor 2 is diverted, then compares
 * the resulting time, both UTC forms and the captured line with the row. The remaining tests cover
 * the zero instant, equality across offsets, rounding of finer clocks and the plain form.
 */
#include "ingest/pkg/kelvtimestamp/kelvtimestamp.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "libs/base/log_text.hpp"

namespace kelvtimestamp {
namespace {

using namespace std::chrono;

// Runs fn with fd 2 redirected to a temporary file and returns what was written there.
template <class F>
std::string captureStderr(F fn) {
  std::FILE* tmp = std::tmpfile();
  // The line is written straight to the descriptor, so descriptor 2 itself is swapped; this copy
  // is what restores it afterwards.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(tmp), STDERR_FILENO);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  // The duplicated descriptor shares its file offset with tmp, which stands behind the captured
  // text after fn; without the rewind nothing would be read.
  std::rewind(tmp);
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

// valid means "not the zero instant" rather than "accepted", and logged is separate from it: the
// empty text and the zero instant are both invalid yet silent. The text is a std::string so that a
// row can hold a NUL byte.
struct Row {
  std::string text;
  bool valid;
  std::string utc;  // UTC text of the result
  bool logged;      // a standard-error line was written
};

const std::string kZeroUTC = "00010101T000000.000Z";

// One row per text: whether it is a time, its UTC form, and whether it writes the stderr line.
TEST(Timestamp, ParseTable) {
  // Rows come in close pairs around a limit, such as +2359 and +2400 or the leap days of 1900 and
  // 2000, so that a shifted bound fails on one side.
  const Row rows[] = {
      Row{"", false, kZeroUTC, false},
      Row{"20240131T235959.123Z", true, "20240131T235959.123Z", false},
      Row{"20240201T005959.123+0100", true, "20240131T235959.123Z", false},
      Row{"20240131T185959.123-0500", true, "20240131T235959.123Z", false},
      Row{"20240131T235959,123Z", true, "20240131T235959.123Z", false},
      Row{"20240131T235959.123", false, kZeroUTC, true},
      Row{"20240131T235959.12Z", false, kZeroUTC, true},
      Row{"20240131T235959.1234Z", false, kZeroUTC, true},
      Row{"20230229T000000.000Z", false, kZeroUTC, true},
      Row{"20240229T000000.000Z", true, "20240229T000000.000Z", false},
      Row{"19000229T000000.000Z", false, kZeroUTC, true},
      Row{"20000229T000000.000Z", true, "20000229T000000.000Z", false},
      Row{"20240431T000000.000Z", false, kZeroUTC, true},
      Row{"20240100T000000.000Z", false, kZeroUTC, true},
      Row{"20241301T000000.000Z", false, kZeroUTC, true},
      Row{"20240131T240000.000Z", false, kZeroUTC, true},
      Row{"20240131T236000.000Z", false, kZeroUTC, true},
      Row{"20240131T235960.000Z", false, kZeroUTC, true},
      // The zero instant itself parses silently but is not a valid time, in any offset.
      Row{"00010101T000000.000Z", false, kZeroUTC, false},
      Row{"00010101T010000.000+0100", false, kZeroUTC, false},
      // Before the zero instant is still a time.
      Row{"00000101T000000.000Z", true, "00000101T000000.000Z", false},
      Row{"00010101T000000.000+0001", true, "00001231T235900.000Z", false},
      Row{"99991231T235959.999Z", true, "99991231T235959.999Z", false},
      // An offset that would push the UTC year out of four digits is refused.
      Row{"00000101T000000.000+0001", false, kZeroUTC, true},
      Row{"99991231T233000.000-0100", false, kZeroUTC, true},
      // Offset range: hours 00-23, minutes 00-59.
      Row{"20240131T235959.123+2359", true, "20240131T000059.123Z", false},
      Row{"20240131T235959.123-2359", true, "20240201T235859.123Z", false},
      Row{"20240131T235959.123+2400", false, kZeroUTC, true},
      Row{"20240131T235959.123+0060", false, kZeroUTC, true},
      Row{"20240131T235959.123-0000", true, "20240131T235959.123Z", false},
      Row{"20240131T235959.123+01:00", false, kZeroUTC, true},
      Row{"20240131T235959.123+010", false, kZeroUTC, true},
      Row{"20240131T235959.123+01000", false, kZeroUTC, true},
      Row{"20240131t235959.123Z", false, kZeroUTC, true},
      Row{"20240131T235959.123z", false, kZeroUTC, true},
      Row{" 20240131T235959.123Z", false, kZeroUTC, true},
      Row{"20240131T235959.123Z ", false, kZeroUTC, true},
      Row{"2024 131T235959.123Z", false, kZeroUTC, true},
      Row{"+0240131T235959.123Z", false, kZeroUTC, true},
      Row{"2024-01-31T23:59:59.123Z", false, kZeroUTC, true},
      Row{"\xef\xbc\x92"
          "0240131T235959.123Z",
          false, kZeroUTC, true},                                 // fullwidth 2
      Row{"2024013\xd9\xa1T235959.123Z", false, kZeroUTC, true},  // Arabic-Indic 1
      Row{std::string("20240131T235959.123Z\0", 21), false, kZeroUTC, true},
      // Outside text the line quotes escaped and cut: no line of its own, no flood.
      Row{"2024\n<3>forged\r\x1b[2J", false, kZeroUTC, true},
      Row{"20240131T235959.123Z" + std::string(1 << 20, '9'), false, kZeroUTC, true},
  };
  for (const Row& r : rows) {
    // Some texts hold line breaks, escape bytes or a mebibyte of digits, so the trace shows them
    // escaped and cut as well.
    SCOPED_TRACE(base::logValue(r.text));
    Time t;
    std::string err = captureStderr([&] { t = UTCStringTimeStamp(r.text); });
    EXPECT_EQ(!t.IsZero(), r.valid);
    // For a rejected text this also proves that no half-parsed value leaks out: the result must
    // print as the zero instant.
    EXPECT_EQ(UTCTimeStampString(t), r.utc);
    std::string compact = r.utc;
    // The expected digits are derived from the row's UTC text, which saves a second column in the
    // table.
    std::erase_if(compact, [](char c) { return c == 'T' || c == '.' || c == 'Z'; });
    EXPECT_EQ(UTCTimeStampNoSeperatorsString(t), compact);
    ASSERT_EQ(compact.size(), 17u);
    if (!r.logged) {
      EXPECT_EQ(err, "");
      continue;
    }
    // "YYYY/MM/DD hh:mm:ss Error while parsing timestamp '<text>', '<why>'\n", one line.
    ASSERT_GT(err.size(), 20u) << err;
    // The 20 characters of the local time prefix are checked by form only, since their value
    // depends on the clock and zone of the run. The size assertion before this keeps err[i] within
    // the text.
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == 'd') {
        EXPECT_TRUE(err[i] >= '0' && err[i] <= '9') << err;
      } else {
        EXPECT_EQ(err[i], shape[i]) << err;
      }
    }
    // The expected text goes through the same logValue as the logged one, so this pins the quoting
    // in place without repeating its escaping rules.
    std::string head = "Error while parsing timestamp '" + base::logValue(r.text) + "', '";
    EXPECT_EQ(err.substr(20, head.size()), head) << err;
    EXPECT_EQ(err.substr(err.size() - 2), "'\n");
    // Prefix, head and the closing "'\n" take 20 + head.size() + 2 characters; anything beyond
    // that is the reason.
    EXPECT_GT(err.size(), 20 + head.size() + 2) << "the reason is missing";
    // The row with "\n<3>forged" would give two line breaks if its text were written raw.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    // The row with 1048576 extra digits passes only if its text is cut before it is logged.
    EXPECT_LT(err.size(), 2048u);
  }
}

// Pins the texts that an absent time turns into, since callers get the zero instant in its place.
TEST(Timestamp, ZeroInstantForms) {
  EXPECT_EQ(UTCTimeStampString(ZeroInstant), "00010101T000000.000Z");
  EXPECT_EQ(UTCTimeStampNoSeperatorsString(ZeroInstant), "00010101000000000");
  EXPECT_EQ(UTCDateString(ZeroInstant), "00010101");
  EXPECT_FALSE(ValidUTCStringTimeStamp(""));
}

TEST(Timestamp, SameInstantInTwoOffsetsPrintsTheSame) {
  Time a = UTCStringTimeStamp("20240201T005959.123+0100");
  Time b = UTCStringTimeStamp("20240131T235959.123Z");
  // Equality compares instants alone; the offset of 60 minutes survives in a but shows neither
  // here nor in the UTC forms below.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.offset, minutes{60});
  EXPECT_EQ(UTCTimeStampString(a), UTCTimeStampString(b));
  EXPECT_EQ(UTCTimeStampNoSeperatorsString(a), "20240131235959123");
  EXPECT_EQ(UTCDateString(a.instant), "20240131");
}

TEST(Timestamp, SubMillisecondsAreCutTowardsThePast) {
  using us = sys_time<microseconds>;
  // Microsecond times take the template overload, which floors: -1 µs becomes -1 ms, where
  // rounding towards zero would print 19700101T000000.000Z. In the same way 1999 µs gives 1 ms and
  // -1500 µs gives -2 ms, hence the .998 below.
  EXPECT_EQ(UTCTimeStampString(us{microseconds{-1}}), "19691231T235959.999Z");
  EXPECT_EQ(UTCTimeStampString(us{microseconds{1999}}), "19700101T000000.001Z");
  EXPECT_EQ(UTCTimeStampNoSeperatorsString(us{microseconds{-1500}}), "19691231235959998");
}

TEST(Timestamp, PlainStringShowsTheWrittenOffset) {
  // The fraction .120 loses its trailing zero, and a fraction of zero, as in the next two cases,
  // disappears together with its point.
  EXPECT_EQ(PlainString(UTCStringTimeStamp("20240201T005959.120+0100")),
            "2024-02-01 00:59:59.12 +0100 +0100");
  EXPECT_EQ(PlainString(UTCStringTimeStamp("20240131T230000.000Z")),
            "2024-01-31 23:00:00 +0000 UTC");
  // This instant is 00:30 on 1 February in UTC, so the expected date shows that the day, too,
  // follows the written offset.
  EXPECT_EQ(PlainString(UTCStringTimeStamp("20240131T230000.000-0130")),
            "2024-01-31 23:00:00 -0130 -0130");
}

}  // namespace
}  // namespace kelvtimestamp
