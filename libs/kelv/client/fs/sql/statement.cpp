// Statement checks after parsing (LIMIT, WHERE, table name, SELECT list) and the per-row
// operations of the driver.
#include "libs/kelv/client/fs/sql/statement.hpp"

#include <cmath>

namespace kelv::client::fs::sql {

namespace {

qProp errProp(std::string text) {
  qProp q;
  q.err = base::Error(std::move(text));
  return q;
}

// Merges the properties of two sibling parts, with the first error winning. A part may depend on
// the current row or on an aggregate, but not both: SUM(_1) + _2 sets both flags and is refused,
// while COUNT(*) + 1 passes because a literal sets neither.
void combine(qProp& acc, const qProp& x) {
  if (acc.err) return;
  if (x.err) {
    acc.err = x.err;
    return;
  }
  acc.isAggregation = acc.isAggregation || x.isAggregation;
  acc.isRowFunc = acc.isRowFunc || x.isRowFunc;
  if (acc.isAggregation && acc.isRowFunc) acc.err = base::Error("Cannot nest aggregations");
}

// Computes the properties of an expression from the leaves up, and prepares the tree on the way:
// paths get their column text and aggregate calls get their running state. It must therefore run
// before rows are fed, since Feeder recognises an aggregate call by that state.
struct Analyzer {
  const Select& s;

