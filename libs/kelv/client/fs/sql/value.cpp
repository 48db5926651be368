// A value's kind and readings, and the typing of BYTES on demand: comparison types both operands
// against each other (numbers first, then booleans, else texts), arithmetic types each as a
// number, and each operator leaves the typed operands in place, so a value is typed at most once.
// Nothing here formats a value for output (value_format.cpp does).
#include "libs/kelv/client/fs/sql/value.hpp"

#include <fmt/format.h>

#include <cmath>

#include "libs/kelv/client/fs/csvparser/utf8.hpp"
#include "libs/kelv/client/fs/sql/ascii.hpp"

namespace kelv::client::fs::sql {

namespace csvp = kelv::csvparser;

// The kind selects which stored member counts, and typing a BYTES value changes the kind while
// leaving its text in place. The To readings test the kind and return nothing on a mismatch,
// whereas the bytesTo readings parse the text without looking at the kind or changing the value.
// compareOp and arithOp both call an infer function first and only then branch on the kinds, so
// those branches meet typed operands. Failures to type an operand carry the code InvalidDataType
// in arithmetic but are plain errors in comparison.
std::string_view Value::GetTypeString() const {
  switch (kind_) {
    case Kind::Null:
      return "NULL";
    case Kind::Bool:
      return "BOOL";
    case Kind::Int:
      return "INT";
    case Kind::Float:
      return "FLOAT";
    case Kind::String:
      return "STRING";
    case Kind::Bytes:
      return "BYTES";
    case Kind::Timestamp:
      return "TIMESTAMP";
    case Kind::Array:
      return "ARRAY";
  }
  return "";
}

std::optional<std::int64_t> Value::ToInt() const {
  if (kind_ == Kind::Int) return i_;
  return std::nullopt;
}
std::optional<double> Value::ToFloat() const {
  // An INT beyond 2^53 may lose its low digits here, which is why operators on two INTs don't come
  // through this reading.
  if (kind_ == Kind::Int) return static_cast<double>(i_);
  if (kind_ == Kind::Float) return f_;
  return std::nullopt;
}
std::optional<std::string_view> Value::ToString() const {
  // The view points into this value, so it must not outlive the value or a change of its text.
  if (kind_ == Kind::String) return std::string_view(s_);
  return std::nullopt;
}
std::optional<bool> Value::ToBool() const {
  if (kind_ == Kind::Bool) return b_;
  return std::nullopt;
}
std::optional<Timestamp> Value::ToTimestamp() const {
  if (kind_ == Kind::Timestamp) return t_;
  return std::nullopt;
}
std::optional<std::string_view> Value::ToBytes() const {
  if (kind_ == Kind::Bytes) return std::string_view(s_);
  return std::nullopt;
}

// Strict equality without typing: INT 1 differs from FLOAT 1.0, floats have no tolerance, and
// timestamps must agree in offset as well as instant. compareOp is looser on all three.
bool Value::Equals(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return b_ == o.b_;
    case Kind::Int:
      return i_ == o.i_;
    case Kind::Float:
      return f_ == o.f_;
    case Kind::String:
    case Kind::Bytes:
      return s_ == o.s_;
    case Kind::Timestamp:
      return t_ == o.t_;
    case Kind::Array:
      if (a_.size() != o.a_.size()) return false;
      for (std::size_t i = 0; i < a_.size(); ++i) {
        if (!a_[i].Equals(o.a_[i])) return false;
      }
      return true;
  }
  return false;
}

void Value::negate() {
  if (kind_ == Kind::Int) {
    // Unsigned subtraction makes the smallest INT wrap to itself; negating it as a signed number
    // would be undefined.
    i_ = static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(i_));
  } else if (kind_ == Kind::Float) {
    f_ = -f_;
  }
}

std::optional<std::int64_t> Value::bytesToInt() const { return ParseInt(csvp::TrimWhiteSpace(s_)); }
std::optional<double> Value::bytesToFloat() const { return ParseFloat(csvp::TrimWhiteSpace(s_)); }
std::optional<bool> Value::bytesToBool() const { return BytesToBool(s_); }

// "1" and "0" count as booleans here, but the typing functions try numbers first, so they become
// BOOL only against a boolean or a boolean word.
std::optional<bool> BytesToBool(std::string_view text) {
  const std::string_view t = csvp::TrimWhiteSpace(text);
  if (t == "1" || ieq(t, "t") || ieq(t, "true")) return true;
  if (t == "0" || ieq(t, "f") || ieq(t, "false")) return false;
  return std::nullopt;
}

