/*
 * Containers from BuildAnswer and a few broken strings go through QueryAnswer::Open and then
 * ReadResultData. The cases tell two points of failure apart: a fault in the header, the schema or
 * the first block stops Open, while later damage, a fatal record or a missing end record shows up
 * once the records are read. The read helper joins both steps where just the outcome matters.
 */
#include "libs/kelv/client/azure/query_answer.hpp"

#include <gtest/gtest.h>

#include "libs/kelv/client/azure/query_testing.hpp"

namespace kelv::client::azure {
namespace {

using namespace testing;

base::Result<std::string> read(std::string body) {
  auto a = QueryAnswer::Open(std::move(body));
  if (!a) return std::unexpected(a.error());
  return a->ReadResultData();
}

// The row 1,2 is split between the first two blocks, so the text matches only if the pieces are
// joined with nothing in between.
TEST(QueryAnswer, CollectsResultDataAcrossBlocksAndCodecs) {
  const std::vector<std::vector<AnswerRecord>> blocks{
      {ProgressRec(), DataRec("a,b\n1,"), ErrorRec(false, "Warning", "passed over")},
      {DataRec("2\n"), DataRec("x,\"y\r\nz\"\r\n")},
      {ProgressRec(), EndRec()}};
  for (const char* codec : {"null", "deflate"}) {
    auto data = read(BuildAnswer(blocks, codec));
    ASSERT_TRUE(data) << codec << ": " << data.error().text();
    EXPECT_EQ(*data, "a,b\n1,2\nx,\"y\r\nz\"\r\n") << codec;
  }
  // An end record without any data is a success with an empty string, not a fault.
  auto empty = read(BuildAnswer({{ProgressRec(), EndRec()}}));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, "");
}

TEST(QueryAnswer, FaultsOfTheAnswer) {
  const std::string big(4000, 'r');
  // With the default null codec the second block holds over 4000 bytes, so dropping the last 2000
  // cuts inside it and leaves the header and first block whole. The first 20 bytes alone end
  // within the header.
  const std::string whole = BuildAnswer({{DataRec("a\n")}, {DataRec(big), EndRec()}});
  struct Case {
    const char* name;
    std::string body;
    bool opens;
    std::string text;  // empty: any text
  } cases[] = {
      {"fatal error record",
       BuildAnswer({{DataRec("a\n"), ErrorRec(true, "ParseError", "bad row 3"), EndRec()}}), true,
       "query failed: ParseError: bad row 3"},
      {"cut inside a block", whole.substr(0, whole.size() - 2000), true, ""},
      {"stops at a block boundary before the end record",
       BuildAnswer({{DataRec("a\n")}, {DataRec("b\n")}}), true,
       "query answer is cut short: it ends before its end record"},
      {"not avro", "<Error><Code>x</Code></Error>", false, ""},
      {"empty", "", false, "query answer is not an avro container: the answer is empty"},
      {"header only", whole.substr(0, 20), false, ""},
  };
  for (const auto& c : cases) {
    auto a = QueryAnswer::Open(c.body);
    ASSERT_EQ(a.has_value(), c.opens) << c.name << (a ? "" : ": " + a.error().text());
    if (!a) {
      if (!c.text.empty()) {
        EXPECT_EQ(a.error().text(), c.text) << c.name;
      }
      EXPECT_TRUE(a.error().text().starts_with("query answer is not an avro container"))
          << a.error().text();
      continue;
    }
    auto r = a->ReadResultData();
    ASSERT_FALSE(r) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelv::client::azure
