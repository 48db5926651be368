/*
 * Pins down the SQL front end: which statements parse, which are refused, and what the refusals
 * say. Most cases go through ParseSelectStatement, which covers grammar and analysis together,
 * while the tree checks call ParseSelect directly to look at the nodes. The remaining tests cover
 * the nesting limit and conditions checked on their own. Expected texts include line and column,
 * so a change to tokenizing, wording or the order of checks shows up here.
 */
#include <gtest/gtest.h>

#include "libs/kelv/client/fs/sql/ast.hpp"
#include "libs/kelv/client/fs/sql/statement.hpp"

namespace kelv::client::fs::sql {
namespace {

// Flattens the outcome into one string, so accepted and refused statements share a table. The code
// name comes first, which lets a case pin the kind of failure without pinning its message.
std::string check(std::string_view q) {
  auto st = ParseSelectStatement(q);
  if (st) return "ok";
  return std::string(ErrorCode(st.error())) + ": " + st.error().text();
}

TEST(SqlParse, AcceptedAndRefusedStatements) {
  struct Case {
    const char* q;
    const char* want;  // "ok", or a prefix of "Code: message"
  };
  // Positions are line:column, both counted from 1. In the ORDER BY case the unexpected word
  // starts at the 25th character, hence 1:25. A newline inside a quoted text also advances the
  // line, so the stray ! after two newlines is reported at 3:5. The two cases on table t at the
  // end hold several errors each and fix the order of checks: LIMIT is reported before WHERE, and
  // WHERE before the table name.
  const Case cases[] = {
      {"select * FROM S3Object", "ok"},
      {"SELECT count(*) FROM s3object", "ok"},
      {"SELECT _1 FROM s3object ORDER BY _1",
       "ParseSelectFailure: 1:25: unexpected token \"ORDER\""},
      {"SELECT * FROM s3object WHERE _1 IS NULL",
       "ParseSelectFailure: 1:33: unexpected token \"IS\""},
      {"SELECT * FROM s3object LIMIT -1", "ParseSelectFailure: 1:30: unexpected token \"-\""},
      {"SELECT * FROM s3object WHERE _1 = 'it''s' AND \"a\"\"b\" = 1", "ok"},
      {"SELECT TRIM('x' FROM _1) FROM s3object", "ParseSelectFailure: "},
      {"SELECT TRIM(BOTH 'x' FROM _1), TRIM(_1), trim(trailing from _1) FROM s3object", "ok"},
      {"SELECT COUNT() FROM s3object", "ParseSelectFailure: "},
      {"SELECT COUNT(_1) FROM s3object", "ok"},
      {"SELECT * FROM s3object WHERE _1 NOT IN (1, 2)", "ParseSelectFailure: "},
      {"SELECT * FROM s3object WHERE NOT (_1 IN (1, 2)) AND _1 NOT LIKE 'a%' AND _1 NOT BETWEEN 1 "
       "AND 2",
       "ok"},
      {"SELECT * FROM s3object WHERE _1 BETWEEN 1 AND 2 AND _2 = 3", "ok"},
      {"SELECT * FROM s3object WHERE _1 IN ('x') AND _2 = 'y'", "ok"},
      {"SELECT * FROM s3object x y", "ParseSelectFailure: 1:26: unexpected token \"y\""},
      {"SELECT day FROM s3object", "ParseSelectFailure: 1:8: unexpected token \"day\""},
      {"SELECT SELECTED, YEAR_1 FROM s3object", "ok"},
      {"SELECT * FROM s3object WHERE _1 = 1e5",
       "ParseSelectFailure: 1:36: unexpected token \"e5\""},
      {"SELECT * FROM s3object WHERE _1 = 1.", "ParseSelectFailure: "},
      {"SELECT * FROM s3object WHERE _1 = .5", "ok"},
      {"SELECT - -1 FROM s3object", "ParseSelectFailure: "},
      {"SELECT -(-1) FROM s3object", "ok"},
      {"SELECT * FROM s3object WHERE _1 = 'a\nb' AND\n _2 ! 1",
       "ParseSelectFailure: 3:5: invalid input text"},
      {"SELECT * FROM s3object WHERE _1 = 'open", "ParseSelectFailure: 1:35: invalid input text"},
      {"SELECT s._1[99999999999999999999] FROM s3object s", "ParseSelectFailure: 1:13: path index"},
      {"SELECT * FROM s3object[ *]", "ParseSelectFailure: "},
      // Analysis.
      {"SELECT s.* FROM s3object s", "ok"},
      {"SELECT s.* FROM s3object", "InvalidQuery: A provided keypath is invalid"},
      {"SELECT * FROM S3OBJECT", "ok"},
      {"SELECT * FROM \"s3object\"", "ok"},
      {"SELECT * FROM t",
       "BadTableName: The table name is not supported: table name must be `s3object`"},
      {"SELECT * FROM s3object[*]", "ok"},
      {"SELECT * FROM s3object.a",
       "BadTableName: The table name is not supported: keypath table name is invalid - please "
       "check the service documentation"},
      {"SELECT * FROM s3object LIMIT 0", "ok"},
      {"SELECT * FROM s3object LIMIT 1.5", "InvalidQuery: Limit value must be a positive integer"},
      {"SELECT * FROM s3object LIMIT '2'", "InvalidQuery: Limit value must be a positive integer"},
      {"SELECT * FROM s3object LIMIT 9223372036854775808",
       "InvalidQuery: Limit value is too large"},
      {"SELECT * FROM s3object WHERE COUNT(*) > 1",
       "InvalidQuery: WHERE clause cannot have an aggregation"},
      {"SELECT * FROM s3object WHERE s._1 = 'a'",
       "InvalidQuery: Where clause error: A provided keypath is invalid"},
      {"SELECT COUNT(*), _1 FROM s3object", "InvalidQuery: Cannot nest aggregations"},
      {"SELECT SUM(COUNT(*)) FROM s3object", "InvalidQuery: Cannot nest aggregations"},
      {"SELECT LOWER(_1, _2) FROM s3object", "InvalidQuery: LOWER takes exactly one argument"},
      {"SELECT NULLIF(_1) FROM s3object", "InvalidQuery: NULLIF needs exactly 2 arguments"},
      {"SELECT COALESCE() FROM s3object", "InvalidQuery: COALESCE needs at least one argument"},
      {"SELECT UTCNOW(1) FROM s3object", "InvalidQuery: UTCNOW() takes no arguments"},
      {"SELECT to_string(_1) FROM s3object", "InvalidQuery: Function is not yet implemented"},
      {"SELECT SUBSTRING(_1 FROM 1 FOR s._2) FROM s3object",
       "InvalidQuery: A provided keypath is invalid"},
      {"SELECT * FROM t WHERE s._1 = 1 LIMIT 'x'",
       "InvalidQuery: Limit value must be a positive integer"},
      {"SELECT * FROM t WHERE s._1 = 1", "InvalidQuery: Where clause error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    const std::string got = check(c.q);
    // Prefix matching lets a case stop at "ParseSelectFailure: " where just the code matters, or
    // spell out the position where that matters too.
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
}

// Walks the tree by hand, one grammar level per arrow, because even a lone path sits below the
// expression, condition, operand, multiplication and unary levels.
TEST(SqlParse, TreeShapes) {
  auto s = ParseSelect("SELECT a.b['c'][3].*[*], \"q\"\"x\" AS n FROM s3object AS a WHERE (x)");
  ASSERT_TRUE(s) << s.error().text();
  const auto& list = (*s)->Expression.Expressions;
  ASSERT_EQ(list.size(), 2u);
  const auto& p =
      *list[0].Expression->And[0]->Condition[0]->Operand->Operand->Left->Left->Primary->JPathExpr;
  EXPECT_EQ(p.String(), "a.b['c'][3].*[*]");
  EXPECT_EQ(list[1].As, "n");
  // In a quoted name the outer quotes go and a doubled quote becomes one, so "q""x" in the
  // statement is the name q"x.
  EXPECT_EQ(list[1]
                .Expression->And[0]
                ->Condition[0]
                ->Operand->Operand->Left->Left->Primary->JPathExpr->String(),
            "q\"x");
  EXPECT_EQ((*s)->From.As, "a");
  // A parenthesised expression is a one-element list.
  const auto& w = *(*s)->Where->And[0]->Condition[0]->Operand->Operand->Left->Left->Primary;
  ASSERT_TRUE(w.ListExpr);
  EXPECT_EQ(w.ListExpr->Elements.size(), 1u);
  // Literals are doubles; 2^63 stays one.
  auto l = ParseSelect("SELECT 9223372036854775807 FROM s3object");
  ASSERT_TRUE(l);
  // Doubles just below 2^63 are 1024 apart, so 9223372036854775807, which is 2^63 - 1, rounds up
  // to 2^63. The LIMIT range check depends on this.
  EXPECT_EQ(*(*l)->Expression.Expressions[0]
                 .Expression->And[0]
                 ->Condition[0]
                 ->Operand->Operand->Left->Left->Primary->Value->Int,
            9223372036854775808.0);
}

TEST(SqlParse, DeepNestingFailsCleanly) {
  // Each opener recurses through a different construct: parentheses, NOT, lists and negation.
  // Negation needs its parenthesis because - -1 is refused by the grammar. Every one of these
  // routes has to count towards the same depth limit, or 100000 levels could exhaust the stack.
  for (const std::string open : {"(", "NOT ", "[", "-("}) {
    std::string q = "SELECT * FROM s3object WHERE ";
    for (int i = 0; i < 100000; ++i) q += open;
    q += "1";
    auto st = ParseSelectStatement(q);
    ASSERT_FALSE(st);
    EXPECT_EQ(ErrorCode(st.error()), "ParseSelectFailure");
    EXPECT_NE(st.error().text().find("nested deeper than 256"), std::string::npos)
        << st.error().text();
  }
  // Within the limit it parses and evaluates.
  std::string q = "SELECT * FROM s3object WHERE ";
  // 200 levels stay under the limit of 256. ParseSelectStatement also runs its recursive analysis
  // over this tree, so more than the grammar is exercised.
  for (int i = 0; i < 200; ++i) q += "(";
  q += "1 = 1";
  for (int i = 0; i < 200; ++i) q += ")";
  EXPECT_TRUE(ParseSelectStatement(q));
}

// A condition must use up the whole text as one expression; trailing clauses, comments, semicolons
// and empty text are refused.
TEST(SqlParse, ConditionsStandAlone) {
  EXPECT_TRUE(CheckCondition("a = 1 OR b = 2"));
  EXPECT_TRUE(CheckCondition("_1 IN ('x') AND _2 = 'y'"));
  // The text 1=1) OR (1=1 becomes balanced once something wraps it in parentheses, so it shows
  // that the condition is parsed as it stands and not inside a wrapper.
  for (const char* bad : {"x=1 LIMIT 1", "1=1) OR (1=1", "(a = 1", "a = 1 --", "", "a = 1; DROP"}) {
    auto r = CheckCondition(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(ErrorCode(r.error()), "ParseSelectFailure") << bad;
  }
}

}  // namespace
}  // namespace kelv::client::fs::sql