namespace {

base::Error differentTypes() { return base::Error("cannot compare values of different types"); }

// Types a BYTES value `b` against a typed value `o`.
base::Result<void> typeAgainst(Value& b, const Value& o) {
  switch (o.kind()) {
    case Kind::String:
      // White space is kept, so " a" and "a" remain different texts, although number and boolean
      // readings trim it.
      b.bytesToString();
      return {};
    case Kind::Int:
    case Kind::Float:
      // INT is tried before FLOAT so that whole numbers stay exact. If neither reads, `b` is still
      // BYTES when the error returns.
      if (auto i = b.bytesToInt()) {
        b.setInt(*i);
      } else if (auto f = b.bytesToFloat()) {
        b.setFloat(*f);
      } else {
        return base::failf("Could not convert {} to a number", Quote(b.text()));
      }
      return {};
    case Kind::Bool:
      if (auto x = b.bytesToBool()) {
        b.setBool(*x);
        return {};
      }
      return base::failf("Could not convert {} to a boolean", Quote(b.text()));
    // NULL, TIMESTAMP and ARRAY end here, so comparing BYTES with a NULL value is an error even
    // for "=".
    default:
      return std::unexpected(differentTypes());
  }
}

}  // namespace

// Two BYTES values take a type only when both read as it. "10" and "9" compare as INT, "1" and
// "2.5" as FLOAT, "1" and "true" as BOOL, and "10" and "abc" as STRING.
base::Result<void> inferTypesForCmp(Value& a, Value& b) {
  const bool ab = a.kind() == Kind::Bytes, bb = b.kind() == Kind::Bytes;
  if (ab && bb) {
    // Both readings are made before either operand is set, so a pair that fails one type goes to
    // the next unchanged.
    auto ai = a.bytesToInt(), bi = b.bytesToInt();
    if (ai && bi) {
      a.setInt(*ai);
      b.setInt(*bi);
      return {};
    }
    auto af = a.bytesToFloat(), bf = b.bytesToFloat();
    if (af && bf) {
      a.setFloat(*af);
      b.setFloat(*bf);
      return {};
    }
    auto ax = a.bytesToBool(), bx = b.bytesToBool();
    if (ax && bx) {
      a.setBool(*ax);
      b.setBool(*bx);
      return {};
    }
    a.bytesToString();
    b.bytesToString();
    return {};
  }
  if (ab) return typeAgainst(a, b);
  if (bb) return typeAgainst(b, a);
  return {};
}

base::Result<void> inferTypeForArithOp(Value& v) {
  // Other kinds pass without an error; arithOp rejects the ones that are not numbers.
  if (v.kind() != Kind::Bytes) return {};
  if (auto i = v.bytesToInt()) {
    v.setInt(*i);
  } else if (auto f = v.bytesToFloat()) {
    v.setFloat(*f);
  } else {
    return std::unexpected(
        S3Error(Code::InvalidDataType, {},
                base::Error(fmt::format("Could not convert {} to a number", Quote(v.text())))));
  }
  return {};
}

base::Result<void> inferTypeAsTimestamp(Value& v) {
  // Kinds without text also succeed, unchanged, so success alone does not mean that `v` is a
  // TIMESTAMP. The text is not trimmed, and one that fails to parse leaves `v` as it was.
  if (v.kind() != Kind::String && v.kind() != Kind::Bytes) return {};
  auto t = ParseSQLTimestamp(v.text());
  if (!t) return std::unexpected(std::move(t.error()));
  v.setTimestamp(*t);
  return {};
}

base::Result<void> InferBytesType(Value& v) {
  if (v.kind() != Kind::Bytes)
    return base::failf("InferByteType: Input is not bytes, but {}", v.GetTypeString());
  if (auto i = v.bytesToInt()) {
    v.setInt(*i);
    return {};
  }
  if (auto f = v.bytesToFloat()) {
    v.setFloat(*f);
    return {};
  }
  const std::string_view t = csvp::TrimWhiteSpace(v.text());
  // Only the words are tested, because "1" and "0" have already become INT above.
  if (ieq(t, "t") || ieq(t, "true")) {
    v.setBool(true);
    return {};
  }
  if (ieq(t, "f") || ieq(t, "false")) {
    v.setBool(false);
    return {};
  }
  // Text that opens like a JSON object or array stays BYTES, and this counts as success.
  if (t.starts_with('{') || t.starts_with('[')) return {};
  if (auto ts = ParseSQLTimestamp(t)) {
    v.setTimestamp(*ts);
    return {};
  }
  if (!csvp::ValidUTF8(v.text())) return base::fail("value is not valid utf-8");
  // `t` points into the value's own text, so it is copied before setString replaces that text.
  v.setString(std::string(t));
  return {};
}

namespace {

base::Error badOperator() {
  return base::Error("invalid comparison operator for boolean arguments");
}

template <class T>
bool ordered(std::string_view op, const T& a, const T& b) {
  if (op == "<") return a < b;
  if (op == "<=") return a <= b;
  if (op == ">") return a > b;
  if (op == ">=") return a >= b;
  if (op == "=") return a == b;
  // Whatever is not one of the five operators above counts as "!=", which is why compareOp
  // rewrites "<>" beforehand.
  return a != b;
}

}  // namespace

