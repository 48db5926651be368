#include "libs/kelv/client/fs/sql/field_filter.hpp"

#include <algorithm>
#include <cmath>

#include "libs/kelv/client/fs/csvparser/utf8.hpp"
#include "libs/kelv/client/fs/sql/statement.hpp"

namespace kelv::client::fs::sql {

namespace csvp = kelv::csvparser;

namespace {

using Node = FieldFilter::Node;
using Op = FieldFilter::Op;

// Constants are evaluated once, over a row that has no fields.
class NoFields final : public Record {
 public:
  std::unique_ptr<Record> Clone(Record*) const override { return std::make_unique<NoFields>(); }
  base::Result<Value> Get(std::string_view name) const override {
    return base::failf("column {} not found", name);
  }
  const std::vector<std::string>& GetRecord() const override { return none_; }
  void Reset() override {}
  base::Result<void> Set(std::string_view, const Value&) override {
    return base::fail("read-only row");
  }
  base::Result<void> WriteCSV(std::string&, const WriteCSVOpts&) const override { return {}; }

 private:
  std::vector<std::string> none_;
};

const UnaryTerm* soleTerm(const Operand& o) {
  if (!o.Right.empty() || !o.Left->Right.empty()) return nullptr;
  return o.Left->Left.get();
}

// The column of an operand that is a bare column reference.
const std::string* bareColumn(const Operand& o) {
  const UnaryTerm* u = soleTerm(o);
  if (u == nullptr || u->Negated || !u->Primary->JPathExpr || !u->Primary->JPathExpr->column)
    return nullptr;
  return &*u->Primary->JPathExpr->column;
}

// The column of an operand that is CAST(column AS INT|INTEGER|FLOAT), and the cast.
const std::string* castColumn(const Operand& o, FieldFilter::Cast& cast) {
  const UnaryTerm* u = soleTerm(o);
  if (u == nullptr || u->Negated || !u->Primary->FuncCall) return nullptr;
  const FuncExpr& f = *u->Primary->FuncCall;
  if (f.kind != FuncKind::Cast || !f.ExprArg) return nullptr;
  std::string type = f.CastType;
  for (char& c : type) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (type == "INT" || type == "INTEGER") {
    cast = FieldFilter::Cast::Int;
  } else if (type == "FLOAT") {
    cast = FieldFilter::Cast::Float;
  } else {
    return nullptr;
  }
  // The argument is one bare column: one condition of one operand.
  const Expression& e = *f.ExprArg;
  if (e.And.size() != 1 || e.And[0]->Condition.size() != 1) return nullptr;
  const Condition& c = *e.And[0]->Condition[0];
  if (c.Not || c.Operand->ConditionRHS) return nullptr;
  return bareColumn(*c.Operand->Operand);
}

// The expression of an operand that is a parenthesised condition.
const Expression* parenthesised(const Operand& o) {
  const UnaryTerm* u = soleTerm(o);
  if (u == nullptr || u->Negated) return nullptr;
  const PrimaryTerm& p = *u->Primary;
  if (p.SubExpression) return p.SubExpression.get();
  if (p.ListExpr && p.ListExpr->Elements.size() == 1) return p.ListExpr->Elements[0].get();
  return nullptr;
}

// Literals, signs and arithmetic only: what evaluates the same for every row.
bool isConstant(const PrimaryTerm& p);
bool isConstant(const UnaryTerm& u) { return isConstant(u.Negated ? *u.Negated : *u.Primary); }
bool isConstant(const Operand& o) {
  if (!isConstant(*o.Left->Left)) return false;
  for (const auto& t : o.Left->Right) {
    if (!isConstant(*t.Right)) return false;
  }
  for (const auto& f : o.Right) {
    if (!isConstant(*f.Right->Left)) return false;
    for (const auto& t : f.Right->Right) {
      if (!isConstant(*t.Right)) return false;
    }
  }
  return true;
}
bool isConstant(const PrimaryTerm& p) { return p.Value != nullptr; }

std::optional<Value> constant(const Operand& o) {
  if (!isConstant(o)) return std::nullopt;
  NoFields none;
  auto v = evalNode(o, none);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<Op> opOf(std::string_view s) {
  if (s == "<") return Op::Lt;
  if (s == "<=") return Op::Le;
  if (s == ">") return Op::Gt;
  if (s == ">=") return Op::Ge;
  if (s == "=") return Op::Eq;
  if (s == "!=" || s == "<>") return Op::Ne;
  return std::nullopt;
}

template <class T>
bool ordered(Op op, const T& a, const T& b) {
  switch (op) {
    case Op::Lt:
      return a < b;
    case Op::Le:
      return a <= b;
    case Op::Gt:
      return a > b;
    case Op::Ge:
      return a >= b;
    case Op::Eq:
      return a == b;
    case Op::Ne:
      return a != b;
  }
  return false;
}

Verdict verdictOf(bool b) { return b ? Verdict::True : Verdict::False; }

// A field's number (an INT `i` or a FLOAT `d`) against a numeric constant: INT with INT exactly,
// else as floats, "=" and "!=" within 1e-6.
Verdict compareNumbers(Op op, bool swapped, bool isInt, std::int64_t i, double d, const Value& c) {
  if (isInt && c.kind() == Kind::Int) {
    const std::int64_t k = *c.ToInt();
    return verdictOf(swapped ? ordered(op, k, i) : ordered(op, i, k));
  }
  const double a = isInt ? static_cast<double>(i) : d;
  const double b = *c.ToFloat();
  if (op == Op::Eq) return verdictOf(std::fabs(a - b) < 1e-6);
  if (op == Op::Ne) return verdictOf(std::fabs(a - b) > 1e-6);
  return verdictOf(swapped ? ordered(op, b, a) : ordered(op, a, b));
}

std::optional<Node> compile(const Expression& e);

std::optional<Node> compileCondition(const Condition& c) {
  if (c.Not) {
    auto kid = compileCondition(*c.Not);
    if (!kid) return std::nullopt;
    Node n;
    n.k = Node::K::Not;
    n.kids.push_back(std::move(*kid));
    return n;
  }
  const ConditionOperand& co = *c.Operand;
  if (!co.ConditionRHS) {
    // A parenthesised condition passes its value through.
    const Expression* sub = parenthesised(*co.Operand);
    if (sub == nullptr) return std::nullopt;
    return compile(*sub);
  }
  const ConditionRHS& rhs = *co.ConditionRHS;
  if (rhs.Compare) {
    auto op = opOf(rhs.Compare->Operator);
    if (!op) return std::nullopt;
    Node n;
    n.k = Node::K::Cmp;
    n.op = *op;
    const Operand* other = rhs.Compare->Operand.get();
    auto column = [&](const Operand& o) {
      const std::string* c = bareColumn(o);
      return c != nullptr ? c : castColumn(o, n.cast);
    };
    const std::string* col = column(*co.Operand);
    if (col == nullptr) {
      col = column(*rhs.Compare->Operand);
      other = co.Operand.get();
      n.swapped = true;
    }
    if (col == nullptr) return std::nullopt;
    auto v = constant(*other);
    if (!v) return std::nullopt;
    switch (v->kind()) {
      case Kind::String:
      case Kind::Bool:
        // A cast value is typed: against a text or a boolean it takes the full evaluation.
        if (n.cast != FieldFilter::Cast::None) return std::nullopt;
        break;
      case Kind::Int:
      case Kind::Float:
        break;
      default:
        return std::nullopt;
    }
    n.column = *col;
    n.constant = std::move(*v);
    return n;
  }
  if (rhs.Like) {
    const std::string* col = bareColumn(*co.Operand);
    if (col == nullptr) return std::nullopt;
    auto p = constant(*rhs.Like->Pattern);
    if (!p || p->kind() != Kind::String) return std::nullopt;
    Node n;
    n.k = Node::K::Like;
    n.column = *col;
    n.negated = rhs.Like->Not;
    std::string escape;
    if (rhs.Like->EscapeChar) {
      auto e = constant(*rhs.Like->EscapeChar);
      if (!e || e->kind() != Kind::String || csvp::RuneCount(e->text()) > 1) return std::nullopt;
      escape = std::string(e->text());
    }
    // A pattern that fails, fails for every text: the full evaluation reports it.
    auto like = LikePattern::Compile(p->text(), escape);
    if (!like) return std::nullopt;
    n.like = std::move(*like);
    return n;
  }
  return std::nullopt;
}

Node single(Node n, Node::K k) {
  if (n.kids.size() == 1) return std::move(n.kids[0]);
  n.k = k;
  return n;
}

std::optional<Node> compile(const Expression& e) {
  Node any;
  for (const auto& a : e.And) {
    Node all;
    for (const auto& c : a->Condition) {
      auto kid = compileCondition(*c);
      if (!kid) return std::nullopt;
      all.kids.push_back(std::move(*kid));
    }
    any.kids.push_back(single(std::move(all), Node::K::All));
  }
  if (any.kids.empty()) return std::nullopt;
  return single(std::move(any), Node::K::Any);
}

// Whether the test decides every row, whatever its fields.
bool alwaysDecided(const Node& n) {
  switch (n.k) {
    case Node::K::Any:
    case Node::K::All:
    case Node::K::Not:
      return std::all_of(n.kids.begin(), n.kids.end(), alwaysDecided);
    case Node::K::Cmp:
      // A known column against a text with "=" or "!=": its field, or NULL past the row's end.
      return n.pos && n.cast == FieldFilter::Cast::None && n.constant.kind() == Kind::String &&
             (n.op == Op::Eq || n.op == Op::Ne);
    case Node::K::Like:
      break;
  }
  return false;
}

std::string requiredText(const Node& n) {
  switch (n.k) {
    case Node::K::Cmp:
      // A field equal to the text contains it; a field past the row's end is NULL: false.
      if (n.pos && n.cast == FieldFilter::Cast::None && n.constant.kind() == Kind::String &&
          n.op == Op::Eq)
        return std::string(n.constant.text());
      return {};
    case Node::K::All:
      // One false operand makes the whole false, once no other operand can be undecided.
      for (std::size_t i = 0; i < n.kids.size(); ++i) {
        std::string t = requiredText(n.kids[i]);
        if (t.empty()) continue;
        bool others = true;
        for (std::size_t k = 0; k < n.kids.size() && others; ++k)
          others = k == i || alwaysDecided(n.kids[k]);
        if (others) return t;
      }
      return {};
    case Node::K::Any:
      if (n.kids.size() == 1) return requiredText(n.kids[0]);
      return {};
    case Node::K::Not:
    case Node::K::Like:
      break;
  }
  return {};
}

void bind(Node& n, const FieldFilter::Finder& find) {
  if (n.k == Node::K::Cmp || n.k == Node::K::Like) n.pos = find(n.column);
  for (Node& k : n.kids) bind(k, find);
}

}  // namespace

std::unique_ptr<FieldFilter> FieldFilter::Compile(const Expression& where) {
  auto root = compile(where);
  if (!root) return nullptr;
  auto f = std::make_unique<FieldFilter>();
  f->root_ = std::move(*root);
  return f;
}

void FieldFilter::Bind(const Finder& find) { bind(root_, find); }

std::string FieldFilter::RequiredText() const { return requiredText(root_); }

Verdict FieldFilter::Test(std::span<const std::string_view> fields) const {
  return test(root_, fields);
}

Verdict FieldFilter::test(const Node& n, std::span<const std::string_view> fields) const {
  auto verdict = [](bool b) { return b ? Verdict::True : Verdict::False; };
  switch (n.k) {
    case Node::K::Any:
    case Node::K::All: {
      // Every operand is evaluated, as the full evaluation does (any of them may fail).
      const bool any = n.k == Node::K::Any;
      bool result = !any;
      for (const Node& k : n.kids) {
        const Verdict v = test(k, fields);
        if (v == Verdict::Undecided) return v;
        result = any ? (result || v == Verdict::True) : (result && v == Verdict::True);
      }
      return verdict(result);
    }
    case Node::K::Not: {
      const Verdict v = test(n.kids[0], fields);
      if (v == Verdict::Undecided) return v;
      return verdict(v == Verdict::False);
    }
    case Node::K::Like: {
      // A missing field is NULL, which LIKE refuses.
      if (!n.pos || *n.pos >= fields.size()) return Verdict::Undecided;
      const bool m = n.like->Match(fields[*n.pos]);
      return verdict(n.negated ? !m : m);
    }
    case Node::K::Cmp:
      break;
  }
  if (!n.pos) return Verdict::Undecided;  // an unknown column fails
  const Op op = n.op;
  if (*n.pos >= fields.size()) {
    // The field is NULL, which no CAST to a number takes; the constant is not NULL: only "=" and
    // "!=" compare them.
    if (n.cast != Cast::None) return Verdict::Undecided;
    if (op == Op::Eq) return Verdict::False;
    if (op == Op::Ne) return Verdict::True;
    return Verdict::Undecided;
  }
  const std::string_view t = fields[*n.pos];
  const Value& c = n.constant;
  const bool sw = n.swapped;
  if (n.cast != Cast::None) {
    // CAST of a field: the cast's reading, then two numbers compared.
    const std::string_view trimmed = csvp::TrimWhiteSpace(t);
    if (n.cast == Cast::Int) {
      std::int64_t i = 0;
      if (auto x = ParseInt(trimmed)) {
        i = *x;
      } else if (auto d = ParseFloat(trimmed)) {
        // Truncated toward zero; out of the range of INT the cast fails.
        if (!std::isfinite(*d)) return Verdict::Undecided;
        const double tr = std::trunc(*d);
        if (tr < -9223372036854775808.0 || tr >= 9223372036854775808.0) return Verdict::Undecided;
        i = static_cast<std::int64_t>(tr);
      } else {
        return Verdict::Undecided;
      }
      return compareNumbers(op, sw, true, i, static_cast<double>(i), c);
    }
    auto d = ParseFloat(trimmed);
    if (!d) return Verdict::Undecided;
    return compareNumbers(op, sw, false, 0, *d, c);
  }
  switch (c.kind()) {
    case Kind::String: {
      // The field is read as a STRING, byte for byte.
      const std::string_view s = c.text();
      return verdict(sw ? ordered(op, s, t) : ordered(op, t, s));
    }
    case Kind::Bool: {
      auto b = BytesToBool(t);
      if (!b || (op != Op::Eq && op != Op::Ne)) return Verdict::Undecided;
      return verdict((*b == *c.ToBool()) == (op == Op::Eq));
    }
    case Kind::Int:
    case Kind::Float:
      break;
    default:
      return Verdict::Undecided;
  }
  // A number: the field reads as an INT if it can, else as a FLOAT.
  const std::string_view trimmed = csvp::TrimWhiteSpace(t);
  if (auto i = ParseInt(trimmed)) return compareNumbers(op, sw, true, *i, 0, c);
  if (auto d = ParseFloat(trimmed)) return compareNumbers(op, sw, false, 0, *d, c);
  return Verdict::Undecided;
}

}  // namespace kelv::client::fs::sql
