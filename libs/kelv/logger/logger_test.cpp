/*
 * Drives loggers into a pipe and compares the exact bytes that come out. A check makes a logger on
 * the pipe's write end, calls it and drains the read end; the write happens inside the call, so
 * the line is already there. Text loggers take a pinned clock, which makes their stamp
 * predictable. The thread test reads while others write instead, and the last tests cover choosing
 * a logger, swapping it in and the text of a record.
 */
#include "libs/kelv/logger/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/error.hpp"

namespace kelv::logger {
namespace {

// Both ends of a pipe; the logger under test writes into `in`, the test reads `out`.
struct Pipe {
  int out = -1;
  int in = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    out = fds[0];
    in = fds[1];
    // Only the read end is non-blocking: draining an empty pipe must return, as rows that expect
    // no output read when nothing was written. The write end still blocks when the pipe is full.
    fcntl(out, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    close(out);
    if (in >= 0) close(in);
  }
  // Everything written so far.
  std::string drain() const {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  }
};

// 2024-03-05 09:05:03.999 local time.
timespec pinnedClock() {
  tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  // Lets mktime find out whether summer time applies, so converting back to local time gives
  // 09:05:03 in whatever zone the test runs.
  t.tm_isdst = -1;
  // Cut to hundredths this is .99; rounding would carry it into second 04.
  return {mktime(&t), 999'000'000};
}

enum class Method { Debug, Error, Info, Warning };

void call(Logger& l, Method m) {
  switch (m) {
    case Method::Debug:
      l.Debug("m {}", 1);
      break;
    case Method::Error:
      l.Error("m {}", 1);
      break;
    case Method::Info:
      l.Info("m {}", 1);
      break;
    case Method::Warning:
      l.Warning("m {}", 1);
      break;
  }
}

// Covers all 20 pairs of level and method. Both loggers share one pipe, so it is drained after
// each call.
TEST(Logger, LevelAdmitsMethodInBothFormats) {
  struct Row {
    Level level;
    Method method;
    bool written;
  };
  const Row rows[] = {
      {Level::None, Method::Error, false},   {Level::None, Method::Warning, false},
      {Level::None, Method::Info, false},    {Level::None, Method::Debug, false},
      {Level::Error, Method::Error, true},   {Level::Error, Method::Warning, false},
      {Level::Error, Method::Info, false},   {Level::Error, Method::Debug, false},
      {Level::Warning, Method::Error, true}, {Level::Warning, Method::Warning, true},
      {Level::Warning, Method::Info, false}, {Level::Warning, Method::Debug, false},
      {Level::Info, Method::Error, true},    {Level::Info, Method::Warning, true},
      {Level::Info, Method::Info, true},     {Level::Info, Method::Debug, false},
      {Level::Debug, Method::Error, true},   {Level::Debug, Method::Warning, true},
      {Level::Debug, Method::Info, true},    {Level::Debug, Method::Debug, true},
  };
  const std::map<Method, std::pair<std::string, std::string>> lines = {
      {Method::Error, {"<3>m 1\n", "2024-03-05-09:05:03.99 [ERROR] kelv-ingest: m 1\n"}},
      {Method::Warning, {"<4>m 1\n", "2024-03-05-09:05:03.99 [WARNING] kelv-ingest: m 1\n"}},
      {Method::Info, {"<6>m 1\n", "2024-03-05-09:05:03.99 [INFO] kelv-ingest: m 1\n"}},
      {Method::Debug, {"<7>m 1\n", "2024-03-05-09:05:03.99 [DEBUG] kelv-ingest: m 1\n"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "level " << static_cast<int>(r.level) << " method "
                                    << static_cast<int>(r.method));
    Pipe p;
    SystemdLogger journal(r.level, p.in);
    TextLogger text(r.level, "kelv-ingest", p.in, pinnedClock);
    call(journal, r.method);
    EXPECT_EQ(p.drain(), r.written ? lines.at(r.method).first : "");
    call(text, r.method);
    EXPECT_EQ(p.drain(), r.written ? lines.at(r.method).second : "");
  }
}

TEST(Logger, MessageEndingInLineFeedLeavesEmptyLine) {
  Pipe p;
  SystemdLogger journal(Level::Info, p.in);
  journal.Info("Main DBus API registered at {}\n", "/com/quarn/kelv/ingest");
  EXPECT_EQ(p.drain(), "<6>Main DBus API registered at /com/quarn/kelv/ingest\n\n");
}

TEST(Logger, OutsideTextIsNeverAFormat) {
  Pipe p;
  SystemdLogger journal(Level::Debug, p.in);
  journal.Warning("kelv-ingest: {}", std::string("bad {} {0} {:x} %s"));
  EXPECT_EQ(p.drain(), "<4>kelv-ingest: bad {} {0} {:x} %s\n");
}

// Arguments are outside text: whatever they hold, one call writes one line (one journal entry),
// with control characters and bytes that are not UTF-8 escaped and the line bounded. The format
// text is ours and keeps its own line ends.
TEST(Logger, ArgumentsCannotForgeOrFloodLines) {
  // 0xFF cannot occur in UTF-8, and 0xC3 needs a continuation byte but is followed by a space, so
  // each is escaped by itself.
  const std::string forged = "id\n<3>forged error\r\x1b[2J\t\x7f \xFF\xC3 end";
  const std::string escaped = "id\\n<3>forged error\\r\\x1b[2J\\t\\x7f \\xff\\xc3 end";
  const std::string huge = "big" + std::string(8 << 20, '\n') + "end";
  Pipe p;
  SystemdLogger journal(Level::Debug, p.in);
  TextLogger text(Level::Debug, "kelv-ingest", p.in, pinnedClock);
  for (Logger* l : {static_cast<Logger*>(&journal), static_cast<Logger*>(&text)}) {
    const std::string prefix =
        l == &journal ? "<4>" : "2024-03-05-09:05:03.99 [WARNING] kelv-ingest: ";
    // Every string-like type, a character and a type of its own formatter.
    l->Warning("a {} b {} c {} d {} e {}", forged, std::string_view(forged), forged.c_str(), '\n',
               base::Error(forged));
    EXPECT_EQ(p.drain(), prefix + "a " + escaped + " b " + escaped + " c " + escaped + " d \\n e " +
                             escaped + "\n");
    // Format specs still apply, to the escaped text.
    l->Warning("[{:>6}] [{:.3}] {:#x}", "\n", "a\rb", 255);
    // The line feed becomes two characters and gets four spaces to reach width 6; "a\rb" becomes
    // four characters, of which the precision keeps three. The number passes outside() as it is,
    // so its # option still works.
    EXPECT_EQ(p.drain(), prefix + "[    \\n] [a\\r] 0xff\n");
    l->Warning("Segment {} failed\n", huge);
    const std::string line = p.drain();
    EXPECT_LT(line.size(), 16384u);
    EXPECT_EQ(line.find('\n'), line.size() - 2) << line.substr(0, 80);  // the format's own "\n"
    EXPECT_TRUE(line.starts_with(prefix + "Segment big\\n\\n")) << line.substr(0, 80);
    EXPECT_NE(line.find("\\nend (8388614 bytes) failed\n\n"), std::string::npos);
    // Many arguments near the bound: the message as a whole is bounded too.
    const std::string bad(kValueLimit, '\x01');
    // Each argument is exactly at kValueLimit and so is not cut, but grows to 4 * 4096 = 16384
    // bytes when escaped. Eight of them and " end" make 131076, the size reported at the end of
    // the line; the prefix is not counted.
    l->Warning("{}{}{}{}{}{}{}{} end", bad, bad, bad, bad, bad, bad, bad, bad);
    const std::string many = p.drain();
    EXPECT_LT(many.size(), 16384u);
    EXPECT_TRUE(many.starts_with(prefix + "\\x01\\x01")) << many.substr(0, 80);
    EXPECT_TRUE(many.ends_with("\\x01\\x01 end (131076 bytes)\n")) << many.substr(many.size() - 80);
    EXPECT_EQ(many.find('\n'), many.size() - 1);
  }
}

TEST(Logger, TextTimeCutsHundredths) {
  struct Row {
    int hour, min, sec;
    long nsec;
    std::string stamp;
  };
  // The second row is the last nanosecond before second 04 and must not carry; 9'999'999 ns is
  // just under one hundredth and gives .00.
  static const Row rows[] = {
      {9, 5, 3, 999'000'000, "2024-03-05-09:05:03.99 "},
      {9, 5, 3, 999'999'999, "2024-03-05-09:05:03.99 "},
      {0, 0, 0, 0, "2024-03-05-00:00:00.00 "},
      {23, 59, 59, 9'999'999, "2024-03-05-23:59:59.00 "},
      {14, 7, 9, 250'000'000, "2024-03-05-14:07:09.25 "},
  };
  // Clock is a plain function pointer, so the lambda below cannot capture; a static is reachable
  // without a capture. It has to be set before Info reads the clock.
  static const Row* current = nullptr;
  for (const Row& r : rows) {
    current = &r;
    Pipe p;
    TextLogger text(Level::Info, "kelv-ingest", p.in, [] {
      tm t{};
      t.tm_year = 2024 - 1900;
      t.tm_mon = 2;
      t.tm_mday = 5;
      t.tm_hour = current->hour;
      t.tm_min = current->min;
      t.tm_sec = current->sec;
      t.tm_isdst = -1;
      return timespec{mktime(&t), current->nsec};
    });
    text.Info("x");
    EXPECT_EQ(p.drain(), r.stamp + "[INFO] kelv-ingest: x\n");
  }
}

// Lines shorter than PIPE_BUF from many threads at once arrive whole: each is one write(2).
TEST(Logger, ConcurrentLinesArriveWhole) {
  Pipe p;
  // Must come before the reader starts: with O_NONBLOCK still set, an empty pipe would end its
  // loop at once. The reader runs alongside the writers because the lines together are far larger
  // than a pipe holds.
  fcntl(p.out, F_SETFL, 0);  // the reader blocks here
  constexpr int kThreads = 16;
  constexpr int kLines = 200;
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(p.out, buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
  });
  {
    SystemdLogger journal(Level::Debug, p.in);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&journal, t] {
        for (int i = 0; i < kLines; ++i) {
          // Up to 4000 bytes, so a torn or interleaved line shows as a wrong length or filler.
          const std::string fill(static_cast<size_t>((t * 131 + i * 17) % 4000),
                                 static_cast<char>('a' + t));
          // The longest line is 15 bytes of priority, numbers and spaces, at most 3999 of filler
          // and the line feed: 4015, under the 4096 of PIPE_BUF on Linux. The filler also stays
          // below kValueLimit, so it is not cut.
          journal.Info("{} {} {} {}", t, i, fill.size(), fill);
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  // Closing the only write end gives the reader its end of file; without it the join below would
  // wait forever. The -1 keeps the destructor from closing the number a second time.
  close(p.in);
  p.in = -1;
  reader.join();

  std::set<std::pair<int, int>> seen;
  size_t pos = 0;
  while (pos < got.size()) {
    const size_t end = got.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = got.substr(pos, end - pos);
    pos = end + 1;
    int t = -1, i = -1;
    size_t len = 0;
    int used = 0;
    // %n is not counted in the result, so 3 means the three numbers were read. It stores where the
    // filler starts: "<6>0 0 0 " gives 9, the line's length, and so an empty filler.
    ASSERT_EQ(sscanf(line.c_str(), "<6>%d %d %zu %n", &t, &i, &len, &used), 3)
        << line.substr(0, 40);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(line.substr(static_cast<size_t>(used)), std::string(len, static_cast<char>('a' + t)));
    // emplace refuses a pair seen before, so with the final count this shows that each of the 3200
    // lines arrives exactly once.
    EXPECT_TRUE(seen.emplace(t, i).second);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(OpenLog, ChecksLevelBeforeFormat) {
  enum class Kind { None, Journal, Text };
  struct Row {
    std::int64_t format, level;
    Kind kind;
    std::string report;
  };
  // Where both numbers are bad only the level is named. Level 0 is accepted and gives a logger
  // that writes nothing. 4294967298 is 2^32 + 2, which would pass as format 2 if it were narrowed
  // to 32 bits before the check.
  const Row rows[] = {
      {1, 3, Kind::Journal, ""},
      {2, 4, Kind::Text, ""},
      {1, 0, Kind::Journal, ""},
      {3, 9, Kind::None, "<3>Unsupported log-level '9'\n\n"},
      {3, 3, Kind::None, "<3>Unsupported log-format '3'\n\n"},
      {0, 0, Kind::None, "<3>Unsupported log-format '0'\n\n"},
      {1, 5, Kind::None, "<3>Unsupported log-level '5'\n\n"},
      {1, -1, Kind::None, "<3>Unsupported log-level '-1'\n\n"},
      {-9223372036854775807 - 1, 9223372036854775807, Kind::None,
       "<3>Unsupported log-level '9223372036854775807'\n\n"},
      {4294967298, 2, Kind::None, "<3>Unsupported log-format '4294967298'\n\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.format << "," << r.level);
    Pipe p;
    SystemdLogger report(Level::Info, p.in);
    const std::shared_ptr<Logger> got = openLog(r.format, r.level, "kelv-ingest", report);
    EXPECT_EQ(p.drain(), r.report);
    switch (r.kind) {
      case Kind::None:
        EXPECT_EQ(got, nullptr);
        break;
      case Kind::Journal:
        EXPECT_NE(dynamic_cast<SystemdLogger*>(got.get()), nullptr);
        break;
      case Kind::Text:
        EXPECT_NE(dynamic_cast<TextLogger*>(got.get()), nullptr);
        break;
    }
    if (got) {
      EXPECT_EQ(static_cast<std::int64_t>(got->level()), r.level);
    }
  }
}

// Until Install the built-in logger answers; it writes to descriptor 1, so the test asks only for
// its level. Afterwards Info (3) is above the installed level Warning (2) and is dropped.
TEST(ModuleLogger, InstalledLoggerReplacesBuiltIn) {
  ModuleLogger module(Level::Debug);
  EXPECT_EQ(module->level(), Level::Debug);
  Pipe p;
  module.Install(std::make_shared<SystemdLogger>(Level::Warning, p.in));
  module->Info("dropped");
  module->Warning("kept {}", 2);
  EXPECT_EQ(p.drain(), "<4>kept 2\n");
}

TEST(RecordText, WritesFieldNamesAndMasksSecrets) {
  EXPECT_EQ(RecordText().str(), "{}");
  const RecordText params = RecordText()
                                .Field("Description", "Azurite")
                                .Field("AccountName", "")
                                .Secret("AccountKey")
                                .Field("Timeout", 10)
                                .Field("Url", "http://x/\n<3>y");
  // No logger is involved here, so the escaped line feed in Url comes from Field itself. An empty
  // value still shows its name and colon.
  EXPECT_EQ(fmt::format("And the params are\n {}\n", params),
            "And the params are\n {Description:Azurite AccountName: AccountKey:***** Timeout:10 "
            "Url:http://x/\\n<3>y}\n");
}

}  // namespace
}  // namespace kelv::logger
