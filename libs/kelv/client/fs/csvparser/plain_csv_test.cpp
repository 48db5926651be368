/*
 * Checks the plain CSV writer byte for byte and the reader by its records and full error texts,
 * mostly from tables of cases. Further tests feed the parser from a callback, to cover refills and
 * source failures, and pass the writer's output back through the reader.
 */
#include "libs/kelv/client/fs/csvparser/plain_csv.hpp"

#include <gtest/gtest.h>

namespace kelv::csvparser {
namespace {

using Rows = std::vector<Record>;

TEST(CsvWriter, QuotesExactlyWhatTheReaderNeeds) {
  struct Case {
    std::string field, want;
  };
  // The literals are split before the "a" because a hex escape takes in every hex digit that
  // follows, and "a" is one.
  for (const Case& c : {
           // quoted
           Case{"a,b", "\"a,b\""}, Case{"a\"b", "\"a\"\"b\""}, Case{"a\rb", "\"a\rb\""},
           Case{"a\nb", "\"a\nb\""}, Case{" a", "\" a\""}, Case{"\ta", "\"\ta\""},
           Case{"\xc2\xa0"
                "a",
                "\"\xc2\xa0"
                "a\""},  // U+00A0
           Case{"\xe3\x80\x80"
                "a",
                "\"\xe3\x80\x80"
                "a\""},  // U+3000
           Case{"\xc2\x85"
                "a",
                "\"\xc2\x85"
                "a\""},                               // U+0085
           Case{"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},  // U+2028
           Case{"\\.", "\"\\.\""},
           // not quoted
           Case{"", ""}, Case{"a", "a"}, Case{"\\.x", "\\.x"}, Case{"a ", "a "},
           Case{"\xe2\x80\x8b"
                "a",
                "\xe2\x80\x8b"
                "a"},  // U+200B is not white space
           Case{"#a", "#a"},
           Case{"\xff"
                "a",
                "\xff"
                "a"},  // not UTF-8: no white space to find
       }) {
    std::string out;
    WriteField(out, c.field);
    EXPECT_EQ(out, c.want) << c.field;
  }
}

// The space in "v w" is not at the front, so it needs no quotes, and the empty fields leave just
// their separator.
TEST(CsvWriter, RowsEndInLfOnly) {
  std::string out;
  const std::string_view a[] = {"k", ""};
  const std::string_view b[] = {"", "v w"};
  WriteRow(out, a);
  WriteRow(out, b);
  EXPECT_EQ(out, "k,\n,v w\n");
}

TEST(CsvReader, MetadataDialect) {
  struct Case {
    const char* name;
    std::string text;
    Rows want;
  };
  for (const Case& c : {
           Case{"plain", "a,b\nc,d\n#", {{"a", "b"}, {"c", "d"}}},
           Case{"comment and padding", std::string("k,v\n#\0\0\0", 8), {{"k", "v"}}},
           Case{"no final line end", "k,v", {{"k", "v"}}},
           Case{"empty lines skipped", "\n\nk,v\n\r\n\nx,y\n", {{"k", "v"}, {"x", "y"}}},
           Case{"crlf in quotes reads as lf", "k,\"a\r\nb\"\n", {{"k", "a\nb"}}},
           Case{"crlf line end", "k,v\r\nx,y\r\n", {{"k", "v"}, {"x", "y"}}},
           Case{"lone cr kept", "k,a\rb\n", {{"k", "a\rb"}}},
           Case{"lone cr kept in quotes", "k,\"a\rb\"\n", {{"k", "a\rb"}}},
           Case{"doubled quote", "k,\"a\"\"b\"\n", {{"k", "a\"b"}}},
           Case{"quoted separator", "\"a,b\",c\n", {{"a,b", "c"}}},
           Case{"quoted value spans a line starting with #", "k,\"x\n#y\"\n#", {{"k", "x\n#y"}}},
           Case{"# inside a line is data", "k,#v\n", {{"k", "#v"}}},
           Case{"empty fields", ",\n", {{"", ""}}},
           Case{"quoted empty", "\"\",x\n", {{"", "x"}}},
           Case{"only a comment", "#", {}},
           Case{"nothing", "", {}},
       }) {
    SCOPED_TRACE(c.name);
    auto got = ParseAll(c.text, MetadataDialect());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// The expected texts pin down which position each error reports, not just that parsing fails.
TEST(CsvReader, MalformedTextGetsPositionedErrors) {
  struct Case {
    const char* name;
    std::string text;
    Dialect d;
    std::string want;
  };
  for (const Case& c : {
           // Columns count from 1: k, the comma and a take 1 to 3, so the quote is at 4.
           Case{"bare quote", "k,a\"b\n", MetadataDialect(),
                "csv: line 1, column 4: bare quote in unquoted field"},
           Case{"text after closing quote", "k,\"a\"b\n", MetadataDialect(),
                "csv: line 1, column 6: quote not followed by separator or line end"},
           Case{"quote open at end", "k,v\nk,\"abc", MetadataDialect(),
                "csv: line 2, column 3: quoted field not closed"},
           Case{"three fields after two", "a,b\nc,d\ne,f,g\n", MetadataDialect(),
                "csv: line 3: wrong number of fields (3, the first record has 2)"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = ParseAll(c.text, c.d);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(CsvReader, OtherDialects) {
  // Results of the server backends: "#" is data, CR LF ends a line.
  EXPECT_EQ(ParseAll("#a,b\r\nc,d\n", ResultDialect()).value(), (Rows{{"#a", "b"}, {"c", "d"}}));
}

// Every lookahead of two bytes needs a refill here, with the unread byte kept in front of the new
// one.
TEST(CsvReader, StreamsFromASourceInSmallPieces) {
  const std::string text = "key,\"multi\r\nline\"\nk2,v2\n#";
  std::size_t pos = 0;
  Parser p(MetadataDialect(), [&](std::span<char> buf) -> base::Result<std::size_t> {
    // Returning 0 tells the parser that the input has ended.
    if (pos == text.size()) return 0;
    buf[0] = text[pos++];  // one byte at a time: CR LF straddles the reads
    return 1;
  });
  Rows got;
  for (;;) {
    auto r = p.next();
    ASSERT_TRUE(r);
    if (!*r) break;
    got.push_back(**r);
  }
  EXPECT_EQ(got, (Rows{{"key", "multi\nline"}, {"k2", "v2"}}));
}

// A source that fails at once must give its own error, code included, and not pass for an empty
// input.
TEST(CsvReader, SourceErrorIsPassedOn) {
  Parser p(MetadataDialect(), [](std::span<char>) -> base::Result<std::size_t> {
    return base::fail("read failed", 5);
  });
  auto r = p.next();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(5));
}

// The rows mix fields that need quotes with ones that don't. In the row with "#v" the empty first
// field puts a comma at the start of the line, so it is not taken for a comment.
TEST(CsvRoundTrip, WriterOutputReadsBack) {
  const std::vector<std::vector<std::string>> rows = {
      {"a,b", "x\"y"}, {" lead", "\nlf"}, {"\\.", ""}, {"", "#v"}, {"\xc2\xa0z", "tail "}};
  std::string text;
  for (const auto& r : rows) {
    const std::string_view f[] = {r[0], r[1]};
    WriteRow(text, f);
  }
  // A closing comment without a line end must not add a record.
  text += "#";
  EXPECT_EQ(ParseAll(text, MetadataDialect()).value(), rows);
}

}  // namespace
}  // namespace kelv::csvparser
