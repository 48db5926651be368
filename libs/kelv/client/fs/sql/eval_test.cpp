/*
 * Checks what SQL SELECT statements over one record yield: their values, their column names and
 * the exact text of their errors. Most checks are table rows that runTable wraps into a full
 * statement and hands to RunOne, whose answer is one string, either the output fields joined by
 * "|" or the error message. LIKE matching is also called directly, apart from the parser. The last
 * two tests drive a parsed statement by hand, because LIMIT and aggregates keep state from one
 * record to the next: rows are filtered, then accumulated, and the result is read once at the end.
 */
#include <gtest/gtest.h>

#include "libs/kelv/client/fs/sql/record_testing.hpp"
#include "libs/kelv/client/fs/sql/statement.hpp"

namespace kelv::client::fs::sql {
namespace {

using testing::RunOne;

// One statement and its outcome. Fields of the row are addressed by position, so {"a", "x"} gives
// _1 = a and _2 = x.
struct Case {
  const char* q;  // SELECT list, or a WHERE clause when it starts with "WHERE"
  std::vector<std::string> row;
  // A value and an error share this column, so an error is told apart only by its wording. NULL
  // among several outputs shows as nothing between the bars.
  const char* want;
};

// Uses EXPECT, not ASSERT, so one wrong case does not hide those after it.
void runTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string q(c.q);
    // The wrapping fixes the positions quoted in parse errors. "SELECT " is 7 characters, so a
    // select list starts at 1:8; "SELECT * FROM s3object s " is 25, so WHERE starts at column 26
    // and the number in "WHERE _1 = 1.0e400" at 26 + 11 = 37. Changing either text, even the alias
    // s, shifts those expectations.
    const std::string full = q.starts_with("WHERE") ? "SELECT * FROM s3object s " + q
                                                    : "SELECT " + q + " FROM s3object s";
    // Each case fails at the same source line; the trace tells which statement it was.
    SCOPED_TRACE(full);
    EXPECT_EQ(RunOne(full, c.row), c.want);
  }
}

