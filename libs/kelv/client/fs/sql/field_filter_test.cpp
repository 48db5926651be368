/*
 * Runs FieldFilter against WHERE clauses that pass through the real parser, so Compile sees the
 * trees that queries produce. Each test follows one order of calls: parse, Compile, Bind, then
 * Test or RequiredText, because columns have no positions before Bind. The first test uses the
 * statement's own evaluation as its oracle over a grid of clauses and rows. The other two pin
 * exact answers: the text a matching row must contain, the verdict on chosen rows, and the clause
 * shapes Compile refuses with null.
 */
#include "libs/kelv/client/fs/sql/field_filter.hpp"

#include <gtest/gtest.h>

#include "libs/kelv/client/fs/sql/record_testing.hpp"
#include "libs/kelv/client/fs/sql/statement.hpp"

namespace kelv::client::fs::sql {
namespace {

using testing::TestRecord;

// The test on field texts must agree with the full evaluation on every row it decides, and leave
// every row whose evaluation fails undecided.
TEST(FieldFilter, AgreesWithTheFullEvaluation) {
  // Clauses also read _4 and _9, which are not listed here, so they exercise an unknown column.
  // Rows with fewer than four fields exercise a known column past the row's end.
  const std::vector<std::string> names = {"_1", "_2", "_3", "city"};
  // Clauses the test takes; `decides` lists rows (by index) it must decide.
  const std::vector<std::string> clauses = {
      "_1 = 'x'",
      "'x' = _1",
      "_1 <> 'x'",
      "_1 < 'b'",
      "'b' < _1",
      "_1 >= 'a'",
      "_1 = 5",
      "_1 > 5",
      "5 > _1",
      "_1 >= -2",
      "_1 = 1.5",
      "_1 != 1.5",
      "_1 < 2.5",
      "2.5 <= _1",
      "_1 = 9223372036854775807",
      "_1 = 1 + 2 * 2",
      "_1 = -3",
      "_1 = true",
      "_1 != false",
      "_1 < true",
      "_2 = 'x' AND _1 = 1",
      "_2 = 'x' AND _1 != 'y'",
      "NOT _3 = 'q' AND _2 = 'x' AND (_1 = 'a' OR _4 != 'b')",
      "_2 = 'x' OR _1 = 1",
      "_1 = 'x' AND _2 = 'y' OR _3 = 'z'",
      "NOT _1 = 'a'",
      "NOT (_1 = 'a')",
      "(_1 = 'a') AND (_2 > 3)",
      "(_1 = 'a' OR (_2 = 'b'))",
      "_4 = 'a'",
      "_3 != 'a'",
      "_3 < 'a'",
      "city = 'Oslo'",
      "s.city = 'Oslo'",
      "_9 = 'a'",
      "_1 LIKE 'a%'",
      "_1 NOT LIKE '%b'",
      "_1 LIKE 'a!%' ESCAPE '!'",
      "_1 LIKE '_'",
      "_3 LIKE 'a%'",
      "CAST(_1 AS INT) = 5",
      "CAST(_1 AS FLOAT) > 9000",
      "9000 < CAST(_1 AS FLOAT)",
      "CAST(_1 AS INTEGER) != 1.5",
      "CAST(_1 AS int) >= -7",
      "CAST(_3 AS INT) = 1",
      "_2 LIKE 'name9%' AND CAST(_1 AS FLOAT) > 9000",
  };
  // Fields sit near the edges of the constants above: 1.5000001 beside 1.5, both ends of the
  // 64-bit integers, 1e300 too large for INT, a leading space, nan and inf, empty text, and a byte
  // that is not UTF-8.
  const std::vector<std::vector<std::string>> rows = {
      {"x", "x", "x", "x"},
      {"a", "b"},
      {"5", " 5 ", "5.0", "Oslo"},
      {"1.5000001", "x"},
      {"-2", "y", "z", "a"},
      {"true", "1"},
      {"F", "0"},
      {"", ""},
      {"a%", "b"},
      {" 42", "4"},
      {"nan", "inf"},
      {"9223372036854775807", "-9223372036854775808"},
      {"3", "x", "z"},
      {"\xff", "é"},
      {"1e300", "name9"},
      {"9000.5", "name93"},
      {"-7.9"},
  };
  // Counters that keep the test from passing emptily. 47 clauses over 17 rows give 799 pairs, so
  // decided must exceed 399.
  std::size_t decided = 0, passedOver = 0;
  for (const std::string& c : clauses) {
    auto st = ParseSelectStatement("SELECT * FROM s3object s WHERE " + c);
    ASSERT_TRUE(st) << c << ": " << st.error().text();
    auto f = FieldFilter::Compile(*(*st)->selectAST->Where);
    ASSERT_NE(f, nullptr) << c;
    f->Bind([&](std::string_view n) -> std::optional<std::size_t> {
      // Counting down with i-- > 0 stops at zero without wrapping the unsigned index. A repeated
      // name would bind to its last position.
      for (std::size_t i = names.size(); i-- > 0;) {
        if (names[i] == n) return i;
      }
      return std::nullopt;
    });
    for (const auto& row : rows) {
      SCOPED_TRACE(c + " over " + ::testing::PrintToString(row));
      TestRecord rec(row, names);
      auto full = (*st)->isPassingWhereClause(rec);
      std::vector<std::string_view> fields(row.begin(), row.end());
      const Verdict v = f->Test(fields);
      // A row without the required text in any field may be passed over: it must be false.
      const std::string need = f->RequiredText();
      // For "_2 = 'x' AND _1 != 'y'" the text is x, so the row a, b may be passed over and both
      // evaluations must call it false.
      if (!need.empty() && std::none_of(row.begin(), row.end(), [&](const std::string& t) {
            return t.find(need) != std::string::npos;
          })) {
        ++passedOver;
        EXPECT_TRUE(full && !*full);
        EXPECT_EQ(v, Verdict::False);
      }
      if (!full) {
        EXPECT_EQ(v, Verdict::Undecided) << full.error().text();
      } else if (v != Verdict::Undecided) {
        // An undecided row that evaluates without error is allowed and only goes uncounted; a
        // decided one must match exactly.
        ++decided;
        EXPECT_EQ(v == Verdict::True, *full);
      }
    }
  }
  // Most rows of these clauses read as the constants' types.
  EXPECT_GT(decided, clauses.size() * rows.size() / 2);
  // If RequiredText returned nothing for these clauses, the branch above would not run and its
  // checks would prove nothing.
  EXPECT_GT(passedOver, 50u);
}

// An AND can take the text from one side only if the other sides cannot fail or stay undecided on
// a row without it. An OR cannot, since the other branch may accept such a row.
TEST(FieldFilter, RequiredTextOnlyWhereEveryOtherRowIsFalse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"_3 = 'x'", "x"},
      {"'name9' = _2", "name9"},
      {"_3 = 'x' AND _1 != 'y'", "x"},
      {"_1 != 'y' AND (_3 = 'x') AND NOT _2 = 'z'", "x"},
      {"_3 = 'x' AND _1 > 5", ""},    // "_1 > 5" may fail where _3 is not x
      {"_3 = 'x' AND _1 < 'y'", ""},  // undecided past the row's end
      {"_3 = 'x' OR _1 = 'y'", ""},
      {"_3 != 'x'", ""},
      {"NOT _3 = 'x'", ""},
      {"_3 = ''", ""},
      {"_3 = 5", ""},
      {"CAST(_3 AS INT) = 5", ""},
      {"_3 LIKE 'x'", ""},
      {"_9 = 'x'", ""},  // an unknown column fails
  };
  for (const auto& [clause, want] : cases) {
    SCOPED_TRACE(clause);
    auto st = ParseSelectStatement("SELECT * FROM s3object WHERE " + clause);
    ASSERT_TRUE(st);
    auto f = FieldFilter::Compile(*(*st)->selectAST->Where);
    ASSERT_NE(f, nullptr);
    f->Bind([](std::string_view n) -> std::optional<std::size_t> {
      // The digit after the underscore gives the position: _1 is 0, _4 is 3, and _9 is unknown.
      if (n[1] > '4') return std::nullopt;
      return std::size_t(n[1] - '1');
    });
    EXPECT_EQ(f->RequiredText(), want);
  }
}

