// The recursive-descent parser of the SELECT dialect, over the tokens of lexer.hpp.
#include <algorithm>
#include <array>

#include "libs/kelv/client/fs/sql/ast.hpp"
#include "libs/kelv/client/fs/sql/lexer.hpp"

namespace kelv::client::fs::sql {

namespace {

// Each grammar method starts at the token under p_ and leaves p_ on the first token it did not
// take. Precedence comes from the call chain: expression (OR), andCondition, condition (NOT,
// comparisons), operand (+ -), multOp (* / %), unaryTerm, primaryTerm, and back to expression
// inside parentheses. A failure does not rewind p_, so a Parser serves one parse.
class Parser {
 public:
  // The tokens must come from lex: cur() and at() need a list that is not empty and ends in End.
  explicit Parser(std::vector<Token> toks) : t_(std::move(toks)) {}

  base::Result<Ptr<Select>> select() {
    auto sel = std::make_unique<Select>();
    if (auto r = word("SELECT"); !r) return fail(r.error());
    // The star stands alone: "SELECT *, a" fails because FROM must come next.
    if (op("*")) {
      sel->Expression.All = true;
    } else {
      do {
        AliasedExpression ae;
        auto e = expression();
        if (!e) return fail(e.error());
        ae.Expression = std::move(*e);
        // A column's alias needs AS, while the table's alias below may follow directly.
        if (isWord("AS")) {
          ++p_;
          auto id = ident();
          if (!id) return fail(id.error());
          ae.As = *id;
        }
        sel->Expression.Expressions.push_back(std::move(ae));
      } while (op(","));
    }
    if (auto r = word("FROM"); !r) return fail(r.error());
    auto path = jsonPath();
    if (!path) return fail(path.error());
    sel->From.Table = std::move(*path);
    if (isWord("AS")) {
      ++p_;
      auto id = ident();
      if (!id) return fail(id.error());
      sel->From.As = *id;
    } else if (cur().kind == Tok::Ident) {
      // WHERE and LIMIT are keywords and not Ident tokens, so they are not mistaken for an alias.
      sel->From.As = cur().text;
      ++p_;
    }
    if (isWord("WHERE")) {
      ++p_;
      auto e = expression();
      if (!e) return fail(e.error());
      sel->Where = std::move(*e);
    }
    if (isWord("LIMIT")) {
      ++p_;
      // Any single literal is accepted here, even a string. A minus sign is not part of a literal,
      // so "LIMIT -1" fails.
      auto l = litValue();
      if (!l) return fail(l.error());
      sel->Limit = std::move(*l);
    }
    // Without this check, trailing text such as an ORDER BY would be silently ignored.
    if (auto r = end(); !r) return fail(r.error());
    return sel;
  }

  base::Result<Ptr<Expression>> wholeExpression() {
    auto e = expression();
    if (!e) return e;
    if (auto r = end(); !r) return fail(r.error());
    return e;
  }