// OR and AND do not short-circuit: with _1 = 'a' already true, a failing second operand still
// fails the statement. Two fields that both read as numbers compare as numbers, so 10 < 9 is false
// although the text "10" sorts before "9".
TEST(SqlEval, ConditionsAndArithmetic) {
  // Integer operands stay integers (7 / 2 is 3, -7 % 2 is -1) and one fraction makes the result a
  // float (7.0 / 2 is 3.5). Negating the lowest 64-bit integer gives the same number back.
  // Equality of floats has a tolerance: 1 is found in (1.0000001, 3), and 0.1 + 0.2 equals 0.3.
  runTable({
      {"WHERE _1 = 'a' OR _2 = 1", {"a", "x"}, "Could not convert \"x\" to a number"},
      {"WHERE _1 = 'a' OR _2 + 1 = 1",
       {"a", "x"},
       "InvalidDataType: The SQL expression contains an invalid data type."},
      {"2 + 3 * 4, 10 - 2 - 3, 1 - -1, -(1), 9223372036854775807",
       {},
       "14|5|2|-1|9.223372036854776e+18"},
      {"7 / 2, -7 % 2, 7.0 / 2, -_1", {"-9223372036854775808"}, "3|-1|3.5|-9223372036854775808"},
      {"1 / 0", {}, "cannot divide by 0"},
      {"-_1", {"x"}, "cannot perform arithmetic on mismatched types"},
      {"WHERE _1 BETWEEN 1 AND 10", {"5"}, "5"},
      {"WHERE _1 BETWEEN 1 AND 10", {"10"}, "10"},
      {"WHERE _1 NOT BETWEEN 1 AND 10", {"10"}, ""},
      {"WHERE _1 BETWEEN 1 AND 'x'", {"5"}, "invalid comparison operator for boolean arguments"},
      {"WHERE _1 IN (1, 2, 'x')", {"2"}, "2"},
      {"WHERE _1 IN ('a', 'b')", {"b"}, "b"},
      {"WHERE _1 IN (1.0000001, 3)", {"1"}, "1"},
      {"WHERE _1 IN (5)", {"abc"}, ""},
      {"WHERE _1 IN [5, 'abc']", {"abc"}, "abc"},
      {"WHERE _1 IN ('x') AND _2 = 'y'", {"x", "y"}, "x|y"},
      {"WHERE _1 IN ('x') AND _2 = 'y'", {"x", "z"}, ""},
      {"(1, 2) = (1, 2), (1, 2) != (1, 2, 3)", {}, "true|true"},
      {"(_2, 1)", {"9", "abc"}, ""},
      {"(_1, _2, 'a')", {"9", "[1, \"b\"]"}, "[9,[1, \"b\"],\"a\"]"},
      {"WHERE _1", {"true"}, "WHERE expression did not return bool"},
      {"WHERE _1 = 1 AND _2", {"1", "x"}, "expected bool"},
      {"WHERE NOT _1", {"true"}, "expected bool"},
      {"WHERE NOT (_1 = 'a')", {"b"}, "b"},
      {"_9", {"a", "b", "c"}, "column _9 not found"},
      {"s._2, s['a']", {"a", "b"}, "column s['a'] not found"},
      {"_1 = NULL", {"a"}, "cannot compare values of different types"},
      {"NULL = NULL, NULL != 1", {}, "true|true"},
      {"0.1 + 0.2 = 0.3", {}, "true"},
      {"_1 = _2", {" 42", "42.0"}, "true"},
      {"_1 < _2, _1 = _2", {"10", "9"}, "false|false"},
      {"_1 < _2", {"b", "a"}, "false"},
      // A literal is a double: past its range it is refused where it stands; an integer past 64
      // bits is read as a double, and one too small for a double reads as zero.
      {"1.0e400", {}, "ParseSelectFailure: 1:8: number 1.0e400 is out of range"},
      {"1.7976931348623159e308",
       {},
       "ParseSelectFailure: 1:8: number 1.7976931348623159e308 is out of range"},
      {"1.7976931348623157e308, 99999999999999999999, 1.0e-400, -1.0e-400",
       {},
       "1.7976931348623157e+308|1e+20|0|-0"},
      {"CAST(1.0e400 AS INT)", {}, "ParseSelectFailure: 1:13: number 1.0e400 is out of range"},
      {"WHERE 1 < 2 AND 1.0e400 > 1",
       {"a"},
       "ParseSelectFailure: 1:42: number 1.0e400 is out of range"},
      {"WHERE _1 = 1.0e400", {"0"}, "ParseSelectFailure: 1:37: number 1.0e400 is out of range"},
  });
  // An integer of 400 digits.
  const std::string digits(400, '9');
  // The minus takes column 8 and the number starts at 9, which is also why the message quotes the
  // digits without the sign. Length alone is not refused: twenty nines, in the table above, still
  // fit a double and give 1e+20.
  EXPECT_EQ(testing::RunOne("SELECT -" + digits + " FROM s3object", {}),
            "ParseSelectFailure: 1:9: number " + digits + " is out of range");
}