  qProp expr(const Expression& e) {
    qProp q;
    for (const auto& a : e.And) {
      for (const auto& c : a->Condition) combine(q, cond(*c));
    }
    return q;
  }
  qProp cond(const Condition& c) {
    if (c.Not) return cond(*c.Not);
    qProp q = operand(*c.Operand->Operand);
    if (c.Operand->ConditionRHS) combine(q, rhs(*c.Operand->ConditionRHS));
    return q;
  }
  qProp rhs(const ConditionRHS& r) {
    if (r.Compare) return operand(*r.Compare->Operand);
    if (r.Between) {
      qProp q = operand(*r.Between->Start);
      combine(q, operand(*r.Between->End));
      return q;
    }
    if (r.In) return primary(*r.In->ListExpression);
    if (r.Like) {
      qProp q = operand(*r.Like->Pattern);
      if (r.Like->EscapeChar) combine(q, operand(*r.Like->EscapeChar));
      return q;
    }
    return errProp("Unexpected node value");
  }
  qProp operand(const Operand& o) {
    qProp q = mult(*o.Left);
    for (const auto& f : o.Right) combine(q, mult(*f.Right));
    return q;
  }
  qProp mult(const MultOp& m) {
    qProp q = unary(*m.Left);
    for (const auto& f : m.Right) combine(q, unary(*f.Right));
    return q;
  }
  // Exactly one of the two pointers is expected to be set, so Primary may be dereferenced once
  // Negated is null.
  qProp unary(const UnaryTerm& u) { return primary(u.Negated ? *u.Negated : *u.Primary); }
  qProp primary(const PrimaryTerm& p) {
    if (p.Value) return {};
    if (p.JPathExpr) {
      const std::string& t = p.JPathExpr->String();
      const std::size_t dot = t.find('.');
      // Drops everything up to the first dot, so s._1 gives _1 and s.a.b gives a.b, while a plain
      // _1 stays as it is.
      p.JPathExpr->column = dot == std::string::npos ? t : t.substr(dot + 1);
      // A path with further steps must start with the table alias, compared case-sensitively. A
      // single name has no steps and needs no alias.
      if (!p.JPathExpr->PathExpr.empty() && p.JPathExpr->BaseKey.String() != s.From.As) {
        return errProp("A provided keypath is invalid");
      }
      qProp q;
      // A column reference ties the expression to the current row, which is what later clashes
      // with an aggregate beside it.
      q.isRowFunc = true;
      return q;
    }
    if (p.ListExpr) {
      qProp q;
      for (const auto& e : p.ListExpr->Elements) combine(q, expr(*e));
      return q;
    }
    if (p.SubExpression) return expr(*p.SubExpression);
    if (p.FuncCall) return func(*p.FuncCall);
    return errProp("Unexpected node value");
  }
  // The count is tested before arg is touched, because SUM() passes a null pointer. The result is
  // a fresh property with just the aggregate flag: the column inside SUM(_1) must not mark the
  // whole call as row-dependent, or SUM(_1) itself would be refused.
  qProp aggregateArg(const std::string& name, const Expression* arg, std::size_t nargs) {
    if (nargs != 1) return errProp(fmt::format("{} takes exactly one argument", name));
    qProp a = expr(*arg);
    if (a.err) return a;
    if (a.isAggregation) return errProp("Cannot nest aggregations");
    qProp q;
    q.isAggregation = true;
    return q;
  }
  qProp func(FuncExpr& f) {
    const std::string name = f.getFunctionName();
    if (name == "CAST") return expr(*f.ExprArg);
    if (name == "EXTRACT") return primary(*f.Term);
    if (name == "DATE_ADD") {
      qProp q = operand(*f.Quantity);
      combine(q, primary(*f.Term));
      return q;
    }
    if (name == "DATE_DIFF") {
      qProp q = primary(*f.Term);
      combine(q, primary(*f.Term2));
      return q;
    }
    if (name == "AVG" || name == "MAX" || name == "MIN" || name == "SUM") {
      f.aggregate = std::make_unique<aggVal>();
      if (name == "AVG" || name == "SUM") f.aggregate->runningSum = Value::Float(0);
      // The zeros for MIN and MAX are placeholders, not candidates. While seen is false, Feeder
      // replaces them with the first non-null value.
      if (name == "MIN") f.aggregate->runningMin = Value::Int(0);
      if (name == "MAX") f.aggregate->runningMax = Value::Int(0);
      return aggregateArg(name, f.ArgsList.empty() ? nullptr : f.ArgsList[0].get(),
                          f.ArgsList.size());
    }
    if (name == "COUNT") {
      f.aggregate = std::make_unique<aggVal>();
      if (f.StarArg) {
        qProp q;
        q.isAggregation = true;
        return q;
      }
      // The argument of COUNT sits in ExprArg rather than ArgsList, so the count is passed as a
      // fixed 1.
      return aggregateArg(name, f.ExprArg.get(), 1);
    }
    auto all = [&] {
      qProp q;
      for (const auto& a : f.ArgsList) combine(q, expr(*a));
      return q;
    };
    if (name == "COALESCE") {
      if (f.ArgsList.empty()) return errProp(fmt::format("{} needs at least one argument", name));
      return all();
    }
    if (name == "NULLIF") {
      if (f.ArgsList.size() != 2) return errProp(fmt::format("{} needs exactly 2 arguments", name));
      return all();
    }
    if (name == "CHAR_LENGTH" || name == "CHARACTER_LENGTH" || name == "LOWER" || name == "UPPER") {
      if (f.ArgsList.size() != 1)
        return errProp(fmt::format("{} takes exactly one argument", name));
      return all();
    }
    if (name == "TRIM") {
      qProp q;
      if (f.TrimChars) q = primary(*f.TrimChars);
      combine(q, primary(*f.Term));
      return q;
    }
    if (name == "SUBSTRING") {
      qProp q = primary(*f.Term);
      // The keyword form and the comma form of SUBSTRING fill different slots, and absent parts
      // are null. Checking every slot is what catches a bad alias in FOR s._2.
      for (const Operand* o : {f.From.get(), f.For.get(), f.Arg2.get(), f.Arg3.get()}) {
        if (o) combine(q, operand(*o));
      }
      return q;
    }
    if (name == "UTCNOW") {
      if (!f.ArgsList.empty()) return errProp(fmt::format("{}() takes no arguments", name));
      // Empty properties, as for a literal, so UTCNOW() may stand beside columns or aggregates.
      return {};
    }
    return errProp("Function is not yet implemented");
  }
};

base::Error invalidQuery(std::string msg, std::optional<base::Error> cause = {}) {
  return S3Error(Code::InvalidQuery, std::move(msg), std::move(cause));
}

// The one path term of an expression that is a bare column reference, or null.
const JSONPath* bareColumn(const Expression& e) {
  // Each test rules out one level of the tree: several conditions, NOT or a comparison,
  // arithmetic, negation. Thus _1 + 1 yields null, and so does (_1), because a parenthesised
  // expression is a list.
  if (e.And.size() != 1 || e.And[0]->Condition.size() != 1) return nullptr;
  const Condition& c = *e.And[0]->Condition[0];
  if (c.Not || c.Operand->ConditionRHS) return nullptr;
  const Operand& o = *c.Operand->Operand;
  if (!o.Right.empty() || !o.Left->Right.empty()) return nullptr;
  const UnaryTerm& u = *o.Left->Left;
  if (u.Negated || !u.Primary->JPathExpr) return nullptr;
  return u.Primary->JPathExpr.get();
}

// Feeds one row into every aggregate call of an expression tree.
struct Feeder {
  const Record& r;
  // The walk follows the same child slots as Analyzer. A new kind of node has to be added to both,
  // or aggregates below it would get state but no rows.
  base::Result<void> expr(const Expression& e) {
    for (const auto& a : e.And) {
      for (const auto& c : a->Condition) {
        if (auto x = cond(*c); !x) return x;
      }
    }
    return {};
  }
  base::Result<void> cond(const Condition& c) {
    if (c.Not) return cond(*c.Not);
    if (auto x = operand(*c.Operand->Operand); !x) return x;
    const ConditionRHS* rhs = c.Operand->ConditionRHS.get();
    if (!rhs) return {};
    if (rhs->Compare) return operand(*rhs->Compare->Operand);
    if (rhs->Between) {
      if (auto x = operand(*rhs->Between->Start); !x) return x;
      return operand(*rhs->Between->End);
    }
    if (rhs->In) return primary(*rhs->In->ListExpression);
    if (rhs->Like) {
      if (auto x = operand(*rhs->Like->Pattern); !x) return x;
      if (rhs->Like->EscapeChar) return operand(*rhs->Like->EscapeChar);
    }
    return {};
  }
  base::Result<void> operand(const Operand& o) {
    if (auto x = mult(*o.Left); !x) return x;
    for (const auto& f : o.Right) {
      if (auto x = mult(*f.Right); !x) return x;
    }
    return {};
  }
  base::Result<void> mult(const MultOp& m) {
    if (auto x = primary(m.Left->Negated ? *m.Left->Negated : *m.Left->Primary); !x) return x;
    for (const auto& f : m.Right) {
      if (auto x = primary(f.Right->Negated ? *f.Right->Negated : *f.Right->Primary); !x) return x;
    }
    return {};
  }
  base::Result<void> primary(const PrimaryTerm& p) {
    if (p.ListExpr) {
      for (const auto& e : p.ListExpr->Elements) {
        if (auto x = expr(*e); !x) return x;
      }
    }
    if (p.SubExpression) return expr(*p.SubExpression);
    if (p.FuncCall) return func(*p.FuncCall);
    return {};
  }
  base::Result<void> func(FuncExpr& f) {
    // Analyzer gives state to aggregate calls alone, so a null pointer here means a scalar
    // function. For example, COALESCE(SUM(_1), 0) has to be searched to reach the SUM.
    if (!f.aggregate) {
      // Scalar functions may hold aggregates in their arguments.
      for (const auto& a : f.ArgsList) {
        if (auto x = expr(*a); !x) return x;
      }
      if (f.ExprArg) {
        if (auto x = expr(*f.ExprArg); !x) return x;
      }
      for (const PrimaryTerm* t : {f.Term.get(), f.Term2.get(), f.TrimChars.get()}) {
        if (t) {
          if (auto x = primary(*t); !x) return x;
        }
      }
      for (const Operand* o :
           {f.From.get(), f.For.get(), f.Arg2.get(), f.Arg3.get(), f.Quantity.get()}) {
        if (o) {
          if (auto x = operand(*o); !x) return x;
        }
      }
      return {};
    }
    aggVal& a = *f.aggregate;
    const std::string name = f.getFunctionName();
    // COUNT(*) counts the row without evaluating anything, so rows full of nulls count too.
    if (name == "COUNT" && f.StarArg) {
      ++a.runningCount;
      return {};
    }
    const Expression& arg = name == "COUNT" ? *f.ExprArg : *f.ArgsList[0];
    auto v = evalNode(arg, r);
    if (!v) return std::unexpected(std::move(v.error()));
    // Nulls leave the state untouched. COUNT(_1) over the values 1, null and 3 gives 2, and seen
    // stays false if no other value arrives.
    if (v->IsNull()) return {};
    if (name == "COUNT") {
      ++a.runningCount;
      return {};
    }
    if (name == "SUM" || name == "AVG") {
      // A value that cannot be added returns its error before the count moves, so runningCount
      // covers just the values that are in runningSum.
      if (auto e = a.runningSum.arithOp("+", *v); !e) return e;
      ++a.runningCount;
      a.seen = true;
      return {};
    }
    // MIN and MAX: numbers when the field reads as one, else texts.
    if (v->kind() == Kind::Bytes) {
      if (!inferTypeForArithOp(*v)) v->bytesToString();
    }
    Value& best = name == "MIN" ? a.runningMin : a.runningMax;
    // The first value is taken without comparison. Measured against the initial zero, MIN over 5
    // and 3 would come out as 0.
    if (!a.seen) {
      best = *v;
      a.seen = true;
      return {};
    }
    // The comparison works on copies, so a conversion made by compareOp cannot alter the stored
    // best value or the one about to replace it. On a tie the earlier value stays.
    Value x = *v, y = best;
    auto better = x.compareOp(name == "MIN" ? "<" : ">", y);
    if (!better) return std::unexpected(std::move(better.error()));
    if (*better) best = *v;
    return {};
  }
};

}  // namespace

// Turns text into a statement ready for rows. The checks run in a fixed order, syntax, LIMIT,
// WHERE, table name and SELECT list, and the first failure is the one reported. Syntax errors
// carry ParseSelectFailure, a bad table BadTableName, and the other checks InvalidQuery.
base::Result<std::unique_ptr<SelectStatement>> ParseSelectStatement(std::string_view text) {
  auto ast = ParseSelect(text);
  if (!ast) {
    // The message is copied out first, because the error itself is moved into the new one as its
    // cause.
    std::string msg = ast.error().text();
    return std::unexpected(
        S3Error(Code::ParseSelectFailure, std::move(msg), std::move(ast.error())));
  }
  auto st = std::make_unique<SelectStatement>();
  st->selectAST = std::move(*ast);
  Select& s = *st->selectAST;

  // "SELECT alias.* FROM t alias" is "SELECT *".
  if (!s.Expression.All && s.Expression.Expressions.size() == 1) {
    const Expression& e = *s.Expression.Expressions[0].Expression;
    if (e.And.size() == 1 && e.And[0]->Condition.size() == 1 && !e.And[0]->Condition[0]->Not) {
      const UnaryTerm& u = *e.And[0]->Condition[0]->Operand->Operand->Left->Left;
      if (!u.Negated && u.Primary->JPathExpr &&
          u.Primary->JPathExpr->String() == s.From.As + ".*") {
        s.Expression.All = true;
        s.Expression.Expressions.clear();
      }
    }
  }

  if (s.Limit) {
    // A literal that leaves Int unset, such as the text '2', is refused here, before the
    // dereference below.
    if (!s.Limit->Int)
      return std::unexpected(invalidQuery("Limit value must be a positive integer"));
    const double d = std::trunc(*s.Limit->Int);
    // The bound is 2^63 itself, since the largest int64 has no exact double, and converting 2^63
    // to int64 would be undefined. The literal 9223372036854775807 has already rounded up to 2^63,
    // so it is refused as well.
    if (d >= 9223372036854775808.0)
      return std::unexpected(invalidQuery("Limit value is too large"));
    if (d < 0) return std::unexpected(invalidQuery("Limit value must be a positive integer"));
    // Zero is a real limit, which is why later code tests limitValue >= 0 rather than > 0.
    st->limitValue = static_cast<std::int64_t>(d);
  }

  Analyzer an{s};
  if (s.Where) {
    // The result is kept apart from that of the SELECT list. A WHERE that reads columns would
    // otherwise clash with SELECT COUNT(*).
    qProp w = an.expr(*s.Where);
    if (w.err)
      return std::unexpected(
          invalidQuery(fmt::format("Where clause error: {}", w.err->text()), *w.err));
    if (w.isAggregation)
      return std::unexpected(invalidQuery("WHERE clause cannot have an aggregation"));
  }

  {
    // Folds ASCII letters, so S3Object and s3object name the same table. Quoted names take this
    // route too.
    std::string base = s.From.Table->BaseKey.String();
    for (char& c : base) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::optional<std::string> cause;
    if (base != "s3object") {
      cause = "table name must be `s3object`";
    } else if (!s.From.Table->PathExpr.empty() && !s.From.Table->PathExpr[0].ArrayWildcard) {
      cause = "keypath table name is invalid - please check the service documentation";
    }
    if (cause) {
      return std::unexpected(S3Error(Code::BadTableName,
                                     fmt::format("The table name is not supported: {}", *cause),
                                     base::Error(*cause)));
    }
  }

  qProp q;
  if (s.Expression.All) {
    // A star outputs whole rows, so it counts as row-dependent although there is no expression to
    // analyse.
    q.isRowFunc = true;
  } else {
    // Merging across the list makes the statement as a whole either per-row or aggregated, so
    // COUNT(*), _1 is refused even though each item is valid by itself.
    for (const auto& ae : s.Expression.Expressions) combine(q, an.expr(*ae.Expression));
  }
  if (q.err) return std::unexpected(invalidQuery(q.err->text(), *q.err));
  st->selectQProp = q;
  return st;
}

// Checks syntax and drops the tree. Analyzer does not run, so table aliases and the ban on
// aggregates in WHERE are not looked at here.
base::Result<void> CheckCondition(std::string_view text) {
  auto e = ParseExpression(text);
  if (!e) {
    std::string msg = e.error().text();
    return std::unexpected(S3Error(Code::ParseSelectFailure, std::move(msg), std::move(e.error())));
  }
  return {};
}

base::Result<void> SelectStatement::EvalFrom(std::string_view, const Record&) const {
  if (selectAST->From.HasKeypath()) {
    return std::unexpected(S3Error(Code::DataSourcePathUnsupported,
                                   "Data source: path not supported",
                                   base::Error("path not supported")));
  }
  return {};
}

base::Result<bool> SelectStatement::isPassingWhereClause(const Record& input) const {
  if (!selectAST->Where) return true;
  auto v = evalNode(*selectAST->Where, input);
  if (!v) return std::unexpected(std::move(v.error()));
  auto b = v->ToBool();
  // A value with no truth value is an error, not a row that fails to match.
  if (!b) return base::fail("WHERE expression did not return bool");
  return *b;
}

// Returns true when a row was written, false when WHERE rejected it, and an error otherwise. A
// caller that has already tested WHERE passes whereDone to avoid evaluating it twice.
base::Result<bool> SelectStatement::Eval(const Record& input, Record& output, bool whereDone) {
  if (!whereDone) {
    auto pass = isPassingWhereClause(input);
    if (!pass || !*pass) return pass;
  }
  // Cleared after the WHERE test, so a rejected row leaves output as it was. A later evaluation
  // error can leave it with the columns set so far.
  output.Reset();
  if (selectAST->Expression.All) {
    input.Clone(&output);
  } else {
    const auto& list = selectAST->Expression.Expressions;
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto v = evalNode(*list[i].Expression, input);
      if (!v) return std::unexpected(std::move(v.error()));
      std::string name = list[i].As;
      if (name.empty()) {
        const JSONPath* p = bareColumn(*list[i].Expression);
        // An unnamed column takes the last step of its path, so s.a.b becomes b. A path that ends
        // in a wildcard or an index, like a computed value, is named by its place in the list, so
        // the third item becomes _3.
        if (p && (p->PathExpr.empty() || p->PathExpr.back().Key)) {
          const std::string& t = p->String();
          const std::size_t dot = t.rfind('.');
          name = dot == std::string::npos ? t : t.substr(dot + 1);
        } else {
          name = fmt::format("_{}", i + 1);
        }
      }
      if (auto e = output.Set(name, *v); !e) return std::unexpected(std::move(e.error()));
    }
  }
  // Counts written rows when a limit exists; rejected and failed rows do not count. Eval does not
  // compare the count with the limit, so stopping is up to the caller.
  if (limitValue >= 0) ++outputCount;
  return true;
}

// Adds one row to the running state, which lives in the tree and carries over from call to call.
// WHERE is not consulted, so the caller has to filter rows first. If one item fails, the items
// before it have already taken in the row.
base::Result<void> SelectStatement::AggregateRow(const Record& input) {
  Feeder f{input};
  for (const auto& ae : selectAST->Expression.Expressions) {
    if (auto e = f.expr(*ae.Expression); !e) return e;
  }
  return {};
}

// Call it after the last row. The list is evaluated once more, now with the totals held in the
// aggregate calls. No item reads a column outside an aggregate, as the analysis refuses that, so
// names come from AS or the position.
base::Result<void> SelectStatement::AggregateResult(const Record& empty, Record& output) {
  output.Reset();
  const auto& list = selectAST->Expression.Expressions;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto v = evalNode(*list[i].Expression, empty);
    if (!v) return std::unexpected(std::move(v.error()));
    std::string name = list[i].As.empty() ? fmt::format("_{}", i + 1) : list[i].As;
    if (auto e = output.Set(name, *v); !e) return e;
  }
  // The single result row counts towards the limit just like a row from Eval.
  if (limitValue >= 0) ++outputCount;
  return {};
}

}  // namespace kelv::client::fs::sql