 private:
  // Rewraps an error so that it converts to whatever Result type the calling method returns.
  template <class E>
  std::unexpected<base::Error> fail(E&& e) {
    return std::unexpected(base::Error(std::forward<E>(e)));
  }
  // p_ stays within the list because steps that advance it have first matched a token other than
  // End.
  const Token& cur() const { return t_[p_]; }
  // Looking past the last token yields End again, so a look two tokens ahead needs no length
  // check.
  const Token& at(std::size_t k) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
  // Compares the upper-cased value, so w must be upper case and "where" in the query still
  // matches. The kind has to be tested too, or the string 'AND' would pass for the word.
  bool isWord(std::string_view w, std::size_t k = 0) const {
    const Token& t = at(k);
    return (t.kind == Tok::Keyword || t.kind == Tok::Timeword) && t.value == w;
  }
  bool isOp(std::string_view o, std::size_t k = 0) const {
    const Token& t = at(k);
    return t.kind == Tok::Operator && t.text == o;
  }
  // Takes the operator if it is there, whereas isOp only looks.
  bool op(std::string_view o) {
    if (!isOp(o)) return false;
    ++p_;
    return true;
  }
  // Describes the token under p_, so a caller that finds the fault further on moves p_ there
  // first.
  base::Error unexpected(std::string_view expected) const {
    const Token& t = cur();
    if (t.kind == Tok::End)
      return base::Error(
          fmt::format("{}:{}: unexpected end of input (expected {})", t.line, t.col, expected));
    return base::Error(fmt::format("{}:{}: unexpected token {} (expected {})", t.line, t.col,
                                   Quote(t.text), expected));
  }
  base::Result<void> word(std::string_view w) {
    if (!isWord(w)) return std::unexpected(unexpected(fmt::format("\"{}\"", w)));
    ++p_;
    return {};
  }
  base::Result<void> expectOp(std::string_view o) {
    if (!op(o)) return std::unexpected(unexpected(fmt::format("\"{}\"", o)));
    return {};
  }
  base::Result<void> end() const {
    if (cur().kind != Tok::End) return std::unexpected(unexpected("end of statement"));
    return {};
  }
  // Accepts only a bare name: a quoted one is refused as an alias.
  base::Result<std::string> ident() {
    if (cur().kind != Tok::Ident) return std::unexpected(unexpected("<ident>"));
    return t_[p_++].text;
  }
  // Counts the nesting of expressions so that deep input fails instead of exhausting the stack.
  struct Depth {
    // Counting in the constructor and destructor restores the level on each early return as well.
    explicit Depth(int& d) : d_(d) { ++d_; }
    ~Depth() { --d_; }
    int& d_;
  };
  base::Result<void> checkDepth() const {
    // The level has already been counted, so exactly kMaxDepth levels are accepted.
    if (depth_ > kMaxDepth) {
      return base::failf("{}:{}: expressions nested deeper than {}", cur().line, cur().col,
                         kMaxDepth);
    }
    return {};
  }

  // Gives the OR of its parts: "a OR b AND c" has two entries, the second holding two conditions.
  // A lone term is still wrapped at each level, so readers of the tree find the same nesting.
  base::Result<Ptr<Expression>> expression() {
    Depth d(depth_);
    if (auto r = checkDepth(); !r) return fail(r.error());
    auto e = std::make_unique<Expression>();
    for (;;) {
      auto a = andCondition();
      if (!a) return fail(a.error());
      e->And.push_back(std::move(*a));
      if (!isWord("OR")) break;
      ++p_;
    }
    return e;
  }

  // In "a BETWEEN 1 AND 2 AND b" the first AND is taken by conditionRHS as part of BETWEEN, and
  // only the second reaches this loop.
  base::Result<Ptr<AndCondition>> andCondition() {
    auto a = std::make_unique<AndCondition>();
    for (;;) {
      auto c = condition();
      if (!c) return fail(c.error());
      a->Condition.push_back(std::move(*c));
      if (!isWord("AND")) break;
      ++p_;
    }
    return a;
  }

  // NOT covers the comparison after it but not a following AND: "NOT a = 1 AND b" reads as (NOT (a
  // = 1)) AND b.
  base::Result<Ptr<Condition>> condition() {
    auto c = std::make_unique<Condition>();
    if (isWord("NOT")) {
      // NOT calls condition() again without going through expression(), so it counts a level of
      // its own. "NOT (a)" reaches three: the outer expression, the NOT and the inner expression.
      Depth d(depth_);
      if (auto r = checkDepth(); !r) return fail(r.error());
      ++p_;
      auto n = condition();
      if (!n) return fail(n.error());
      c->Not = std::move(*n);
      return c;
    }
    auto co = std::make_unique<ConditionOperand>();
    auto o = operand();
    if (!o) return fail(o.error());
    co->Operand = std::move(*o);
    auto rhs = conditionRHS();
    if (!rhs) return fail(rhs.error());
    co->ConditionRHS = std::move(*rhs);
    c->Operand = std::move(co);
    return c;
  }