// The first table tests the matcher itself; the statements after it test the checks made around
// it, on operand types and on the escape text.
TEST(SqlEval, Like) {
  struct L {
    const char *text, *pattern, *escape, *want;
  };
  // Characters are counted, not bytes: é is two bytes in UTF-8 and matches one "_". In
  // mississippi, "%issip%" first meets "issi" followed by s, so the matcher has to give up that
  // start and find "issip" three characters later. Backslashes are doubled for C++, so the pattern
  // written "a\\\\\\%" holds an escaped backslash and an escaped percent sign. The literal with
  // \xff is split because a following b would be read as another hex digit.
  const L cases[] = {
      {"abxbc", "a%b%c", "", "true"},
      {"xaab", "%a_", "", "true"},  // SQL rules: any run, then a, then one character
      {"é", "_", "", "true"},
      {"abc", "abc%", "", "true"},
      {"abc", "%", "", "true"},
      {"", "%", "", "true"},
      {"", "_", "", "false"},
      {"abc", "a_c", "", "true"},
      {"abc", "%b", "", "false"},
      {"aXbXc", "%X%X%", "", "true"},
      {"mississippi", "%issip%", "", "true"},
      {"mississippi", "m%ss%pi", "", "true"},
      {"a%b", "a\\%b", "\\", "true"},
      {"axb", "a\\%b", "\\", "false"},
      {"a_b", "a\\_b", "\\", "true"},
      {"a\\b", "a\\\\b", "\\", "true"},
      {"a\\%", "a\\\\\\%", "\\", "true"},
      {"a", "a\\", "\\", "error: Malformed escape sequence in LIKE clause"},
      {"a", "a\\x", "\\", "error: Malformed escape sequence in LIKE clause"},
      {"a\xff"
       "b",
       "a_b", "", "true"},  // an invalid byte is one character
      {"AbC", "abc", "", "false"},
  };
  for (const L& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " LIKE " + c.pattern);
    auto r = evalSQLLike(c.text, c.pattern, c.escape);
    // Folds result and failure into one string, so a malformed pattern is an ordinary row of the
    // table.
    EXPECT_EQ(r ? (*r ? "true" : "false") : "error: " + r.error().text(), c.want);
  }
  // A numeric literal is refused on either side of LIKE, while a record field holding 5 counts as
  // text. An ESCAPE of two characters is refused as well.
  runTable({
      {"WHERE _1 LIKE 'a!%b' ESCAPE '!'", {"a%b"}, "a%b"},
      {"WHERE _1 LIKE 'a%' ESCAPE 'ab'",
       {"a"},
       "LikeInvalidInputs: Invalid argument given to the LIKE clause in the SQL expression."},
      {"5 LIKE '5'",
       {},
       "LikeInvalidInputs: Invalid argument given to the LIKE clause in the SQL expression."},
      {"_1 LIKE 5",
       {"5"},
       "LikeInvalidInputs: Invalid argument given to the LIKE clause in the SQL expression."},
      {"_1 NOT LIKE 'a%'", {"ab"}, "false"},
      {"_1 LIKE 'a%' ESCAPE ''", {"ab"}, "true"},
  });
  // A long text against a pattern that fails late stays linear (no backtracking blow-up).
  const std::string text(200000, 'a');
  // There is no b to find, so a matcher that retried each "%" would go through a huge number of
  // splits of the 200000 characters. No time is measured: a regression shows as a test that hangs.
  auto r = evalSQLLike(text, "%a%a%a%a%a%b", "");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// SUBSTRING counts from 1, and a start below that is moved up to it: both 0 and -3 with length 2
