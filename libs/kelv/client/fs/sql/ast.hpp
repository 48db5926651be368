#pragma once
// The syntax tree of one SELECT statement. Field names follow the grammar's rules; alternatives
// are separate pointers of which exactly one is set.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/kelv/client/fs/sql/value.hpp"

namespace kelv::client::fs::sql {

struct Expression;
struct Operand;
struct PrimaryTerm;
struct FuncExpr;

template <class T>
using Ptr = std::unique_ptr<T>;

struct Identifier {
  std::string Unquoted;
  std::optional<std::string> Quoted;
  const std::string& String() const { return Quoted ? *Quoted : Unquoted; }
};

struct ObjectKey {
  std::optional<std::string> Lit;  // ['key']
  std::optional<Identifier> ID;    // .key
  std::string keyString() const { return Lit ? *Lit : ID->String(); }
};

struct JSONPathElement {
  std::optional<ObjectKey> Key;
  std::optional<std::int64_t> Index;
  bool ObjectWildcard = false;
  bool ArrayWildcard = false;
};

struct JSONPath {
  Identifier BaseKey;
  std::vector<JSONPathElement> PathExpr;
  mutable std::optional<std::string> pathString;
  // The column it names, set by the statement checks so that evaluation needs no text work and
  // may run on several threads at once.
  std::optional<std::string> column;
  const std::string& String() const;
};

struct LitValue {
  std::optional<double> Float;
  std::optional<double> Int;
  std::optional<std::string> String;
  std::optional<bool> Boolean;
  bool Null = false;
};

struct ListExpr {
  std::vector<Ptr<Expression>> Elements;
};

struct PrimaryTerm {
  Ptr<LitValue> Value;
  Ptr<JSONPath> JPathExpr;
  Ptr<sql::ListExpr> ListExpr;
  Ptr<Expression> SubExpression;
  Ptr<FuncExpr> FuncCall;
};

struct UnaryTerm {
  Ptr<PrimaryTerm> Negated;  // "-" term
  Ptr<PrimaryTerm> Primary;
};

struct OpUnaryTerm {
  std::string Op;
  Ptr<UnaryTerm> Right;
};

struct MultOp {
  Ptr<UnaryTerm> Left;
  std::vector<OpUnaryTerm> Right;
};

struct OpFactor {
  std::string Op;
  Ptr<MultOp> Right;
};

struct Operand {
  Ptr<MultOp> Left;
  std::vector<OpFactor> Right;
};

struct Compare {
  std::string Operator;
  Ptr<sql::Operand> Operand;
};

struct Between {
  bool Not = false;
  Ptr<Operand> Start, End;
};

// IN takes a list or one primary term, so that a condition may follow it.
struct In {
  Ptr<PrimaryTerm> ListExpression;
};

struct Like {
  bool Not = false;
  Ptr<Operand> Pattern, EscapeChar;
};

struct ConditionRHS {
  Ptr<sql::Compare> Compare;
  Ptr<sql::Between> Between;
  Ptr<sql::In> In;
  Ptr<sql::Like> Like;
};

struct ConditionOperand {
  Ptr<sql::Operand> Operand;
  Ptr<sql::ConditionRHS> ConditionRHS;
};

struct Condition {
  Ptr<ConditionOperand> Operand;
  Ptr<Condition> Not;
};

struct AndCondition {
  std::vector<Ptr<sql::Condition>> Condition;
};

struct Expression {
  std::vector<Ptr<AndCondition>> And;
};

// The running state of one aggregate call.
struct aggVal {
  Value runningSum;
  std::int64_t runningCount = 0;
  Value runningMax, runningMin;
  bool seen = false;
};

enum class FuncKind { Simple, Count, Cast, Substring, Extract, Trim, DateAdd, DateDiff };

struct FuncExpr {
  FuncKind kind = FuncKind::Simple;
  std::string FunctionName;               // Simple: as written
  std::vector<Ptr<Expression>> ArgsList;  // Simple
  bool StarArg = false;                   // Count
  Ptr<Expression> ExprArg;                // Count, Cast
  std::string CastType;                   // Cast: as written
  Ptr<PrimaryTerm> Term;  // Substring string, Extract/Trim from, DateAdd timestamp, DateDiff first
  Ptr<Operand> From, For, Arg2, Arg3;    // Substring
  std::string Timeword;                  // Extract, DateAdd, DateDiff part, as written
  std::optional<std::string> TrimWhere;  // Trim
  Ptr<PrimaryTerm> TrimChars;            // Trim
  Ptr<Operand> Quantity;                 // DateAdd
  Ptr<PrimaryTerm> Term2;                // DateDiff second
  std::unique_ptr<aggVal> aggregate;
  std::string getFunctionName() const;
};

struct AliasedExpression {
  Ptr<sql::Expression> Expression;
  std::string As;
};

struct SelectExpression {
  bool All = false;
  std::vector<AliasedExpression> Expressions;
};

struct TableExpression {
  Ptr<JSONPath> Table;
  std::string As;
  bool HasKeypath() const { return Table->PathExpr.size() > 1; }
};

struct Select {
  SelectExpression Expression;
  TableExpression From;
  Ptr<sql::Expression> Where;
  Ptr<LitValue> Limit;
};

// Parses a statement; the error names line and column of the offending token.
base::Result<Ptr<Select>> ParseSelect(std::string_view text);
// Parses one condition, which must use every token of the text.
base::Result<Ptr<Expression>> ParseExpression(std::string_view text);

// Nesting deeper than this fails to parse.
inline constexpr int kMaxDepth = 256;

}  // namespace kelv::client::fs::sql