  // Reads what follows the left operand, if anything. The result sets one of Compare, Between, In
  // or Like.
  base::Result<Ptr<ConditionRHS>> conditionRHS() {
    // The order does not matter, as isOp compares whole tokens and the lexer has already joined <=
    // and its like.
    static constexpr std::string_view cmp[] = {"<>", "<=", ">=", "=", "<", ">", "!="};
    for (std::string_view o : cmp) {
      if (isOp(o)) {
        ++p_;
        auto c = std::make_unique<Compare>();
        c->Operator = std::string(o);
        // The right side is an operand and not a condition, so comparisons do not chain: "a = b =
        // c" stops at the second sign.
        auto r = operand();
        if (!r) return fail(r.error());
        c->Operand = std::move(*r);
        auto rhs = std::make_unique<ConditionRHS>();
        rhs->Compare = std::move(c);
        return rhs;
      }
    }
    // Looks one token past NOT before taking it. There is no such form for IN, which is negated
    // from the front: NOT a IN (1, 2).
    const bool negated = isWord("NOT") && (isWord("BETWEEN", 1) || isWord("LIKE", 1));
    if (isWord("BETWEEN") || (negated && isWord("BETWEEN", 1))) {
      auto b = std::make_unique<Between>();
      b->Not = negated;
      p_ += negated ? 2 : 1;
      // Bounds are operands, which stop at AND; reading them with expression() would swallow the
      // AND between them.
      auto s = operand();
      if (!s) return fail(s.error());
      b->Start = std::move(*s);
      if (auto r = word("AND"); !r) return fail(r.error());
      auto e = operand();
      if (!e) return fail(e.error());
      b->End = std::move(*e);
      auto rhs = std::make_unique<ConditionRHS>();
      rhs->Between = std::move(b);
      return rhs;
    }
    if (isWord("IN")) {
      ++p_;
      auto in = std::make_unique<In>();
      // A term, so the right side can be a parenthesised list or a path.
      auto t = primaryTerm();
      if (!t) return fail(t.error());
      in->ListExpression = std::move(*t);
      auto rhs = std::make_unique<ConditionRHS>();
      rhs->In = std::move(in);
      return rhs;
    }
    if (isWord("LIKE") || (negated && isWord("LIKE", 1))) {
      auto l = std::make_unique<Like>();
      l->Not = negated;
      p_ += negated ? 2 : 1;
      auto pat = operand();
      if (!pat) return fail(pat.error());
      l->Pattern = std::move(*pat);
      // EscapeChar stays null when the clause is absent.
      if (isWord("ESCAPE")) {
        ++p_;
        auto e = operand();
        if (!e) return fail(e.error());
        l->EscapeChar = std::move(*e);
      }
      auto rhs = std::make_unique<ConditionRHS>();
      rhs->Like = std::move(l);
      return rhs;
    }
    // A null pointer is a success here: the operand stands alone as the condition, as in "WHERE
    // _1". Callers must tell it from an error.
    return Ptr<ConditionRHS>();
  }

  // Keeps the first term in Left and the others with their signs in written order: 10 - 4 - 3
  // becomes 10, then -4, then -3, which taken from the left gives 3.
  base::Result<Ptr<Operand>> operand() {
    auto o = std::make_unique<Operand>();
    auto m = multOp();
    if (!m) return fail(m.error());
    o->Left = std::move(*m);
    while (isOp("+") || isOp("-")) {
      OpFactor f;
      f.Op = t_[p_++].text;
      auto r = multOp();
      if (!r) return fail(r.error());
      f.Right = std::move(*r);
      o->Right.push_back(std::move(f));
    }
    return o;
  }

  // Grouping products below the sums makes 1 + 2 * 2 the sum of 1 and a product, thus 5. The step
  // [*] in a path is one token and is not seen here as a multiplication.
  base::Result<Ptr<MultOp>> multOp() {
    auto m = std::make_unique<MultOp>();
    auto u = unaryTerm();
    if (!u) return fail(u.error());
    m->Left = std::move(*u);
    while (isOp("*") || isOp("/") || isOp("%")) {
      OpUnaryTerm f;
      f.Op = t_[p_++].text;
      auto r = unaryTerm();
      if (!r) return fail(r.error());
      f.Right = std::move(*r);
      m->Right.push_back(std::move(f));
    }
    return m;
  }