// give "he". COALESCE evaluates its later arguments even when the first is set, so COALESCE(_1,
// 1/0) fails. Aggregates evaluated this way have accumulated nothing: COUNT is 0 although a row is
// present.
TEST(SqlEval, Functions) {
  // DATE_ADD lets a missing day run over: 31 January plus one month is 31 February, hence 3 March,
  // and 29 February 2020 plus a year is 1 March 2021, printed as 2021-03T. A fractional quantity
  // is truncated, so 1.9 days add one. DATE_DIFF counts completed years (1 March 2020 to 28
  // February 2021 is 0) but for MONTH ignores the day: 31 January to 1 February is 1.
  runTable({
      {"COUNT(*), SUM(_1), AVG(_1), MIN(_1), MAX(_1)", {"4"}, "0||||"},
      {"SUBSTRING('hello' FROM 2 FOR 3), SUBSTRING('hello', 0, 2), SUBSTRING('hello' FROM 9), "
       "SUBSTRING('héllo', 2, 1)",
       {},
       "ell|he||é"},
      {"SUBSTRING('hello', -3, 2), SUBSTRING(_1, _2)", {"hello", "4"}, "he|lo"},
      {"SUBSTRING('hello' FROM 2 FOR -1)",
       {},
       "IncorrectSqlFunctionArgumentType: Incorrect type of arguments in function call."},
      {"SUBSTRING('hello' FROM 1.5)",
       {},
       "IncorrectSqlFunctionArgumentType: Incorrect type of arguments in function call."},
      {"SUBSTRING(1, 1)",
       {},
       "IncorrectSqlFunctionArgumentType: Incorrect type of arguments in function call."},
      {"TRIM('  a  '), TRIM(LEADING 'xy' FROM 'yxaxy'), trim(trailing from 'a  '), TRIM(BOTH 'é' "
       "FROM 'éaé')",
       {},
       "a|axy|a|a"},
      {"TRIM(1)", {}, "TRIM() received a non-string argument"},
      {"CAST(' 12 ' AS INT), CAST('12.9' AS INT), CAST('-12.9' AS INT), CAST(1.5 AS STRING), "
       "CAST(1000000.0 AS STRING)",
       {},
       "12|12|-12|1.5|1e+06"},
      {"CAST('x' AS INT)", {}, "Error casting: could not parse as int"},
      {"CAST('1e300' AS INT)", {}, "Error casting: value is out of the range of INT"},
      {"CAST('inf' AS INT)", {}, "Error casting: value is out of the range of INT"},
      {"CAST(NULL AS INT)", {}, "Cannot cast from NULL to INT"},
      {"CAST(NULL AS STRING), CAST('TRUE' AS BOOL), CAST(_1 AS FLOAT), CAST(2 AS FLOAT)",
       {" 2.5"},
       "NULL|true|2.5|2"},
      {"CAST(' true' AS BOOL)", {}, "Error casting: cannot cast to Bool"},
      {"CAST(1 AS BOOL)", {}, "Error casting: cannot cast INT to Bool"},
      {"CAST(1 AS DECIMAL)", {}, "This cast not yet implemented"},
      {"CAST(true AS TIMESTAMP)", {}, "Error casting: cannot cast BOOL to Timestamp type"},
      {"CAST('2021-03-04T05:06Z' AS TIMESTAMP), CAST(CAST('2021T' AS TIMESTAMP) AS TIMESTAMP)",
       {},
       "2021-03-04T05:06Z|2021T"},
      {"CAST(CAST('2021T' AS TIMESTAMP) AS STRING)",
       {},
       "Error casting: cannot cast TIMESTAMP to string type"},
      {"CAST(1/0 AS INT)", {}, "cannot divide by 0"},
      {"EXTRACT(MONTH FROM '2021-03-04T05:06:07+02:00'), EXTRACT(HOUR FROM "
       "'2021-03-04T05:06:07+02:00'), EXTRACT(TIMEZONE_HOUR FROM '2021-03-04T05:06:07+02:00')",
       {},
       "3|5|2"},
      {"EXTRACT(TIMEZONE_HOUR FROM _1), EXTRACT(TIMEZONE_MINUTE FROM _1), EXTRACT(SECOND FROM _1), "
       "EXTRACT(YEAR FROM _1)",
       {"2021-03-04T05:06:07-05:30"},
       "-5|-30|7|2021"},
      {"EXTRACT(YEAR FROM 'abc')",
       {},
       "cannot parse \"abc\" as a timestamp of the form YYYY-MM-DDThh:mm:ss.sssZ"},
      {"EXTRACT(YEAR FROM 5)", {}, "Expected a timestamp argument"},
      {"DATE_ADD(MONTH, 1, '2021-01-31T'), DATE_ADD(DAY, 1.9, '2021-01-01T'), DATE_ADD(YEAR, 1, "
       "'2020-02-29T')",
       {},
       "2021-03-03T|2021-01-02T|2021-03T"},
      {"DATE_ADD(MONTH, -2, '2021-01-15T10:00+02:00'), DATE_ADD(HOUR, 25, '2021-01-01T'), "
       "DATE_ADD(SECOND, _1, '2021T')",
       {"-1"},
       "2020-11-15T10:00+02:00|2021-01-02T01:00Z|2020-12-31T23:59:59Z"},
      {"DATE_ADD(HOUR, 'x', '2021T')", {}, "QUANTITY must be a numeric argument to DATE_ADD()"},
      {"DATE_ADD(DAY, 1, 5)", {}, "DATE_ADD() expects a timestamp argument"},
      {"DATE_ADD(YEAR, 9223372036854775807, '2021T')", {}, "DATE_ADD() quantity is out of range"},
      {"DATE_ADD(YEAR, 9000000000000000000, '2021T')", {}, "DATE_ADD() result is out of range"},
      {"DATE_ADD(SECOND, 9000000000000000000, '2021T')", {}, "DATE_ADD() result is out of range"},
      // Every result reads back: its year, in its own offset, has four digits.
      {"DATE_ADD(YEAR, 10000, '2021T')", {}, "DATE_ADD() result is out of range: year 12021"},
      {"DATE_ADD(YEAR, 8000, '2021-03-04T05:06:07Z')",
       {},
       "DATE_ADD() result is out of range: year 10021"},
      {"DATE_ADD(YEAR, -2022, '2021T')", {}, "DATE_ADD() result is out of range: year -1"},
      {"DATE_ADD(YEAR, -2021, '2021T'), DATE_ADD(YEAR, 7978, '2021-12-31T23:59:59.5Z'), "
       "DATE_ADD(SECOND, -1, '0001T'), DATE_ADD(HOUR, 1, '9999-12-31T22:30-01:00')",
       {},
       "0000T|9999-12-31T23:59:59.5Z|0000-12-31T23:59:59Z|9999-12-31T23:30-01:00"},
      {"DATE_ADD(SECOND, 1, '9999-12-31T23:59:59Z')",
       {},
       "DATE_ADD() result is out of range: year 10000"},
      {"DATE_ADD(SECOND, -1, '0000T')", {}, "DATE_ADD() result is out of range: year -1"},
      {"DATE_ADD(DAY, 1, '9999-12-31T')", {}, "DATE_ADD() result is out of range: year 10000"},
      {"DATE_ADD(MONTH, -1, _1)", {"0000-01-15T"}, "DATE_ADD() result is out of range: year -1"},
      // In its own offset: the same instant written in UTC would be a year earlier.
      {"DATE_ADD(MINUTE, 30, '9999-12-31T23:30+01:00')",
       {},
       "DATE_ADD() result is out of range: year 10000"},
      {"DATE_DIFF(YEAR, '2020-03-01T', '2021-02-28T'), DATE_DIFF(YEAR, '2020-03-01T', "
       "'2021-03-01T'), DATE_DIFF(MONTH, '2021-01-31T', '2021-02-01T'), DATE_DIFF(DAY, "
       "'2021-01-02T', '2021-01-01T')",
       {},
       "0|1|1|-1"},
      {"DATE_DIFF(HOUR, '2021-01-01T00:00+01:00', '2021-01-01T00:00Z'), DATE_DIFF(SECOND, '0001T', "
       "'9999-12-31T23:59:59Z')",
       {},
       "1|315537897599"},
      {"DATE_DIFF(DAY, '2021T', 1)", {}, "DATE_DIFF() expects two timestamp arguments"},
      {"NULLIF(1, 1), NULLIF(1, 2), NULLIF(_1, 'a'), NULLIF(NULL, 1), COALESCE(NULL, NULL, 3), "
       "COALESCE(NULL)",
       {"a"},
       "|1|||3|"},
      {"NULLIF(_1, 2)", {"x"}, "Could not convert \"x\" to a number"},
      {"COALESCE(_1, 1/0)", {"a"}, "cannot divide by 0"},
      {"CHAR_LENGTH('héllo'), CHARACTER_LENGTH(_1), LOWER('ÀB'), UPPER(_1)", {"éaÿ"}, "5|3|àb|ÉAŸ"},
      // The simple case mappings of the Unicode data: one character for one, no context.
      {"UPPER('straße'), UPPER(_1), LOWER('STRAẞE'), UPPER('ẞ'), LOWER('ß')",
       {"ß"},
       "STRAßE|ß|straße|ẞ|ß"},
      {"UPPER('ſ'), LOWER('ſ'), UPPER('ǅ'), LOWER('ǅ'), UPPER('ı'), LOWER('ı'), UPPER('İ'), "
       "LOWER('İ')",
       {},
       "S|ſ|Ǆ|ǆ|I|ı|İ|i"},
      {"LOWER('ΣΑΣ'), UPPER('σας'), LOWER(_1)", {"ΌΣΟΣ"}, "σασ|ΣΑΣ|όσοσ"},
      {"LOWER(1)",
       {},
       "IncorrectSqlFunctionArgumentType: Incorrect type of arguments in function call."},
      {"CHAR_LENGTH(1)",
       {},
       "IncorrectSqlFunctionArgumentType: Incorrect type of arguments in function call."},
      {"EXTRACT(YEAR FROM UTCNOW()) > 2000", {}, "true"},
  });
}

