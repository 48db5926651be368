/*
 * Pins the exact output of the client helpers, mostly through tables of inputs and wanted texts.
 * No backend is involved: the readers work on in-memory strings and the counters are local.
 */
#include "libs/kelv/client/client.hpp"

#include <gtest/gtest.h>

namespace kelv::client {
namespace {

TEST(SelectQueryText, JoinsConditionsWithWhereThenAnd) {
  struct Case {
    std::vector<std::string> conds;
    std::string want;
  };
  for (const Case& c : {
           // Without conditions the head stands alone; an empty condition is still joined, which
           // leaves two adjacent "and" in the last row.
           Case{{}, "select * from s3object"},
           Case{{"s._1 = 'a'"}, "select * from s3object where s._1 = 'a'"},
           Case{{"a", "b"}, "select * from s3object where a and b"},
           Case{{" x ", "", "y"}, "select * from s3object where  x  and  and y"},
       }) {
    EXPECT_EQ(SelectQueryText("select * from s3object", c.conds), c.want);
  }
  EXPECT_EQ(SelectQueryText("SELECT * FROM BlobStorage", {"1=1"}),
            "SELECT * FROM BlobStorage where 1=1");
}

TEST(LowerCase, PerCodePointAndInvalidBytesUnchanged) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {
           // The capital sigma ends its string yet becomes σ, not the final form ς, as the mapping
           // sees one code point at a time. The literals with \xff and \xc3 are split because a
           // following A or B would be read as another hex digit.
           Case{"Content-Type", "content-type"}, Case{"@FS-SYS-X", "@fs-sys-x"},
           Case{"ÄÖÜ-Σ", "äöü-σ"}, Case{"", ""},
           Case{"A\xff"
                "B",
                "a\xff"
                "b"},  // a stray byte passes through
           Case{"\xc3"
                "A",
                "\xc3"
                "a"},                               // a cut sequence too
           Case{"\xed\xa0\x80Z", "\xed\xa0\x80z"},  // an encoded surrogate is not UTF-8
       }) {
    EXPECT_EQ(LowerCase(c.in), c.want) << c.in;
  }
}

TEST(WriteStatistics, OverwritesOnlyItsKeysAndNeverClears) {
  StatCounter a, b;
  a.add();
  a.add(2);
  StringMap stats{{"other", "x"}, {"p.A", "old"}};
  // A holds 1 + 2 = 3 and replaces "old"; B was never raised and is still written, as 0.
  WriteStatistics(stats, "p.", {{"A", &a}, {"B", &b}});
  EXPECT_EQ(stats, (StringMap{{"other", "x"}, {"p.A", "3"}, {"p.B", "0"}}));
}

TEST(StringReader, ReadsInPiecesThenEnds) {
  StringReader r("hello world");
  // Four bytes against eleven characters give reads of 4, 4 and 3, then 0.
  char buf[4];
  std::string got;
  for (;;) {
    auto n = r.Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello world");
  StringReader again("abc");
  EXPECT_EQ(ReadAll(again).value(), "abc");
}

TEST(InvalidReaderError, IsOneFixedText) {
  // The contract suite compares a backend's error with this function's result, so the literal text
  // is fixed here.
  EXPECT_EQ(InvalidReaderError().text(), "invalid reader");
}

}  // namespace
}  // namespace kelv::client
