/*
 * Checks the quoted form against a table of fixed pairs, covering plain text, the short escapes,
 * the hex escapes by character category, characters that must stay as they are, and bytes that are
 * not UTF-8.
 */
#include "vantel-api/src/util/quoted.hpp"

#include <gtest/gtest.h>

namespace vantel_api::util {
namespace {

TEST(QuotedForm, Table) {
  struct Case {
    // A std::string can hold the NUL case, whose length 7 is passed explicitly: three letters, the
    // NUL, three letters. A bare literal would end at the NUL.
    std::string in;
    // Raw literals keep backslashes as text, so \t here means two characters, not a tab.
    const char* out;
  } cases[] = {
      {"Failed to validate CU model", R"("Failed to validate CU model")"},
      {"", R"("")"},
      {"say \"hi\" \\ 'x'", R"("say \"hi\" \\ 'x'")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},                            // NEL, Cc
      {"\xc2\xa0|\xe3\x80\x80", R"("\u{a0}|\u{3000}")"},      // Zs other than the space
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},  // Zl, Zp
      {"\xc2\xad\xe2\x80\x8b\xef\xbb\xbf", R"("\u{ad}\u{200b}\u{feff}")"},  // Cf
      {"\xee\x80\x80", R"("\u{e000}")"},                                    // Co
      {"\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},                              // Cn
      {"e\xcc\x81", R"("e\u{301}")"},                                       // Grapheme_Extend
      {"\xe2\x80\x8c", R"("\u{200c}")"},  // ZWNJ: Cf and Grapheme_Extend
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",
       "\"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\""},  // modifier stays
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x90\xb2",
       "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x90\xb2\""},
      {"bad\xff\xc3", "\"bad\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vantel_api::util