  base::Result<Ptr<UnaryTerm>> unaryTerm() {
    auto u = std::make_unique<UnaryTerm>();
    // Takes one minus, since what follows must be a primary term: "- -1" fails, while "-(-1)"
    // parses.
    if (op("-")) {
      auto t = primaryTerm();
      if (!t) return fail(t.error());
      u->Negated = std::move(*t);
      return u;
    }
    auto t = primaryTerm();
    if (!t) return fail(t.error());
    u->Primary = std::move(*t);
    return u;
  }

  base::Result<Ptr<LitValue>> litValue() {
    auto l = std::make_unique<LitValue>();
    // Refers to the token itself and not to the cursor, so it stays valid as p_ moves; t_ is not
    // changed during a parse.
    const Token& t = cur();
    if (t.kind == Tok::Float || t.kind == Tok::Int) {
      // A number is held as a double; one past its range has no value to hold (an integer
      // past 64 bits within it is simply a double). Too small reads as zero.
      const std::optional<double> d = ParseFloat(t.text);
      // Holding integers as doubles rounds large ones: 9007199254740993 is kept as
      // 9007199254740992.
      if (!d) return base::failf("{}:{}: number {} is out of range", t.line, t.col, t.text);
      (t.kind == Tok::Float ? l->Float : l->Int) = *d;
    } else if (t.kind == Tok::LitString) {
      l->String = t.value;
    } else if (isWord("TRUE") || isWord("FALSE")) {
      l->Boolean = t.value == "TRUE";
    } else if (isWord("NULL")) {
      l->Null = true;
    } else {
      return fail(unexpected("a literal"));
    }
    // Advances only after a literal was recognised, which leaves p_ on the offending token for the
    // error above.
    ++p_;
    return l;
  }

  // Takes a name and then as many steps as fit. In s[*].a['b'][0] there are four: an array
  // wildcard, the key a, the key b and the index 0. The first token that fits no step ends the
  // path without an error and is left to the caller.
  base::Result<Ptr<JSONPath>> jsonPath() {
    auto jp = std::make_unique<JSONPath>();
    if (cur().kind == Tok::Ident) {
      jp->BaseKey.Unquoted = cur().text;
    } else if (cur().kind == Tok::QuotIdent) {
      jp->BaseKey.Quoted = cur().value;
    } else {
      return fail(unexpected("<ident> or <quotident>"));
    }
    ++p_;
    for (;;) {
      JSONPathElement el;
      if (isOp("[") && at(1).kind == Tok::LitString) {
        if (!isOp("]", 2)) {
          // Moves to the token found where the bracket should close, so that the message names
          // that one.
          p_ += 2;
          return fail(unexpected("\"]\""));
        }
        // One side of ObjectKey is set and the other left empty; String() relies on that to choose
        // how to write the key.
        el.Key = ObjectKey{at(1).value, std::nullopt};
        // Passes the bracket, the key and the closing bracket together, as all three were checked
        // by looking ahead.
        p_ += 3;
      } else if (isOp(".") && (at(1).kind == Tok::Ident || at(1).kind == Tok::QuotIdent)) {
        // A reserved word is not an Ident, so a key such as count must be quoted after the dot.
        Identifier id;
        if (at(1).kind == Tok::Ident) {
          id.Unquoted = at(1).text;
        } else {
          id.Quoted = at(1).value;
        }
        el.Key = ObjectKey{std::nullopt, std::move(id)};
        p_ += 2;
      } else if (isOp("[") && at(1).kind == Tok::Int) {
        // A minus is a separate token, so the index cannot be negative; one above
        // 9223372036854775807 is refused.
        auto idx = ParseInt(at(1).text);
        if (!idx)
          return base::failf("{}:{}: path index {} out of range", at(1).line, at(1).col,
                             at(1).text);
        if (!isOp("]", 2)) {
          p_ += 2;
          return fail(unexpected("\"]\""));
        }
        el.Index = *idx;
        p_ += 3;
      } else if (isOp(".*")) {
        el.ObjectWildcard = true;
        ++p_;
      } else if (isOp("[*]")) {
        el.ArrayWildcard = true;
        ++p_;
      } else {
        break;
      }
      jp->PathExpr.push_back(std::move(el));
    }
    return jp;
  }

