// Evaluation of the syntax tree over one input row, and the SQL functions.
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "libs/kelv/client/fs/csvparser/utf8.hpp"
#include "libs/kelv/client/fs/sql/statement.hpp"

namespace kelv::client::fs::sql {

namespace csvp = kelv::csvparser;

// Computes the value of a parsed expression for one record by walking the tree: OR over AND over
// conditions, then sums, products, unary terms and primary terms, which can lead back to a whole
// expression or into a SQL function. Values come back as base::Result, and the first error ends
// the walk. Field text can arrive as untyped bytes, so the operators and functions that need a
// number, a string or a timestamp convert it just before use. Aggregate calls are only read here,
// from totals gathered beforehand. LIKE patterns are compiled into a list of items and then
// matched against the text.
__extension__ typedef __int128 i128;

namespace {

using VR = base::Result<Value>;

base::Error plain(std::string t) { return base::Error(std::move(t)); }
// Already wrapped in std::unexpected, so one return statement serves functions with different
// Result types.
std::unexpected<base::Error> err(std::string t) { return std::unexpected(plain(std::move(t))); }

// Changes only a to z, whatever the locale, so that keywords such as cast types and date parts
// compare with upper-case spellings. Other bytes stay as they are.
std::string upperAscii(std::string_view s) {
  std::string u(s);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u;
}

// Declared ahead because the evaluators call each other in a circle: a primary term may hold a
// complete expression.
VR evalMultOp(const MultOp& m, const Record& r);
VR evalUnary(const UnaryTerm& u, const Record& r);
VR evalCondition(const Condition& c, const Record& r);
VR evalFunc(const FuncExpr& f, const Record& r);

// A single condition passes its value through untouched, so a plain number or text is not forced
// to be a boolean. With several, each must be a boolean and all are evaluated even after a false
// one, so an error in a later condition still fails the whole.
VR evalAnd(const AndCondition& a, const Record& r) {
  if (a.Condition.size() == 1) return evalCondition(*a.Condition[0], r);
  bool result = true;
  for (const auto& c : a.Condition) {
    auto v = evalCondition(*c, r);
    if (!v) return v;
    auto b = v->ToBool();
    if (!b) return err("expected bool");
    result = result && *b;
  }
  return Value::Bool(result);
}

// The characters of a text, each as its bytes (an invalid byte is one character).
std::vector<std::string_view> chars(std::string_view s) {
  // The views point into s, whose storage must outlive the result.
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const std::size_t n = csvp::DecodeRune(s).len;
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

// Takes copies, since type inference may rewrite both sides. A failed inference is ignored and the
// values are then compared as they stand.
bool inMatch(Value a, Value b) {
  (void)inferTypesForCmp(a, b);
  if (a.Equals(b)) return true;
  if (a.IsArray() && b.IsArray()) {
    const auto& x = *a.ToArray();
    const auto& y = *b.ToArray();
    if (x.size() != y.size()) return false;
    // Arrays match position by position, with the same inference and tolerance applied to the
    // elements: (1, 2) does not match (2, 1).
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!inMatch(x[i], y[i])) return false;
    }
    return true;
  }
  // Numbers that Equals tells apart still match when they differ by less than a millionth, so 0.3
  // matches 0.1 + 0.2.
  if (a.isNumeric() && b.isNumeric()) return std::fabs(*a.ToFloat() - *b.ToFloat()) < 1e-6;
  return false;
}

base::Error likeError(std::string cause) {
  // The empty message makes S3Error use the fixed text of the code; the specific reason travels as
  // the inner error.
  return S3Error(Code::LikeInvalidInputs, {}, plain(std::move(cause)));
}

// Evaluates a pattern or escape operand. A failure inside it is reported as a LIKE error holding
// only the text of the original, so the original code is lost.
base::Result<std::string> likeString(const Operand& o, const Record& r) {
  auto v = evalNode(o, r);
  if (!v) return std::unexpected(likeError(v.error().text()));
  v->bytesToString();
  auto s = v->ToString();
  if (!s) return std::unexpected(likeError("LIKE clause requires string arguments"));
  return std::string(*s);
}

// Without a right-hand side the operand's own value is returned, of whatever type. Otherwise the
// left side is evaluated once, first, and one of the four forms decides the boolean.
VR evalOperandCond(const ConditionOperand& co, const Record& r) {
  if (!co.ConditionRHS) return evalNode(*co.Operand, r);
  auto left = evalNode(*co.Operand, r);
  if (!left) return left;
  const ConditionRHS& rhs = *co.ConditionRHS;
  if (rhs.Compare) {
    auto right = evalNode(*rhs.Compare->Operand, r);
    if (!right) return std::unexpected(std::move(right.error()));
    auto b = left->compareOp(rhs.Compare->Operator, *right);
    if (!b) return std::unexpected(std::move(b.error()));
    VR out(std::in_place);
    out->setBool(*b);
    return out;
  }
  if (rhs.Between) {
    auto start = evalNode(*rhs.Between->Start, r);
    if (!start) return start;
    auto end = evalNode(*rhs.Between->End, r);
    if (!end) return end;
    // Both bounds are inclusive and both comparisons run, even when the first is false. For 5
    // BETWEEN 5 AND 9 the tests are 5 <= 5 and 5 <= 9; NOT inverts the combined answer, not the
    // separate tests.
    auto lo = start->compareOp("<=", *left);
    if (!lo) return std::unexpected(std::move(lo.error()));
    auto hi = left->compareOp("<=", *end);
    if (!hi) return std::unexpected(std::move(hi.error()));
    const bool in = *lo && *hi;
    return Value::Bool(rhs.Between->Not ? !in : in);
  }
  if (rhs.In) {
    auto list = evalNode(*rhs.In->ListExpression, r);
    if (!list) return list;
    // A list of one element evaluates to that element and not to an array, so x IN (5) takes the
    // single comparison below. An empty array matches nothing.
    if (const auto* arr = list->ToArray()) {
      for (const Value& e : *arr) {
        if (inMatch(*left, e)) return Value::Bool(true);
      }
      return Value::Bool(false);
    }
    return Value::Bool(inMatch(*left, *list));
  }
  if (rhs.Like) {
    if (left->kind() == Kind::Bytes) left->bytesToString();
    if (!left->ToString())
      return std::unexpected(likeError("LIKE clause requires string arguments"));
    auto pattern = likeString(*rhs.Like->Pattern, r);
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    std::string escape;
    if (rhs.Like->EscapeChar) {
      auto e = likeString(*rhs.Like->EscapeChar, r);
      if (!e) return std::unexpected(std::move(e.error()));
      // The limit counts characters, not bytes, so a multi-byte escape character is accepted. An
      // empty text is accepted too and means that there is no escape.
      if (csvp::RuneCount(*e) > 1)
        return std::unexpected(likeError("LIKE clause has invalid ESCAPE character"));
      escape = *e;
    }
    auto m = evalSQLLike(*left->ToString(), *pattern, escape);
    if (!m) return std::unexpected(std::move(m.error()));
    return Value::Bool(rhs.Like->Not ? !*m : *m);
  }
  return left;
}

VR evalCondition(const Condition& c, const Record& r) {
  if (c.Not) {
    auto v = evalCondition(*c.Not, r);
    if (!v) return v;
    auto b = v->ToBool();
    if (!b) return err("expected bool");
    return Value::Bool(!*b);
  }
  return evalOperandCond(*c.Operand, r);
}

// Folds from left to right into the first value: 8 / 4 * 2 becomes 2 and then 4. Both sides of a
// step are evaluated before arithOp sees them.
VR evalMultOp(const MultOp& m, const Record& r) {
  if (m.Right.empty()) return evalUnary(*m.Left, r);
  auto left = evalUnary(*m.Left, r);
  if (!left) return left;
  for (const OpUnaryTerm& t : m.Right) {
    auto right = evalUnary(*t.Right, r);
    if (!right) return std::unexpected(std::move(right.error()));
    if (auto e = left->arithOp(t.Op, *right); !e) return std::unexpected(std::move(e.error()));
  }
  return left;
}

VR evalUnary(const UnaryTerm& u, const Record& r) {
  if (!u.Negated) return evalNode(*u.Primary, r);
  auto v = evalNode(*u.Negated, r);
  if (!v) return v;
  // The outcome of the inference can be ignored because the numeric test that follows rejects
  // bytes that did not become a number.
  if (v->kind() == Kind::Bytes) (void)inferTypeForArithOp(*v);
  if (!v->isNumeric()) return err("cannot perform arithmetic on mismatched types");
  v->negate();
  return v;
}

VR evalLit(const LitValue& l) {
  if (l.Int) {
    const double d = *l.Int;
    // Integer literals are held as doubles. One strictly inside the 64-bit range becomes an
    // integer; 9223372036854775808 does not fit and stays a float, as converting it would be
    // undefined behaviour.
    if (d > -9223372036854775808.0 && d < 9223372036854775808.0)
      return Value::Int(static_cast<std::int64_t>(d));
    return Value::Float(d);
  }
  if (l.Float) return Value::Float(*l.Float);
  if (l.String) return Value::String(*l.String);
  if (l.Boolean) return Value::Bool(*l.Boolean);
  return Value::Null();
}

std::string columnName(const JSONPath& p) {
  const std::string& s = p.String();
  // Drops everything up to the first dot only: "s.name" gives "name", "s.a.b" gives "a.b", and a
  // text without a dot is used whole.
  const std::size_t dot = s.find('.');
  return dot == std::string::npos ? s : s.substr(dot + 1);
}

// ---- functions -------------------------------------------------------------------------------

base::Error argType(std::string cause) {
  return S3Error(Code::IncorrectSqlFunctionArgumentType, {}, plain(std::move(cause)));
}

// The simple case mapping of UnicodeData.txt: one code point for one, no context. utf8proc's
// data is that mapping but for one addition of its own (since 2.2): ß upper-cases to ẞ (U+1E9E),
// where the Unicode data leaves ß as it is.
utf8proc_int32_t simpleCase(utf8proc_int32_t cp, bool up) {
  if (!up) return utf8proc_tolower(cp);
  return cp == 0xDF ? cp : utf8proc_toupper(cp);
}

// Maps one code point at a time, so the byte length may change although the number of characters
// does not.
std::string caseMap(std::string_view s, bool up) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const csvp::Rune rn = csvp::DecodeRune(s);
    // The length separates a broken byte from a genuine U+FFFD, which takes three bytes. A broken
    // byte is copied unchanged.
    if (rn.cp == csvp::kRuneError && rn.len == 1) {
      out.push_back(s[0]);
    } else {
      const auto m = simpleCase(static_cast<utf8proc_int32_t>(rn.cp), up);
      csvp::AppendRune(out, static_cast<char32_t>(m));
    }
    s.remove_prefix(rn.len);
  }
  return out;
}

