/*
 * Checks the log from the shape of a line up to what reaches standard output. The first tests call
 * the formatting, cutting and escaping functions directly; the later ones log for real and read
 * the result from a capture or from a temporary file put in place of standard output. The maximum
 * level is shared by the whole process, so a test that changes it puts the old value back.
 */
#include "vantel-api/src/util/log.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace vantel_api::util {
namespace {

TEST(LogLine, LevelNamePaddedToFiveThenTargetInBrackets) {
  struct Case {
    LogLevel level;
    const char* line;
  } cases[] = {
      {LogLevel::Error, "ERROR [vantel_api::model] m"},
      {LogLevel::Warn, "WARN  [vantel_api::model] m"},
      {LogLevel::Info, "INFO  [vantel_api::model] m"},
      {LogLevel::Debug, "DEBUG [vantel_api::model] m"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(c.level, "vantel_api::model", "m"), c.line);
  // The message is never a format string.
  EXPECT_EQ(format_log_line(LogLevel::Warn, "t", "{} %s {0}"), "WARN  [t] {} %s {0}");
}

TEST(LogLine, OutsideDataIsCutAroundThreeDotsAtCharacterBoundaries) {
  EXPECT_EQ(cut_for_log("short"), "short");
  const std::string exact(400, 'x');
  EXPECT_EQ(cut_for_log(exact), exact);
  // One brace, 3,000,000 letters and the 24 bytes of the ending make the 3000025 bytes that the
  // cut text reports.
  const std::string value = "{" + std::string(3'000'000, 'k') + "} is not of type \"array\"";
  const std::string cut = cut_for_log(value);
  // At most 400 bytes of the value and the three dots, followed by the length note.
  EXPECT_LE(cut.size(), 403u + std::string_view(" (3000025 bytes)").size());
  EXPECT_TRUE(cut.starts_with("{kkk")) << cut;
  EXPECT_NE(cut.find("k...k"), std::string::npos) << cut;
  EXPECT_TRUE(cut.ends_with("} is not of type \"array\" (3000025 bytes)")) << cut;
  // Two-byte characters are never split.
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "\xC3\xA9";
  // Of the 11 bytes allowed only 10 are used, three characters before the dots and two after,
  // since an eleventh byte would be half a character.
  const std::string w = cut_for_log(wide, 11);
  EXPECT_EQ(w, "\xC3\xA9\xC3\xA9\xC3\xA9...\xC3\xA9\xC3\xA9 (2000 bytes)");
}

// Whatever a message quotes, every output (standard output, syslog, a capture) gets one line:
// control characters and bytes that are not UTF-8 escaped, the length bounded.
TEST(LogLine, MessageIsOneEscapedBoundedLine) {
  // A backslash already in the text is kept as it is, so the first case passes unchanged. The NUL
  // is appended as a string of its own because a literal would end there. In the last but one case
  // the cut-off sequence E2 82 and the encoded surrogate ED A0 80 are both escaped byte by byte.
  struct Case {
    std::string message;
    std::string line;
  } cases[] = {
      {"plain \xC3\xA9 text \\n stays", "plain \xC3\xA9 text \\n stays"},
      {"a\nERROR [vantel_api::server] forged", "a\\nERROR [vantel_api::server] forged"},
      {"cr\r esc\x1b[2J tab\t nul" + std::string(1, '\0') + " del\x7f us\x1f",
       "cr\\r esc\\x1b[2J tab\\t nul\\x00 del\\x7f us\\x1f"},
      {"bad \xFF \xC3 \xE2\x82 \xED\xA0\x80 end", "bad \\xff \\xc3 \\xe2\\x82 \\xed\\xa0\\x80 end"},
      {"\n<3>forged", "\\n<3>forged"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_message(c.message), c.line);
  // 6 bytes of start, 8388608 line feeds and 4 bytes of end give the 8388618 in the note.
  const std::string huge = "start " + std::string(8 << 20, '\n') + " end";
  const std::string line = log_message(huge);
  EXPECT_LT(line.size(), 16384u);
  EXPECT_TRUE(line.starts_with("start \\n\\n")) << line.substr(0, 40);
  EXPECT_TRUE(line.ends_with("\\n end (8388618 bytes)")) << line.substr(line.size() - 40);
  EXPECT_EQ(line.find('\n'), std::string::npos);

  // The capture holds the escaped text, which shows that log escapes before it hands the record
  // on.
  LogCapture capture;
  log_warn("vantel_api::model", "k\r\n<3>x");
  EXPECT_EQ(capture.records(),
            (std::vector<LogRecord>{{LogLevel::Warn, "vantel_api::model", "k\\r\\n<3>x"}}));
}

TEST(LogLevelGate, RecordsAtOrBelowTheMaximumPass) {
  const LogLevel saved = max_level();
  set_max_level(LogLevel::Warn);
  EXPECT_TRUE(log_enabled(LogLevel::Error));
  EXPECT_TRUE(log_enabled(LogLevel::Warn));
  EXPECT_FALSE(log_enabled(LogLevel::Info));
  set_max_level(LogLevel::Off);
  EXPECT_FALSE(log_enabled(LogLevel::Error));
  set_max_level(saved);
}

TEST(LogCapture, InnermostCaptureReceivesEveryLevelFromAllThreads) {
  LogCapture outer;
  {
    LogCapture inner;
    // The Debug record is expected whatever the maximum level is. Joining the thread before the
    // next call fixes the order of the two records.
    std::thread t([] { log_debug("a", "from thread"); });
    t.join();
    log_warn("b", "here");
    EXPECT_EQ(inner.records(), (std::vector<LogRecord>{{LogLevel::Debug, "a", "from thread"},
                                                       {LogLevel::Warn, "b", "here"}}));
    EXPECT_EQ(inner.records("b").size(), 1u);
  }
  // The inner capture has ended, so the outer one receives again; it must hold nothing logged in
  // between.
  log_error("c", "after");
  EXPECT_EQ(outer.records(), (std::vector<LogRecord>{{LogLevel::Error, "c", "after"}}));
}

TEST(LogOutput, LinesGoToStandardOutputUpToTheMaximumLevel) {
  char path[] = "/tmp/vantel-log-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Text still buffered from earlier output has to leave before the descriptor is switched, or it
  // would land in the file and break the comparison.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  const LogLevel level = max_level();
  set_max_level(LogLevel::Warn);
  log_warn("vantel_api::model", "Not a file, skipping: a\tb");
  log_info("vantel_api::model", "dropped");
  log_error("vantel_api::cmlparser", "last");
  set_max_level(level);
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path);
  EXPECT_EQ(text.str(),
            "WARN  [vantel_api::model] Not a file, skipping: a\\tb\nERROR [vantel_api::cmlparser] "
            "last\n");
}

}  // namespace
}  // namespace vantel_api::util