  // The kind of the first token picks the branch. Tokens are taken only once a branch is chosen,
  // so the final error points at the start of the term.
  base::Result<Ptr<PrimaryTerm>> primaryTerm() {
    auto pt = std::make_unique<PrimaryTerm>();
    const Token& t = cur();
    if (t.kind == Tok::Float || t.kind == Tok::Int || t.kind == Tok::LitString || isWord("TRUE") ||
        isWord("FALSE") || isWord("NULL")) {
      auto l = litValue();
      if (!l) return fail(l.error());
      pt->Value = std::move(*l);
      return pt;
    }
    if (t.kind == Tok::Ident || t.kind == Tok::QuotIdent) {
      auto jp = jsonPath();
      if (!jp) return fail(jp.error());
      pt->JPathExpr = std::move(*jp);
      return pt;
    }
    // Grouping and lists share one node: (a) is a ListExpr with a single element. An empty pair of
    // brackets fails, as at least one expression is read.
    if (isOp("(") || isOp("[")) {
      // Noted before p_ moves, so that a list closes with the bracket that matches its opening.
      const std::string close = isOp("(") ? ")" : "]";
      ++p_;
      auto l = std::make_unique<ListExpr>();
      do {
        auto e = expression();
        if (!e) return fail(e.error());
        l->Elements.push_back(std::move(*e));
      } while (op(","));
      if (auto r = expectOp(close); !r) return fail(r.error());
      pt->ListExpr = std::move(l);
      return pt;
    }
    if (t.kind == Tok::Keyword) {
      auto f = funcExpr();
      if (!f) return fail(f.error());
      // Null means that the keyword names no function, and it falls through to the error below.
      if (*f) {
        pt->FuncCall = std::move(*f);
        return pt;
      }
    }
    return fail(unexpected("a term"));
  }

  // A function call: the name picks the grammar of the arguments between the parentheses that
  // every call has. Null when the keyword names no function.
  base::Result<Ptr<FuncExpr>> funcExpr() {
    using Args = base::Result<void> (Parser::*)(FuncExpr&);
    struct Function {
      std::string_view name;
      FuncKind kind;
      Args args;
    };
    // A new function needs its name in upper case here and, to be read as a keyword, in the
    // lexer's list too. The number and types of arguments are not checked by this table.
    static constexpr Function functions[] = {
        {"AVG", FuncKind::Simple, &Parser::listArgs},
        {"MAX", FuncKind::Simple, &Parser::listArgs},
        {"MIN", FuncKind::Simple, &Parser::listArgs},
        {"SUM", FuncKind::Simple, &Parser::listArgs},
        {"COALESCE", FuncKind::Simple, &Parser::listArgs},
        {"NULLIF", FuncKind::Simple, &Parser::listArgs},
        {"TO_STRING", FuncKind::Simple, &Parser::listArgs},
        {"TO_TIMESTAMP", FuncKind::Simple, &Parser::listArgs},
        {"UTCNOW", FuncKind::Simple, &Parser::listArgs},
        {"CHAR_LENGTH", FuncKind::Simple, &Parser::listArgs},
        {"CHARACTER_LENGTH", FuncKind::Simple, &Parser::listArgs},
        {"LOWER", FuncKind::Simple, &Parser::listArgs},
        {"UPPER", FuncKind::Simple, &Parser::listArgs},
        {"COUNT", FuncKind::Count, &Parser::countArgs},
        {"CAST", FuncKind::Cast, &Parser::castArgs},
        {"SUBSTRING", FuncKind::Substring, &Parser::substringArgs},
        {"EXTRACT", FuncKind::Extract, &Parser::extractArgs},
        {"TRIM", FuncKind::Trim, &Parser::trimArgs},
        {"DATE_ADD", FuncKind::DateAdd, &Parser::dateArgs},
        {"DATE_DIFF", FuncKind::DateDiff, &Parser::dateArgs},
    };
    // Refers into the token list, so it survives the advance of p_.
    const std::string& name = cur().value;
    const Function* fn = std::find_if(std::begin(functions), std::end(functions),
                                      [&](const Function& f) { return f.name == name; });
    // Returns before anything is consumed, so the caller can report the keyword itself.
    if (fn == std::end(functions)) return Ptr<FuncExpr>();
    auto f = std::make_unique<FuncExpr>();
    // Must be set before the arguments are read, because dateArgs uses it to choose between its
    // two forms.
    f->kind = fn->kind;
    if (fn->kind == FuncKind::Simple) f->FunctionName = cur().text;
    ++p_;
    if (auto r = expectOp("("); !r) return fail(r.error());
    if (auto r = (this->*fn->args)(*f); !r) return fail(r.error());
    if (auto r = expectOp(")"); !r) return fail(r.error());
    return f;
  }

