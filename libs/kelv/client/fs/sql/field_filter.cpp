#include "libs/kelv/client/fs/sql/field_filter.hpp"

#include <cmath>

#include "libs/kelv/client/fs/csvparser/utf8.hpp"
#include "libs/kelv/client/fs/sql/statement.hpp"

namespace kelv::client::fs::sql {

namespace u8 = kelv::csvparser;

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
    const std::string* col = bareColumn(*co.Operand);
    if (col == nullptr) {
      col = bareColumn(*rhs.Compare->Operand);
      other = co.Operand.get();
      n.swapped = true;
    }
    if (col == nullptr) return std::nullopt;
    auto v = constant(*other);
    if (!v) return std::nullopt;
    switch (v->kind()) {
      case Kind::String:
      case Kind::Int:
      case Kind::Float:
      case Kind::Bool:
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
    n.pattern = std::string(p->text());
    if (rhs.Like->EscapeChar) {
      auto e = constant(*rhs.Like->EscapeChar);
      if (!e || e->kind() != Kind::String || u8::RuneCount(e->text()) > 1) return std::nullopt;
      n.escape = std::string(e->text());
    }
    // A pattern that fails, fails for every text: the full evaluation reports it.
    if (!evalSQLLike("", n.pattern, n.escape)) return std::nullopt;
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
      auto m = evalSQLLike(fields[*n.pos], n.pattern, n.escape);
      if (!m) return Verdict::Undecided;
      return verdict(n.negated ? !*m : *m);
    }
    case Node::K::Cmp:
      break;
  }
  if (!n.pos) return Verdict::Undecided;  // an unknown column fails
  const Op op = n.op;
  if (*n.pos >= fields.size()) {
    // The field is NULL, the constant is not: only "=" and "!=" compare them.
    if (op == Op::Eq) return Verdict::False;
    if (op == Op::Ne) return Verdict::True;
    return Verdict::Undecided;
  }
  const std::string_view t = fields[*n.pos];
  const Value& c = n.constant;
  const bool sw = n.swapped;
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
  const std::string_view trimmed = u8::TrimWhiteSpace(t);
  double a = 0;
  if (auto i = ParseInt(trimmed)) {
    if (c.kind() == Kind::Int) {
      const std::int64_t k = *c.ToInt();
      return verdict(sw ? ordered(op, k, *i) : ordered(op, *i, k));
    }
    a = static_cast<double>(*i);
  } else if (auto d = ParseFloat(trimmed)) {
    a = *d;
  } else {
    return Verdict::Undecided;
  }
  const double b = *c.ToFloat();
  if (op == Op::Eq) return verdict(std::fabs(a - b) < 1e-6);
  if (op == Op::Ne) return verdict(std::fabs(a - b) > 1e-6);
  return verdict(sw ? ordered(op, b, a) : ordered(op, a, b));
}

}  // namespace kelv::client::fs::sql