// Truncates a double toward zero into int64, failing outside its range.
std::optional<std::int64_t> truncToInt(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const double t = std::trunc(d);
  // The two limits differ because -2^63 is an exact double that fits, while the nearest double to
  // the largest int64 is 2^63, which does not. Within them -3.7 gives -3.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// Evaluates the operand before looking at the target type, so an error in the operand comes first.
// Each target decides for itself which kinds it takes; NULL converts only to STRING.
VR castTo(const FuncExpr& f, const Record& r) {
  auto v = evalNode(*f.ExprArg, r);
  if (!v) return v;
  const std::string type = upperAscii(f.CastType);
  const bool text = v->kind() == Kind::String || v->kind() == Kind::Bytes;
  auto casting = [](std::string cause) {
    return base::Error::wrap("Error casting", plain(std::move(cause)));
  };
  auto cannot = [&](std::string_view to) {
    return std::unexpected(plain(fmt::format("Cannot cast from {} to {}", v->GetTypeString(), to)));
  };
  if (type == "INT" || type == "INTEGER") {
    if (text) {
      const std::string_view t = csvp::TrimWhiteSpace(v->text());
      // Integer parsing goes first so that large whole numbers do not lose digits in a double.
      // Text that only parses as a float is cut toward zero: "12.9" gives 12.
      if (auto i = ParseInt(t)) return Value::Int(*i);
      if (auto d = ParseFloat(t)) {
        if (auto i = truncToInt(*d)) return Value::Int(*i);
        return std::unexpected(casting("value is out of the range of INT"));
      }
      return std::unexpected(casting("could not parse as int"));
    }
    if (v->kind() == Kind::Int) return v;
    if (v->kind() == Kind::Float) {
      if (auto i = truncToInt(*v->ToFloat())) return Value::Int(*i);
      return std::unexpected(casting("value is out of the range of INT"));
    }
    return cannot("INT");
  }
  if (type == "FLOAT") {
    if (text) {
      if (auto d = ParseFloat(csvp::TrimWhiteSpace(v->text()))) return Value::Float(*d);
      return std::unexpected(casting("could not parse as float"));
    }
    if (v->isNumeric()) return Value::Float(*v->ToFloat());
    return cannot("FLOAT");
  }
  if (type == "STRING") {
    switch (v->kind()) {
      case Kind::String:
      case Kind::Bytes:
        return Value::String(std::string(v->text()));
      case Kind::Null:
        // NULL turns into the four-letter text, not into an empty string.
        return Value::String("NULL");
      case Kind::Int:
      case Kind::Float:
      case Kind::Bool:
        return Value::String(v->CSVString());
      default:
        return std::unexpected(
            casting(fmt::format("cannot cast {} to string type", v->GetTypeString())));
    }
  }
  if (type == "BOOL") {
    if (text) {
      // The text is compared without trimming, unlike for the numeric types: "TRUE" converts, "
      // true" is an error.
      const std::string l = caseMap(v->text(), false);
      if (l == "true") return Value::Bool(true);
      if (l == "false") return Value::Bool(false);
      return std::unexpected(casting("cannot cast to Bool"));
    }
    if (v->kind() == Kind::Bool) return v;
    return std::unexpected(casting(fmt::format("cannot cast {} to Bool", v->GetTypeString())));
  }
  if (type == "TIMESTAMP") {
    if (text) {
      auto t = ParseSQLTimestamp(v->text());
      if (!t) return std::unexpected(std::move(t.error()));
      return Value::Ts(*t);
    }
    if (v->kind() == Kind::Timestamp) return v;
    return std::unexpected(
        casting(fmt::format("cannot cast {} to Timestamp type", v->GetTypeString())));
  }
  return err("This cast not yet implemented");
}

VR substring(const FuncExpr& f, const Record& r) {
  const std::string name = "SUBSTRING";
  auto s = evalNode(*f.Term, r);
  if (!s) return s;
  s->bytesToString();
  if (!s->ToString())
    return std::unexpected(argType(fmt::format("Incorrect argument type passed to {}", name)));
  // The keyword form fills From and For, the comma form Arg2 and Arg3. A start must be present in
  // one of them, as it is dereferenced without a test; the length may be absent.
  const Operand* startOp = f.From ? f.From.get() : f.Arg2.get();
  const Operand* lenOp = f.From ? f.For.get() : f.Arg3.get();
  auto start = evalNode(*startOp, r);
  if (!start) return start;
  if (start->kind() == Kind::Bytes) (void)inferTypeForArithOp(*start);
  if (!start->ToInt())
    return std::unexpected(
        argType(fmt::format("Incorrect type for start index argument in {}", name)));
  std::optional<std::int64_t> len;
  if (lenOp) {
    auto l = evalNode(*lenOp, r);
    if (!l) return l;
    if (l->kind() == Kind::Bytes) (void)inferTypeForArithOp(*l);
    if (!l->ToInt())
      return std::unexpected(
          argType(fmt::format("Incorrect type for length argument in {}", name)));
    if (*l->ToInt() < 0)
      return std::unexpected(argType(fmt::format("Negative length argument in {}", name)));
    len = *l->ToInt();
  }
  const auto cs = chars(*s->ToString());
  const std::int64_t n = static_cast<std::int64_t>(cs.size());
  std::int64_t pos = *start->ToInt();
  // Positions count from 1. A start of zero or less is moved to 1 without shortening the length,
  // so SUBSTRING('hello', 0, 2) gives "he".
  if (pos <= 0) pos = 1;
  std::string out;
  if (pos <= n) {
    std::int64_t last = n;
    // Comparing with the characters left avoids adding a huge length to the position, which could
    // overflow. For 'hello' from 2 for 3, 3 is less than the 4 left, so last is 4 and the result
    // is "ell".
    if (len && *len < n - pos + 1) last = pos - 1 + *len;
    for (std::int64_t i = pos - 1; i < last; ++i) out.append(cs[static_cast<std::size_t>(i)]);
  }
  return Value::String(std::move(out));
}

VR trim(const FuncExpr& f, const Record& r) {
  // The set holds single characters to strip, in whatever order they occur, not a prefix. A space
  // is the default and also stands in for an empty argument.
  std::string set = " ";
  if (f.TrimChars) {
    auto c = evalNode(*f.TrimChars, r);
    if (!c) return c;
    c->bytesToString();
    if (!c->ToString()) return err("TRIM() received a non-string argument");
    if (!c->ToString()->empty()) set = std::string(*c->ToString());
  }
  auto t = evalNode(*f.Term, r);
  if (!t) return t;
  t->bytesToString();
  if (!t->ToString()) return err("TRIM() received a non-string argument");
  const auto setChars = chars(set);
  auto inSet = [&](std::string_view ch) {
    return std::find(setChars.begin(), setChars.end(), ch) != setChars.end();
  };
  const auto cs = chars(*t->ToString());
  // b and e bound the kept characters and cannot cross, so a text made wholly of set characters
  // gives "". Trimming 'x' from 'xxabx' moves b to 2 and e to 4, leaving "ab".
  std::size_t b = 0, e = cs.size();
  const std::string where = f.TrimWhere ? upperAscii(*f.TrimWhere) : "BOTH";
  if (where == "LEADING" || where == "BOTH") {
    while (b < e && inSet(cs[b])) ++b;
  }
  if (where == "TRAILING" || where == "BOTH") {
    while (e > b && inSet(cs[e - 1])) --e;
  }
  std::string out;
  for (std::size_t i = b; i < e; ++i) out.append(cs[i]);
  return Value::String(std::move(out));
}

// Separates two outcomes: a failed evaluation or inference is an error here, while a value that
// simply is no timestamp clears isTs and returns a placeholder. Callers must test isTs before
// using the result, and word their own message.
base::Result<Timestamp> tsArg(const PrimaryTerm& p, const Record& r, bool& isTs) {
  auto v = evalNode(p, r);
  if (!v) return std::unexpected(std::move(v.error()));
  if (auto e = inferTypeAsTimestamp(*v); !e) return std::unexpected(std::move(e.error()));
  auto t = v->ToTimestamp();
  isTs = t.has_value();
  return t ? *t : Timestamp{};
}

VR extract(const FuncExpr& f, const Record& r) {
  bool isTs = false;
  auto t = tsArg(*f.Term, r, isTs);
  if (!t) return std::unexpected(std::move(t.error()));
  if (!isTs) return err("Expected a timestamp argument");
  const CivilTime c = Civil(*t);
  const std::string part = upperAscii(f.Timeword);
  if (part == "YEAR") return Value::Int(c.year);
  if (part == "MONTH") return Value::Int(c.month);
  if (part == "DAY") return Value::Int(c.day);
  if (part == "HOUR") return Value::Int(c.hour);
  if (part == "MINUTE") return Value::Int(c.minute);
  if (part == "SECOND") return Value::Int(c.second);
  // The offset is in seconds and both divisions cut toward zero, so hours and minutes share its
  // sign: -19800 gives -5 here and -30 below.
  if (part == "TIMEZONE_HOUR") return Value::Int(t->offset / 3600);
  return Value::Int(t->offset % 3600 / 60);
}

// Calendar years beyond this are refused by DATE_ADD, so that seconds since 1970 stay in 64 bits.
constexpr std::int64_t kMaxYear = 100'000'000'000;

// A timestamp is written with a four-digit year in its own offset, and only such a text reads
// back: a result outside years 0000 to 9999 is refused.
VR inWrittenRange(const Timestamp& t) {
  const std::int64_t year = Civil(t).year;
  if (year < 0 || year > 9999)
    return err(fmt::format("DATE_ADD() result is out of range: year {}", year));
  return Value::Ts(t);
}

VR dateAdd(const FuncExpr& f, const Record& r) {
  auto q = evalNode(*f.Quantity, r);
  if (!q) return q;
  if (q->kind() == Kind::Bytes) (void)inferTypeForArithOp(*q);
  if (!q->isNumeric()) return err("QUANTITY must be a numeric argument to DATE_ADD()");
  bool isTs = false;
  auto t = tsArg(*f.Term, r, isTs);
  if (!t) return std::unexpected(std::move(t.error()));
  if (!isTs) return err("DATE_ADD() expects a timestamp argument");
  std::int64_t n;
  // An integer is taken as it is, which keeps its full precision. A float loses its fraction
  // toward zero, so adding 1.9 days adds 1.
  if (auto i = q->ToInt()) {
    n = *i;
  } else if (auto i2 = truncToInt(*q->ToFloat())) {
    n = *i2;
  } else {
    return err("DATE_ADD() quantity is out of range");
  }
  const std::string part = upperAscii(f.Timeword);
  auto range = [] { return err("DATE_ADD() result is out of range"); };
  CivilTime c = Civil(*t);
  if (part == "YEAR" || part == "MONTH" || part == "DAY") {
    // The sums use 128 bits because the quantity can be near the 64-bit limit; the range checks
    // then run before the values are narrowed.
    i128 y = c.year, m = c.month;
    i128 days;
    if (part == "DAY") {
      // Days are added to the calendar date, and the time of day and the offset stay as they were.
      days = static_cast<i128>(DaysFromCivil(c.year, c.month, c.day)) + n;
    } else {
      if (part == "YEAR")
        y += n;
      else
        m += n;
      // (y, m, 1) plus the day of month less one: a day past the month's end carries forward.
      i128 total = y * 12 + (m - 1);
      // Division rounds down, also below zero, to keep the month within 1 to 12. January 2023 less
      // 2 months has total 24274, giving year 2022 and month 11; a total of -1 gives year -1 and
      // month 12.
      y = total >= 0 ? total / 12 : -((-total + 11) / 12);
      m = total - y * 12 + 1;
      if (y > kMaxYear || y < -kMaxYear) return range();
      // 31 January 2023 plus one month is 1 February plus 30 days, which is 3 March.
      days =
          static_cast<i128>(DaysFromCivil(static_cast<std::int64_t>(y), static_cast<int>(m), 1)) +
          c.day - 1;
    }
    if (days > kMaxYear * 366 || days < -kMaxYear * 366) return range();
    std::int64_t yy;
    int mm, dd;
    CivilFromDays(static_cast<std::int64_t>(days), yy, mm, dd);
    c.year = yy;
    c.month = mm;
    c.day = dd;
    return inWrittenRange(FromCivil(c, t->offset));
  }
  // A part other than HOUR and MINUTE counts as seconds by this point, the date parts having
  // returned above.
  const std::int64_t unit = part == "HOUR" ? 3600 : part == "MINUTE" ? 60 : 1;
  const i128 sec = static_cast<i128>(t->sec) + static_cast<i128>(n) * unit;
  if (sec > static_cast<i128>(kMaxYear) * 366 * 86400 ||
      sec < -static_cast<i128>(kMaxYear) * 366 * 86400) {
    return range();
  }
  // Copied from the input so that the nanoseconds and the offset carry over.
  Timestamp out = *t;
  out.sec = static_cast<std::int64_t>(sec);
  return inWrittenRange(out);
}

std::int64_t dateDiff(const std::string& part, const Timestamp& a, const Timestamp& b) {
  // Swapping the arguments and negating leaves only the case where a is not later than b, so
  // differences are symmetric: one hour back is -1, as one hour on is 1.
  if (b.before(a)) return -dateDiff(part, b, a);
  // Counted in nanoseconds so that fractions are respected: from 0.9 s to 1.1 s is 200,000,000 ns,
  // which is 0 whole seconds. 64 bits would overflow after about 292 years.
  const i128 ns = (static_cast<i128>(b.sec) - a.sec) * 1'000'000'000 + (b.nsec - a.nsec);
  if (part == "DAY") return static_cast<std::int64_t>(ns / (86400LL * 1'000'000'000));
  if (part == "HOUR") return static_cast<std::int64_t>(ns / (3600LL * 1'000'000'000));
  if (part == "MINUTE") return static_cast<std::int64_t>(ns / (60LL * 1'000'000'000));
  if (part == "SECOND") return static_cast<std::int64_t>(ns / 1'000'000'000);
  const CivilTime x = Civil(a), y = Civil(b);
  if (part == "YEAR") {
    std::int64_t d = y.year - x.year;
    // A year counts once the month and day are reached again: 15 March 2020 to 14 March 2021 is 0,
    // to 15 March it is 1. The time of day is not looked at.
    if (y.month < x.month || (y.month == x.month && y.day < x.day)) --d;
    return d;
  }
  // Months count calendar steps and ignore the day, so 31 January to 1 February is 1.
  return 12 * (y.year - x.year) + (y.month - x.month);
}

VR evalFunc(const FuncExpr& f, const Record& r) {
  const std::string name = f.getFunctionName();
  // An aggregate ignores the record and reports the totals so far. With no value seen, COUNT gives
  // its running count while the others give NULL, which also spares AVG a division by zero.
  if (f.aggregate) {
    const aggVal& a = *f.aggregate;
    if (name == "COUNT") return Value::Int(a.runningCount);
    if (name == "SUM") return a.seen ? a.runningSum : Value::Null();
    if (name == "AVG") {
      if (a.runningCount == 0) return Value::Null();
      // Works on a copy, as arithOp writes its result into the left value and the running sum must
      // stay intact.
      Value s = a.runningSum, c = Value::Int(a.runningCount);
      if (auto e = s.arithOp("/", c); !e) return std::unexpected(std::move(e.error()));
      return s;
    }
    if (name == "MIN") return a.seen ? a.runningMin : Value::Null();
    return a.seen ? a.runningMax : Value::Null();
  }
  switch (f.kind) {
    case FuncKind::Cast:
      return castTo(f, r);
    case FuncKind::Trim:
      return trim(f, r);
    case FuncKind::Extract:
      return extract(f, r);
    case FuncKind::DateAdd:
      return dateAdd(f, r);
    case FuncKind::DateDiff: {
      bool ts1 = false, ts2 = false;
      auto a = tsArg(*f.Term, r, ts1);
      if (!a) return std::unexpected(std::move(a.error()));
      auto b = tsArg(*f.Term2, r, ts2);
      if (!b) return std::unexpected(std::move(b.error()));
      if (!ts1 || !ts2) return err("DATE_DIFF() expects two timestamp arguments");
      return Value::Int(dateDiff(upperAscii(f.Timeword), *a, *b));
    }
    case FuncKind::Substring:
      return substring(f, r);
    default:
      break;
  }
  // The remaining functions get all arguments evaluated beforehand, so COALESCE fails on an error
  // in a later argument even when the first is not NULL.
  std::vector<Value> args;
  for (const auto& e : f.ArgsList) {
    auto v = evalNode(*e, r);
    if (!v) return v;
    args.push_back(std::move(*v));
  }
  if (name == "LOWER" || name == "UPPER") {
    // at throws if the argument is missing, so the argument count has to be settled before
    // evaluation.
    Value v = std::move(args.at(0));
    v.bytesToString();
    if (!v.ToString())
      return std::unexpected(argType(fmt::format("{} expects a string argument", name)));
    return Value::String(caseMap(*v.ToString(), name == "UPPER"));
  }
  if (name == "CHAR_LENGTH" || name == "CHARACTER_LENGTH") {
    Value v = std::move(args.at(0));
    v.bytesToString();
    if (!v.ToString()) {
      return std::unexpected(argType("CHAR_LENGTH/CHARACTER_LENGTH expects a string argument"));
    }
    return Value::Int(static_cast<std::int64_t>(csvp::RuneCount(*v.ToString())));
  }
  if (name == "COALESCE") {
    for (Value& v : args) {
      if (!v.IsNull()) return std::move(v);
    }
    return Value::Null();
  }
  if (name == "NULLIF") {
    Value a = std::move(args.at(0)), b = std::move(args.at(1));
    // With a NULL on either side there is nothing to compare, and the first argument comes back,
    // be it NULL or not.
    if (a.IsNull() || b.IsNull()) return a;
    if (auto e = inferTypesForCmp(a, b); !e) return std::unexpected(std::move(e.error()));
    // The comparison gets its own copies so that it cannot alter the value to be returned.
    Value x = a, y = b;
    auto eq = x.compareOp("=", y);
    if (!eq) return std::unexpected(std::move(eq.error()));
    return *eq ? Value::Null() : a;
  }
  if (name == "UTCNOW") {
    // The clock is read at each evaluation, so two calls within one query can give different
    // times. The offset is zero, for UTC.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return Value::Ts(
        Timestamp{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec), 0});
  }
  return err("not implemented");
}

}  // namespace

// OR follows the rules of evalAnd: a lone branch keeps its value and type, and several are all
// evaluated and must be booleans, with no early stop at a true one.
base::Result<Value> evalNode(const Expression& e, const Record& r) {
  if (e.And.size() == 1) return evalAnd(*e.And[0], r);
  bool result = false;
  for (const auto& a : e.And) {
    auto v = evalAnd(*a, r);
    if (!v) return v;
    auto b = v->ToBool();
    if (!b) return err("expected bool");
    result = result || *b;
  }
  return Value::Bool(result);
}

// Applies the operators from left to right after the products are done: 10 - 4 + 3 gives 6 and
// then 9.
base::Result<Value> evalNode(const Operand& o, const Record& r) {
  if (o.Right.empty()) return evalMultOp(*o.Left, r);
  auto left = evalMultOp(*o.Left, r);
  if (!left) return left;
  for (const OpFactor& f : o.Right) {
    auto right = evalMultOp(*f.Right, r);
    if (!right) return std::unexpected(std::move(right.error()));
    if (auto e = left->arithOp(f.Op, *right); !e) return std::unexpected(std::move(e.error()));
  }
  return left;
}

base::Result<Value> evalNode(const PrimaryTerm& p, const Record& r) {
  if (p.Value) return evalLit(*p.Value);
  if (p.JPathExpr)
    return r.Get(p.JPathExpr->column ? *p.JPathExpr->column : columnName(*p.JPathExpr));
  if (p.ListExpr) {
    const auto& el = p.ListExpr->Elements;
    // Parentheses around one expression only group it, so (5) is the number 5; from two elements
    // on, the value is an array.
    if (el.size() == 1) return evalNode(*el[0], r);
    std::vector<Value> out;
    out.reserve(el.size());
    for (const auto& e : el) {
      auto v = evalNode(*e, r);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    return Value::Array(std::move(out));
  }
  if (p.SubExpression) return evalNode(*p.SubExpression, r);
  if (p.FuncCall) return evalFunc(*p.FuncCall, r);
  return err("Unexpected node value");
}

namespace {

// One character at a byte offset (an invalid byte is one character).
std::string_view charAt(std::string_view s, std::size_t at) {
  // The offset must lie on the start of a character, which holds while callers advance by the size
  // of what this returns.
  return s.substr(at, csvp::DecodeRune(s.substr(at)).len);
}

}  // namespace

// Turns the pattern into literal, one-character and any-length items, so that matching needs no
// knowledge of escapes. Literals are kept as offsets into the stored pattern, which stay valid
// when the object is moved.
base::Result<LikePattern> LikePattern::Compile(std::string_view pattern, std::string_view escape) {
  LikePattern lp;
  lp.pattern_ = std::string(pattern);
  auto& items = lp.items_;
  std::string_view prev;
  bool havePrev = false;
  for (std::size_t k = 0; k < pattern.size();) {
    const std::string_view c = charAt(pattern, k);
    const std::size_t at = k;
    const bool first = k == 0;
    k += c.size();
    const Item lit{Item::Lit, at, c.size()};
    // The previous character was an active escape, so this one is taken literally, and only "%",
    // "_" or the escape itself may follow. With escape "!", "10!%" becomes the literals 1, 0 and
    // %.
    if (!first && havePrev && !escape.empty() && prev == escape) {
      if (c != "%" && c != "_" && c != escape)
        return base::fail("Malformed escape sequence in LIKE clause");
      items.push_back(lit);
      // An escaped escape is used up and must not act on what follows: in "!!%" the "%" is still a
      // wildcard.
      havePrev = c != escape;
      prev = c;
      continue;
    }
    if (c == "%") {
      // A run of "%" means the same as one, so it is stored once.
      if (items.empty() || items.back().kind != Item::Any) items.push_back({Item::Any, 0, 0});
    } else if (c == "_") {
      items.push_back({Item::One, 0, 0});
    } else if (!escape.empty() && c == escape) {
      // An escape adds no item of its own and needs a character after it, so a pattern ending in
      // one is refused.
      if (k == pattern.size()) return base::fail("Malformed escape sequence in LIKE clause");
    } else {
      items.push_back(lit);
    }
    prev = c;
    havePrev = true;
  }
  return lp;
}

bool LikePattern::Match(std::string_view text) const {
  // Greedy matching that backs up only to the last "%": linear in the pattern per start point,
  // with no recursion. Positions in the text are byte offsets of its characters.
  const std::string_view pat = pattern_;
  auto lit = [&](const Item& it) { return pat.substr(it.at, it.len); };
  // starP is the last "%" passed and starT the text position where the part after it was last
  // tried.
  std::size_t ti = 0, pi = 0, starP = std::string_view::npos, starT = 0;
  while (ti < text.size()) {
    const std::string_view tc = charAt(text, ti);
    if (pi < items_.size() &&
        (items_[pi].kind == Item::One || (items_[pi].kind == Item::Lit && lit(items_[pi]) == tc))) {
      ++pi;
      ti += tc.size();
    } else if (pi < items_.size() && items_[pi].kind == Item::Any) {
      // Begins by letting "%" cover nothing; the text position does not move.
      starP = pi++;
      starT = ti;
    } else if (starP != std::string_view::npos) {
      // Lets the last "%" cover one more character and retries. For "a%bc" on "abbc", the try at
      // the first b fails on the second; the retry from there matches b and c.
      pi = starP + 1;
      starT += charAt(text, starT).size();
      ti = starT;
    } else {
      return false;
    }
  }
  while (pi < items_.size() && items_[pi].kind == Item::Any) ++pi;
  // The text is used up; leftover "%" items were skipped as empty matches, and another leftover
  // item means failure. An empty pattern therefore matches only an empty text.
  return pi == items_.size();
}

// Compiles the pattern on each call, and a malformed escape is an error even if the text could not
// have matched.
base::Result<bool> evalSQLLike(std::string_view text, std::string_view pattern,
                               std::string_view escape) {
  auto p = LikePattern::Compile(pattern, escape);
  if (!p) return std::unexpected(std::move(p.error()));
  return p->Match(text);
}

}  // namespace kelv::client::fs::sql