base::Result<bool> Value::compareOp(std::string_view op, Value& right) {
  if (op == "<>") op = "!=";
  if (auto r = inferTypesForCmp(*this, right); !r) return std::unexpected(std::move(r.error()));
  const bool eq = op == "=", ne = op == "!=";
  // NULL equals NULL and differs from everything else, with a plain true or false as the answer;
  // ordering against NULL is an error.
  if (IsNull() || right.IsNull()) {
    if (eq) return IsNull() && right.IsNull();
    if (ne) return IsNull() != right.IsNull();
    return std::unexpected(badOperator());
  }
  if (IsArray() && right.IsArray()) {
    if (!eq && !ne) return std::unexpected(badOperator());
    if (a_.size() != right.a_.size()) return ne;
    for (std::size_t i = 0; i < a_.size(); ++i) {
      // Elements are compared as copies because the nested call types its operands in place, so
      // elements held as BYTES stay BYTES in both arrays.
      Value x = a_[i], y = right.a_[i];
      auto r = x.compareOp(op, y);
      if (!r) return r;
      if (ne && *r) return true;
      if (eq && !*r) return false;
    }
    // No pair decided the answer, so the arrays are equal: true for "=", false for "!=". Two empty
    // arrays end here too.
    return eq;
  }
  if (isNumeric() && right.isNumeric()) {
    // Two INTs are compared exactly; the tolerance below applies once a FLOAT takes part, so 0.1 +
    // 0.2 equals 0.3. The ordering operators use no tolerance.
    if (kind_ == Kind::Int && right.kind_ == Kind::Int) return ordered(op, i_, right.i_);
    const double a = *ToFloat(), b = *right.ToFloat();
    if (eq) return std::fabs(a - b) < 1e-6;
    if (ne) return std::fabs(a - b) > 1e-6;
    return ordered(op, a, b);
  }
  if (kind_ == Kind::String && right.kind_ == Kind::String)
    return ordered(op, std::string_view(s_), std::string_view(right.s_));
  if (kind_ == Kind::Bool && right.kind_ == Kind::Bool) {
    if (eq) return b_ == right.b_;
    if (ne) return b_ != right.b_;
    return std::unexpected(badOperator());
  }
  if (kind_ == Kind::Timestamp && right.kind_ == Kind::Timestamp) {
    // The order is reduced to -1, 0 or 1 and then compared with 0: an earlier left side gives -1 <
    // 0, true for "<". Offsets play no part, so 01:00+01:00 equals 00:00Z on the same date.
    const int c = t_.before(right.t_) ? -1 : t_.sameInstant(right.t_) ? 0 : 1;
    return ordered(op, c, 0);
  }
  // Kinds that don't match, such as STRING and INT, are unequal rather than an error, but they
  // have no order.
  if (eq) return false;
  if (ne) return true;
  return std::unexpected(badOperator());
}

base::Result<void> Value::arithOp(std::string_view op, Value& right) {
  // The left operand is typed first and stays typed even when the right one then fails.
  if (auto r = inferTypeForArithOp(*this); !r) return r;
  if (auto r = inferTypeForArithOp(right); !r) return r;
  if (!isNumeric() || !right.isNumeric()) {
    return std::unexpected(S3Error(Code::InvalidDataType, {},
                                   base::Error("cannot perform arithmetic on mismatched types")));
  }
  if (kind_ == Kind::Float || right.kind_ == Kind::Float) {
    const double a = *ToFloat(), b = *right.ToFloat();
    double r = 0;
    if ((op == "/" || op == "%") && b == 0) {
      // The left operand becomes 0 before the error returns, as in the INT branch.
      setFloat(0);
      return base::fail("cannot divide by 0");
    }
    // The last branch serves "%": fmod takes the sign of the left operand, so -7.5 % 2 is -1.5.
    if (op == "+")
      r = a + b;
    else if (op == "-")
      r = a - b;
    else if (op == "*")
      r = a * b;
    else if (op == "/")
      r = a / b;
    else
      r = std::fmod(a, b);
    setFloat(r);
    return {};
  }
  // Sums, differences and products are formed unsigned, so overflow wraps at 64 bits instead of
  // being undefined: the largest INT plus 1 is the smallest.
  const std::uint64_t a = static_cast<std::uint64_t>(i_), b = static_cast<std::uint64_t>(right.i_);
  if (op == "+") {
    i_ = static_cast<std::int64_t>(a + b);
  } else if (op == "-") {
    i_ = static_cast<std::int64_t>(a - b);
  } else if (op == "*") {
    i_ = static_cast<std::int64_t>(a * b);
  } else {
    if (right.i_ == 0) {
      i_ = 0;
      return base::fail("cannot divide by 0");
    }
    // The smallest INT divided by -1 does not fit in 64 bits and would be undefined. Subtracting
    // from 0 unsigned wraps it to itself, and a remainder by -1 is 0 for every INT.
    if (right.i_ == -1) {
      i_ = op == "/" ? static_cast<std::int64_t>(0 - a) : 0;
    } else {
      // Division truncates toward zero and the remainder follows the left sign: -7 / 2 is -3 and
      // -7 % 2 is -1.
      i_ = op == "/" ? i_ / right.i_ : i_ % right.i_;
    }
  }
  return {};
}

}  // namespace kelv::client::fs::sql