TEST(SqlEval, ProjectionNamesAndLimit) {
  // Covers each way a column gets its name: a plain column keeps its own without the alias s, AS
  // overrides it, and a computed or indexed one is named by its place in the list, here _3 and _5.
  auto st =
      ParseSelectStatement("SELECT _2, _1 AS first, _1 + 1, s._1, s.x[1] FROM s3object s LIMIT 2");
  ASSERT_TRUE(st);
  // The third field is named "x[1]" outright, and that is the name s.x[1] is looked up by.
  testing::TestRecord in({"5", "7", "z"}, {"_1", "_2", "x[1]"}), out;
  for (int i = 0; i < 2; ++i) {
    // The caller has to ask before each row; Eval is what uses up the LIMIT.
    EXPECT_FALSE((*st)->LimitReached());
    auto r = (*st)->Eval(in, out);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Two rows went into the same record, yet it holds five columns, not ten.
  EXPECT_EQ(out.names_, (std::vector<std::string>{"_2", "first", "_3", "_1", "_5"}));
  EXPECT_EQ(out.fields_, (std::vector<std::string>{"7", "5", "6", "5", "z"}));
  EXPECT_TRUE((*st)->LimitReached());
}

// Follows the order a caller must keep: test WHERE, accumulate the rows that pass, then ask once
// for the result.
TEST(SqlEval, AggregatesOverRows) {
  auto st = ParseSelectStatement(
      "SELECT COUNT(*), COUNT(_2), SUM(_1), AVG(_1), MIN(_1), MAX(_1), MIN(_3), COUNT(*) + 1 FROM "
      "s3object WHERE _1 > 0");
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->IsAggregated());
  // The third row fails _1 > 0 and the fourth has no third field. That leaves 3, 10 and 2.5: sum
  // 15.5, average 15.5 / 3. MIN and MAX compare them as numbers; as text, 3 would be the largest.
  const std::vector<std::vector<std::string>> rows = {
      {"3", "", "b"}, {"10", "x", "a"}, {"-1", "y", "c"}, {"2.5", "z"}};
  for (const auto& r : rows) {
    testing::TestRecord in(r, {"_1", "_2", "_3"});
    auto pass = (*st)->isPassingWhereClause(in);
    ASSERT_TRUE(pass);
    // AggregateRow is called only for passing rows; adding -1 as well would make the count 4 and
    // the sum 14.5.
    if (*pass) {
      ASSERT_TRUE((*st)->AggregateRow(in));
    }
  }
  testing::TestRecord empty, out;
  // The input record can be empty because the values come from what the statement has accumulated,
  // and COUNT(*) + 1 is computed from that final count.
  ASSERT_TRUE((*st)->AggregateResult(empty, out));
  // The empty second field counts: it is a text, not NULL; the missing third field is NULL.
  EXPECT_EQ(out.fields_, (std::vector<std::string>{"3", "3", "15.5", "5.166666666666667", "2.5",
                                                   "10", "a", "4"}));

  // Over no rows: COUNT 0, the others NULL.
  auto none = ParseSelectStatement("SELECT COUNT(*), SUM(_1), AVG(_1), MIN(_1) FROM s3object");
  ASSERT_TRUE(none);
  ASSERT_TRUE((*none)->AggregateResult(empty, out));
  EXPECT_EQ(out.fields_, (std::vector<std::string>{"0", "", "", ""}));

  auto bad = ParseSelectStatement("SELECT SUM(_1) FROM s3object");
  ASSERT_TRUE(bad);
  testing::TestRecord x({"x"});
  // Text that is no number fails at the row that brings it, not later in AggregateResult.
  EXPECT_EQ((*bad)->AggregateRow(x).error().text(),
            "The SQL expression contains an invalid data type.");
}

}  // namespace
}  // namespace kelv::client::fs::sql