  // The arguments of a call, after its "(" up to its ")".

  // Expressions separated by ",", maybe none.
  base::Result<void> listArgs(FuncExpr& f) {
    // An empty list is valid syntax, as UTCNOW() needs.
    if (isOp(")")) return {};
    do {
      auto e = expression();
      if (!e) return fail(e.error());
      f.ArgsList.push_back(std::move(*e));
    } while (op(","));
    return {};
  }

  // "*" or an expression.
  base::Result<void> countArgs(FuncExpr& f) {
    if (op("*")) f.StarArg = true;
    if (!isOp(")")) {
      auto e = expression();
      if (!e) return fail(e.error());
      f.ExprArg = std::move(*e);
    }
    // Refuses COUNT(), where neither a star nor an expression was read.
    if (!f.StarArg && !f.ExprArg) return fail(unexpected("\"*\" or an expression"));
    return {};
  }

  // An expression "AS" a type.
  base::Result<void> castArgs(FuncExpr& f) {
    // The expression ends by itself at AS, which continues no operand, condition or expression.
    auto e = expression();
    if (!e) return fail(e.error());
    f.ExprArg = std::move(*e);
    if (auto r = word("AS"); !r) return fail(r.error());
    static constexpr std::string_view types[] = {"BOOL",  "INT",     "INTEGER", "STRING",
                                                 "FLOAT", "DECIMAL", "NUMERIC", "TIMESTAMP"};
    if (cur().kind != Tok::Keyword ||
        std::find(std::begin(types), std::end(types), cur().value) == std::end(types)) {
      return fail(unexpected("a cast type"));
    }
    // Kept as written, so readers of CastType must allow for "int" as well as "INT".
    f.CastType = t_[p_++].text;
    return {};
  }

  // A term, then "FROM" a start ["FOR" a length], or "," a start ["," a length].
  base::Result<void> substringArgs(FuncExpr& f) {
    auto s = primaryTerm();
    if (!s) return fail(s.error());
    f.Term = std::move(*s);
    // Fixes the form for the rest of the call: "SUBSTRING(a FROM 1, 2)" fails at the comma. Each
    // form also fills its own fields, From and For or Arg2 and Arg3.
    const bool words = isWord("FROM");
    if (!words && !op(",")) return fail(unexpected("\"FROM\" or \",\""));
    // The comma was already taken by op() in the test above; FROM was only looked at.
    if (words) ++p_;
    auto a = operand();
    if (!a) return fail(a.error());
    (words ? f.From : f.Arg2) = std::move(*a);
    if (words ? isWord("FOR") : isOp(",")) {
      ++p_;
      auto b = operand();
      if (!b) return fail(b.error());
      (words ? f.For : f.Arg3) = std::move(*b);
    }
    return {};
  }

  // A time part "FROM" a term.
  base::Result<void> extractArgs(FuncExpr& f) {
    // Accepts any Timeword, including the two time zone parts that dateArgs refuses.
    if (cur().kind != Tok::Timeword) return fail(unexpected("a time part"));
    f.Timeword = t_[p_++].text;
    if (auto r = word("FROM"); !r) return fail(r.error());
    auto t = primaryTerm();
    if (!t) return fail(t.error());
    f.Term = std::move(*t);
    return {};
  }

  // [LEADING | TRAILING | BOTH [characters] FROM] a term.
  base::Result<void> trimArgs(FuncExpr& f) {
    if (isWord("LEADING") || isWord("TRAILING") || isWord("BOTH")) {
      f.TrimWhere = t_[p_++].text;
      // Characters to trim may be given only after one of the three words: "TRIM(BOTH 'x' FROM a)"
      // and "TRIM(BOTH FROM a)" parse, but "TRIM('x' FROM a)" does not.
      if (!isWord("FROM")) {
        auto c = primaryTerm();
        if (!c) return fail(c.error());
        f.TrimChars = std::move(*c);
      }
      if (auto r = word("FROM"); !r) return fail(r.error());
    }
    auto t = primaryTerm();
    if (!t) return fail(t.error());
    f.Term = std::move(*t);
    return {};
  }

