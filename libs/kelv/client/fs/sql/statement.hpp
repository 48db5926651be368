#pragma once
// One parsed and checked SELECT statement and the operations the query driver applies to every
// row: the FROM check, the WHERE test, the projection and the LIMIT count.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "libs/kelv/client/fs/sql/ast.hpp"
#include "libs/kelv/client/fs/sql/value.hpp"

namespace kelv::client::fs::sql {

struct qProp {
  bool isAggregation = false;
  bool isRowFunc = false;
  std::optional<base::Error> err;
};

class SelectStatement {
 public:
  Ptr<Select> selectAST;
  qProp selectQProp;
  std::int64_t limitValue = -1;
  std::int64_t outputCount = 0;

  bool IsAggregated() const { return selectQProp.isAggregation; }
  bool LimitReached() const { return limitValue != -1 && outputCount >= limitValue; }
  // A CSV row cannot be entered by a path.
  base::Result<void> EvalFrom(std::string_view format, const Record& input) const;
  base::Result<bool> isPassingWhereClause(const Record& input) const;
  // Fills `output` (emptied first) and returns true for a row that passes WHERE; false leaves
  // it empty.
  // `whereDone`: the row is known to pass (the reader's tasks tested it).
  base::Result<bool> Eval(const Record& input, Record& output, bool whereDone = false);
  // Whether the WHERE test may run on the reader's tasks, several rows at once.
  bool WhereIsParallel() const { return selectAST->Where && !selectAST->From.HasKeypath(); }
  // SELECT *: a passing row is the output row, as it is.
  bool SelectsAll() const { return selectAST->Expression.All; }
  // Counts one output row made without Eval.
  void CountOutput() {
    if (limitValue >= 0) ++outputCount;
  }

  // Aggregated statements: feeds one row that passed WHERE into the aggregate states, and builds
  // the one result row at the end.
  base::Result<void> AggregateRow(const Record& input);
  base::Result<void> AggregateResult(const Record& empty, Record& output);
};

base::Result<std::unique_ptr<SelectStatement>> ParseSelectStatement(std::string_view text);

// Checks that `text` is one condition and nothing else (ParseSelectFailure otherwise).
base::Result<void> CheckCondition(std::string_view text);

// Expression evaluation over one input row.
base::Result<Value> evalNode(const Expression& e, const Record& r);
base::Result<Value> evalNode(const Operand& o, const Record& r);
base::Result<Value> evalNode(const PrimaryTerm& p, const Record& r);
// LIKE by SQL rules: "%" any run, "_" one character (code point), `escape` (0: none) before
// "%", "_" or itself makes it literal.
base::Result<bool> evalSQLLike(std::string_view text, std::string_view pattern,
                               std::string_view escape);

// A LIKE pattern read once, to be matched against many texts.
class LikePattern {
 public:
  // The pattern's items, or the error its escapes make.
  static base::Result<LikePattern> Compile(std::string_view pattern, std::string_view escape);
  bool Match(std::string_view text) const;

 private:
  struct Item {
    enum Kind : std::uint8_t { Lit, One, Any } kind;
    std::size_t at, len;  // a literal character: its bytes in the pattern
  };
  std::string pattern_;
  std::vector<Item> items_;
};

}  // namespace kelv::client::fs::sql