TEST(FieldFilter, DecidesTheCommonRowsAndRefusesOtherShapes) {
  struct Case {
    std::string clause;
    std::vector<std::string> row;
    Verdict want;
  };
  const std::vector<Case> cases = {
      {"_3 = 'x'", {"1", "name", "x", "2.25"}, Verdict::True},
      {"_3 = 'x'", {"1", "name", "v3", "2.25"}, Verdict::False},
      {"_1 >= 0", {"17", "a"}, Verdict::True},
      {"_1 >= 0", {" 1.5e3 "}, Verdict::True},
      {"_1 >= 0", {"abc"}, Verdict::Undecided},  // "Could not convert" is the full evaluation's
      {"_2 = 'x'", {"a"}, Verdict::False},       // a field past the row's end is NULL
      {"_2 < 'x'", {"a"}, Verdict::Undecided},
      {"_2 LIKE 'name9%' AND _1 > 3", {"4", "name93"}, Verdict::True},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clause);
    auto st = ParseSelectStatement("SELECT * FROM s3object WHERE " + c.clause);
    ASSERT_TRUE(st);
    auto f = FieldFilter::Compile(*(*st)->selectAST->Where);
    ASSERT_NE(f, nullptr);
    // Binds names beyond the row as well: _2 gets position 1 even when the row has one field,
    // which reaches the NULL cases.
    f->Bind(
        [](std::string_view n) -> std::optional<std::size_t> { return std::size_t(n[1] - '1'); });
    std::vector<std::string_view> fields(c.row.begin(), c.row.end());
    EXPECT_EQ(f->Test(fields), c.want);
  }
  // One unsupported branch refuses the whole clause, as in "_1 = 'a' AND _2". The others include a
  // constant that fails to evaluate, a pattern ending in its escape character and an escape of two
  // characters.
  for (const char* other :
       {"_1 = _2", "_1 IN ('a')", "_1 BETWEEN 1 AND 2", "_1 + 1 = 2", "CAST(_1 AS STRING) = '1'",
        "CAST(_1 AS INT) = 'a'", "_1 = NULL", "_1", "_1 = 1 / 0", "_1 LIKE 'a\\' ESCAPE '\\'",
        "_1 LIKE 'a' ESCAPE 'xy'", "_1 LIKE 5", "UPPER(_1) = 'A'", "_1 = 'a' AND _2"}) {
    auto st = ParseSelectStatement(std::string("SELECT * FROM s3object WHERE ") + other);
    // The text must parse, so that a null below is a refusal by Compile and not a syntax error.
    ASSERT_TRUE(st) << other;
    EXPECT_EQ(FieldFilter::Compile(*(*st)->selectAST->Where), nullptr) << other;
  }
}

}  // namespace
}  // namespace kelv::client::fs::sql