  // A date part "," a quantity (DATE_ADD) or a term (DATE_DIFF) "," a term.
  base::Result<void> dateArgs(FuncExpr& f) {
    const bool add = f.kind == FuncKind::DateAdd;
    static constexpr std::string_view parts[] = {"YEAR", "MONTH",  "DAY",
                                                 "HOUR", "MINUTE", "SECOND"};
    if (cur().kind != Tok::Timeword ||
        std::find(std::begin(parts), std::end(parts), cur().value) == std::end(parts)) {
      return fail(unexpected("a date part"));
    }
    f.Timeword = t_[p_++].text;
    if (auto r = expectOp(","); !r) return fail(r.error());
    if (add) {
      // The quantity may be computed, as in DATE_ADD(DAY, 1 + 1, t), whereas the terms of
      // DATE_DIFF need parentheses for that.
      auto q = operand();
      if (!q) return fail(q.error());
      f.Quantity = std::move(*q);
    } else {
      auto a = primaryTerm();
      if (!a) return fail(a.error());
      f.Term = std::move(*a);
    }
    if (auto r = expectOp(","); !r) return fail(r.error());
    // The last argument goes to Term for DATE_ADD, but to Term2 for DATE_DIFF, whose Term already
    // holds the first one.
    auto b = primaryTerm();
    if (!b) return fail(b.error());
    (add ? f.Term : f.Term2) = std::move(*b);
    return {};
  }

  std::vector<Token> t_;
  // Index of the next token to read; it only grows.
  std::size_t p_ = 0;
  // Open levels of expression() and NOT; back at zero when the parse returns, even on failure.
  int depth_ = 0;
};

}  // namespace

// Builds the text on the first call and keeps it, so steps changed after that would not show. The
// reference points into this node and must not outlive it. Steps keep their written form: .b and
// ['b'] give different texts.
const std::string& JSONPath::String() const {
  if (!pathString) {
    std::string s = BaseKey.String();
    for (const JSONPathElement& e : PathExpr) {
      if (e.Key) {
        s += e.Key->Lit ? fmt::format("['{}']", *e.Key->Lit) : "." + e.Key->ID->String();
      } else if (e.Index) {
        s += fmt::format("[{}]", *e.Index);
      } else if (e.ObjectWildcard) {
        s += ".*";
      } else {
        s += "[*]";
      }
    }
    pathString = std::move(s);
  }
  return *pathString;
}

// Only a Simple call stores its name, in the query's own letter case, hence the upper-casing. The
// other kinds imply theirs.
std::string FuncExpr::getFunctionName() const {
  switch (kind) {
    case FuncKind::Simple:
      return upper(FunctionName);
    case FuncKind::Count:
      return "COUNT";
    case FuncKind::Cast:
      return "CAST";
    case FuncKind::Substring:
      return "SUBSTRING";
    case FuncKind::Extract:
      return "EXTRACT";
    case FuncKind::Trim:
      return "TRIM";
    case FuncKind::DateAdd:
      return "DATE_ADD";
    case FuncKind::DateDiff:
      return "DATE_DIFF";
  }
  return {};
}

// An error of the lexer is returned before any parsing, so a bad character late in the text wins
// over a syntax error before it.
base::Result<Ptr<Select>> ParseSelect(std::string_view text) {
  auto toks = lex(text);
  if (!toks) return std::unexpected(std::move(toks.error()));
  Parser p(std::move(*toks));
  return p.select();
}

// Parses a bare expression with no SELECT around it; text left over after it is an error.
base::Result<Ptr<Expression>> ParseExpression(std::string_view text) {
  auto toks = lex(text);
  if (!toks) return std::unexpected(std::move(toks.error()));
  Parser p(std::move(*toks));
  return p.wholeExpression();
}

}  // namespace kelv::client::fs::sql
