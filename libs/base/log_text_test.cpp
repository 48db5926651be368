#include "libs/base/log_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(LogText, EscapesControlCharactersAndBytesThatAreNotUtf8) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"plain text, \\n and \xC3\xA9 \xF0\x9F\x98\x80 stay",
       "plain text, \\n and \xC3\xA9 \xF0\x9F\x98\x80 stay"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\n<3>forged", "\\n<3>forged"},
      {std::string("\x1b[31m\x01\x7f", 7) + std::string(1, '\0'), "\\x1b[31m\\x01\\x7f\\x00"},
      // Each byte of a maximal invalid unit: a lone lead, a cut sequence, a surrogate, too high.
      {"\xFF \xC3 \xE2\x82 \xED\xA0\x80 \xF4\x90\x80\x80 \x80",
       "\\xff \\xc3 \\xe2\\x82 \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\x80"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(escapeForLog(r.in), r.out);
    EXPECT_EQ(isLogSafe(r.in), r.in == r.out);
  }
}

TEST(LogText, LongValueKeepsStartAndEndAndSaysItsLength) {
  EXPECT_EQ(cutForLog("short"), "short");
  const std::string exact(kLogValueLimit, 'x');
  EXPECT_EQ(cutForLog(exact), exact);
  const std::string big = "head" + std::string(8 << 20, 'm') + "tail";
  const std::string cut = cutForLog(big);
  EXPECT_TRUE(cut.starts_with("headmmm")) << cut;
  EXPECT_NE(cut.find("m...m"), std::string::npos) << cut;
  EXPECT_TRUE(cut.ends_with("mmtail (8388616 bytes)")) << cut;
  EXPECT_LE(cut.size(), kLogValueLimit + 3 + std::string_view(" (8388616 bytes)").size());
  // A character is never split, at either end.
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "\xE2\x82\xAC";
  const std::string w = cutForLog(wide, 10);
  EXPECT_EQ(w, "\xE2\x82\xAC\xE2\x82\xAC...\xE2\x82\xAC (3000 bytes)");
  // Cut first, then escaped: a value of line feeds stays bounded.
  const std::string lines = logValue(std::string(8 << 20, '\n'));
  EXPECT_LE(lines.size(), 2 * (kLogValueLimit + 3) + 20);
  EXPECT_EQ(lines.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace base
