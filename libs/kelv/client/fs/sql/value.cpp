#include "libs/kelv/client/fs/sql/value.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "libs/kelv/client/fs/csvparser/utf8.hpp"

namespace kelv::client::fs::sql {

namespace u8 = kelv::csvparser;

// ---- errors ----------------------------------------------------------------------------------

namespace {

constexpr int kCodeBase = -1000;
constexpr int kEofCode = -999;

struct CodeInfo {
  std::string_view name, message;
};
constexpr CodeInfo kCodes[] = {
    {"", ""},
    {"ParseSelectFailure", ""},
    {"InvalidQuery", ""},
    {"BadTableName", ""},
    {"DataSourcePathUnsupported", ""},
    {"IncorrectSqlFunctionArgumentType", "Incorrect type of arguments in function call."},
    {"LikeInvalidInputs", "Invalid argument given to the LIKE clause in the SQL expression."},
    {"InvalidDataType", "The SQL expression contains an invalid data type."},
    {"CSVParsingError", "Encountered an error parsing the CSV file. Check the file and try again."},
    {"InvalidTextEncoding", "UTF-8 encoding is required."},
};

}  // namespace

std::string_view CodeName(Code c) { return kCodes[static_cast<int>(c)].name; }
std::string_view CodeMessage(Code c) { return kCodes[static_cast<int>(c)].message; }

base::Error S3Error(Code code, std::string message, std::optional<base::Error> cause) {
  if (message.empty()) message = std::string(CodeMessage(code));
  const int n = kCodeBase - static_cast<int>(code);
  if (cause) return base::Error(std::move(message), n, std::move(*cause));
  return base::Error(std::move(message), n);
}

std::string_view ErrorCode(const base::Error& e) {
  const int n = kCodeBase - e.code();
  if (n <= 0 || n > static_cast<int>(Code::InvalidTextEncoding)) return {};
  return CodeName(static_cast<Code>(n));
}

base::Error EofError() { return base::Error("EOF", kEofCode); }

bool IsEof(const base::Error& e) {
  for (const base::Error* p = &e; p != nullptr; p = p->inner()) {
    if (p->code() == kEofCode) return true;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const u8::Rune r = u8::DecodeRune(s);
    const bool invalid = r.cp == u8::kRuneError && r.len == 1;
    if (invalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else if (r.cp == '"' || r.cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.cp));
    } else if (r.cp < 0x20 || r.cp == 0x7F) {
      switch (r.cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.cp));
      }
    } else if ((r.cp >= 0x80 && r.cp < 0xA0) || r.cp == 0x2028 || r.cp == 0x2029 ||
               r.cp == 0xFEFF) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.cp));
    } else {
      out.append(s.substr(0, r.len));
    }
    s.remove_prefix(r.len);
  }
  out.push_back('"');
  return out;
}

// ---- numbers ---------------------------------------------------------------------------------

std::optional<std::int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  constexpr std::uint64_t lim =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    if (v > lim + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - v);
  }
  if (v > lim) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

namespace {

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ieq(body, "inf") || ieq(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ieq(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  const bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  std::size_t i = hex ? 2 : 0;
  std::size_t digits = 0;
  auto isD = [&](char c) { return hex ? isHex(c) : isDigit(c); };
  while (i < body.size() && isD(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isD(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  std::int64_t exp10 = 0;
  const char expCh = hex ? 'p' : 'e';
  if (i < body.size() && (body[i] == expCh || body[i] == expCh - 32)) {
    ++i;
    bool eneg = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) eneg = body[i++] == '-';
    std::size_t ed = 0;
    while (i < body.size() && isDigit(body[i])) {
      if (exp10 < 100000000) exp10 = exp10 * 10 + (body[i] - '0');
      ++i, ++ed;
    }
    if (ed == 0) return std::nullopt;
    if (eneg) exp10 = -exp10;
  } else if (hex) {
    return std::nullopt;  // a hexadecimal mantissa needs its exponent
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  const std::string_view num = hex ? body.substr(2) : body;
  auto r = std::from_chars(num.data(), num.data() + num.size(), v,
                           hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small reads as zero; too large does not read. The magnitude decides which.
    std::size_t lead = 0;
    std::int64_t intDigits = 0;
    bool seenNonZero = false;
    std::int64_t fracZeros = 0;
    bool frac = false;
    for (char c : num) {
      if (c == '.') {
        frac = true;
        continue;
      }
      if (!isD(c)) break;
      if (!seenNonZero && c != '0') seenNonZero = true;
      if (!frac) {
        if (seenNonZero) ++intDigits;
      } else if (!seenNonZero) {
        ++fracZeros;
      }
      ++lead;
    }
    const std::int64_t mag = (intDigits > 0 ? intDigits : -fracZeros) * (hex ? 4 : 1) + exp10;
    if (mag > 0) return std::nullopt;
    v = 0;
  } else if (r.ec != std::errc() || r.ptr != num.data() + num.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, f, std::chars_format::general);
  return std::string(b, r.ptr);
}

// ---- timestamps ------------------------------------------------------------------------------

std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

namespace {

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysIn(std::int64_t y, int m) {
  static constexpr int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

}  // namespace

CivilTime Civil(const Timestamp& t) {
  const std::int64_t local = t.sec + t.offset;
  const std::int64_t days = floorDiv(local, 86400);
  const std::int64_t rem = local - days * 86400;
  CivilTime c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nsec = t.nsec;
  return c;
}

Timestamp FromCivil(const CivilTime& c, std::int32_t offset) {
  Timestamp t;
  t.sec = DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second -
          offset;
  t.nsec = c.nsec;
  t.offset = offset;
  return t;
}

base::Result<Timestamp> ParseSQLTimestamp(std::string_view text) {
  auto fail = [&]() -> base::Result<Timestamp> {
    return base::failf("cannot parse {} as a timestamp of the form YYYY-MM-DDThh:mm:ss.sssZ",
                       Quote(text));
  };
  std::string_view s = text;
  auto num = [&](std::size_t n, int& out) {
    if (s.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!isDigit(s[i])) return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    s.remove_prefix(n);
    return true;
  };
  auto lit = [&](char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int32_t nsec = 0, offset = 0;
  if (!num(4, year)) return fail();
  auto date = [&]() -> base::Result<Timestamp> {
    if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) return fail();
    return FromCivil(CivilTime{year, month, day, 0, 0, 0, 0}, 0);
  };
  if (lit('T')) {
    if (s.empty()) return date();
    // The time of day needs the full date.
    return fail();
  }
  if (!lit('-') || !num(2, month)) return fail();
  if (lit('T')) return s.empty() ? date() : fail();
  if (!lit('-') || !num(2, day) || !lit('T')) return fail();
  if (s.empty()) return date();
  if (s.empty() || !isDigit(s[0])) return fail();
  hour = s[0] - '0';
  s.remove_prefix(1);
  if (!s.empty() && isDigit(s[0])) {
    hour = hour * 10 + (s[0] - '0');
    s.remove_prefix(1);
  }
  if (!lit(':') || !num(2, minute)) return fail();
  if (lit(':')) {
    if (!num(2, second)) return fail();
    if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && isDigit(s[1])) {
      s.remove_prefix(1);
      int digits = 0;
      while (!s.empty() && isDigit(s[0])) {
        if (digits < 9) nsec = nsec * 10 + (s[0] - '0');
        ++digits;
        s.remove_prefix(1);
      }
      for (int k = digits; k < 9; ++k) nsec *= 10;
    }
  }
  if (lit('Z')) {
    offset = 0;
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    const bool neg = s[0] == '-';
    s.remove_prefix(1);
    int oh = 0, om = 0;
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59) return fail();
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return fail();
  }
  if (!s.empty()) return fail();
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return fail();
  }
  return FromCivil(CivilTime{year, month, day, hour, minute, second, nsec}, offset);
}

std::string FormatSQLTimestamp(const Timestamp& t) {
  const CivilTime c = Civil(t);
  std::string zone;
  if (t.offset == 0) {
    zone = "Z";
  } else {
    const int a = std::abs(t.offset);
    zone = fmt::format("{}{:02}:{:02}", t.offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  }
  if (t.nsec != 0) {
    std::string frac = fmt::format("{:09}", t.nsec);
    while (frac.back() == '0') frac.pop_back();
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{}{}", c.year, c.month, c.day, c.hour,
                       c.minute, c.second, frac, zone);
  }
  if (c.second != 0) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", c.year, c.month, c.day, c.hour,
                       c.minute, c.second, zone);
  }
  if (c.hour != 0 || c.minute != 0 || t.offset != 0) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}{}", c.year, c.month, c.day, c.hour, c.minute,
                       zone);
  }
  if (c.day != 1) return fmt::format("{:04}-{:02}-{:02}T", c.year, c.month, c.day);
  if (c.month == 1) return fmt::format("{:04}T", c.year);
  return fmt::format("{:04}-{:02}T", c.year, c.month);
}

// ---- values ----------------------------------------------------------------------------------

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
  if (kind_ == Kind::Int) return static_cast<double>(i_);
  if (kind_ == Kind::Float) return f_;
  return std::nullopt;
}
std::optional<std::string_view> Value::ToString() const {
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
    i_ = static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(i_));
  } else if (kind_ == Kind::Float) {
    f_ = -f_;
  }
}

std::optional<std::int64_t> Value::bytesToInt() const { return ParseInt(u8::TrimWhiteSpace(s_)); }
std::optional<double> Value::bytesToFloat() const { return ParseFloat(u8::TrimWhiteSpace(s_)); }
std::optional<bool> Value::bytesToBool() const { return BytesToBool(s_); }

std::optional<bool> BytesToBool(std::string_view text) {
  const std::string_view t = u8::TrimWhiteSpace(text);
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
      b.bytesToString();
      return {};
    case Kind::Int:
    case Kind::Float:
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
    default:
      return std::unexpected(differentTypes());
  }
}

}  // namespace

base::Result<void> inferTypesForCmp(Value& a, Value& b) {
  const bool ab = a.kind() == Kind::Bytes, bb = b.kind() == Kind::Bytes;
  if (ab && bb) {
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
  const std::string_view t = u8::TrimWhiteSpace(v.text());
  if (ieq(t, "t") || ieq(t, "true")) {
    v.setBool(true);
    return {};
  }
  if (ieq(t, "f") || ieq(t, "false")) {
    v.setBool(false);
    return {};
  }
  if (t.starts_with('{') || t.starts_with('[')) return {};
  if (auto ts = ParseSQLTimestamp(t)) {
    v.setTimestamp(*ts);
    return {};
  }
  if (!u8::ValidUTF8(v.text())) return base::fail("value is not valid utf-8");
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
  return a != b;
}

}  // namespace

base::Result<bool> Value::compareOp(std::string_view op, Value& right) {
  if (op == "<>") op = "!=";
  if (auto r = inferTypesForCmp(*this, right); !r) return std::unexpected(std::move(r.error()));
  const bool eq = op == "=", ne = op == "!=";
  if (IsNull() || right.IsNull()) {
    if (eq) return IsNull() && right.IsNull();
    if (ne) return IsNull() != right.IsNull();
    return std::unexpected(badOperator());
  }
  if (IsArray() && right.IsArray()) {
    if (!eq && !ne) return std::unexpected(badOperator());
    if (a_.size() != right.a_.size()) return ne;
    for (std::size_t i = 0; i < a_.size(); ++i) {
      Value x = a_[i], y = right.a_[i];
      auto r = x.compareOp(op, y);
      if (!r) return r;
      if (ne && *r) return true;
      if (eq && !*r) return false;
    }
    return eq;
  }
  if (isNumeric() && right.isNumeric()) {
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
    const int c = t_.before(right.t_) ? -1 : t_.sameInstant(right.t_) ? 0 : 1;
    return ordered(op, c, 0);
  }
  if (eq) return false;
  if (ne) return true;
  return std::unexpected(badOperator());
}

base::Result<void> Value::arithOp(std::string_view op, Value& right) {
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
      setFloat(0);
      return base::fail("cannot divide by 0");
    }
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
    if (right.i_ == -1) {
      i_ = op == "/" ? static_cast<std::int64_t>(0 - a) : 0;
    } else {
      i_ = op == "/" ? i_ / right.i_ : i_ % right.i_;
    }
  }
  return {};
}

std::string Value::CSVString() const {
  switch (kind_) {
    case Kind::Null:
      return {};
    case Kind::String:
    case Kind::Bytes:
      return s_;
    case Kind::Int:
      return fmt::format("{}", i_);
    case Kind::Float:
      return FormatFloat(f_);
    case Kind::Bool:
      return b_ ? "true" : "false";
    case Kind::Timestamp:
      return FormatSQLTimestamp(t_);
    case Kind::Array: {
      auto j = MarshalJSON();
      return j ? *j : std::string();
    }
  }
  return {};
}

namespace {

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"')
      out += "\\\"";
    else if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == '<' || c == '>' || c == '&')
      out += fmt::format("\\u{:04x}", c);
    else
      out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

std::string jsonFloat(double f) {
  const double a = std::fabs(f);
  char b[64];
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(b, b + sizeof b, f, std::chars_format::scientific);
    std::string s(b, r.ptr);
    // e-07 is written e-7.
    const auto e = s.find('e');
    if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 2] == '0' && s.size() - e == 4)
      s.erase(e + 2, 1);
    return s;
  }
  r = std::to_chars(b, b + sizeof b, f, std::chars_format::fixed);
  return std::string(b, r.ptr);
}

}  // namespace

base::Result<std::string> Value::MarshalJSON() const {
  switch (kind_) {
    case Kind::Null:
      return std::string("null");
    case Kind::Bool:
      return std::string(b_ ? "true" : "false");
    case Kind::Int:
      return fmt::format("{}", i_);
    case Kind::Float:
      if (!std::isfinite(f_)) return base::failf("json: unsupported value: {}", FormatFloat(f_));
      return jsonFloat(f_);
    case Kind::String:
      return jsonString(s_);
    case Kind::Bytes:
      return s_;
    case Kind::Timestamp: {
      const CivilTime c = Civil(t_);
      std::string frac;
      if (t_.nsec != 0) {
        frac = fmt::format(".{:09}", t_.nsec);
        while (frac.back() == '0') frac.pop_back();
      }
      std::string zone = "Z";
      if (t_.offset != 0) {
        const int a = std::abs(t_.offset);
        zone = fmt::format("{}{:02}:{:02}", t_.offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
      }
      return fmt::format("\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}\"", c.year, c.month, c.day,
                         c.hour, c.minute, c.second, frac, zone);
    }
    case Kind::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < a_.size(); ++i) {
        auto e = a_[i].MarshalJSON();
        if (!e) return e;
        // A field goes in as its raw bytes, so the array is JSON only when they are.
        if (a_[i].kind_ == Kind::Bytes && !nlohmann::json::accept(*e))
          return base::failf("json: field {} of the array is not valid JSON", i + 1);
        if (i > 0) out.push_back(',');
        out += *e;
      }
      out.push_back(']');
      return out;
    }
  }
  return std::string();
}

std::string Value::String() const {
  switch (kind_) {
    case Kind::String:
    case Kind::Bytes:
      return Quote(s_);
    case Kind::Null:
      return "NULL";
    default:
      return CSVString();
  }
}

std::string Value::Repr() const {
  switch (kind_) {
    case Kind::Null:
      return ":NULL";
    case Kind::String:
    case Kind::Bytes:
      return fmt::format("\"{}\":{}", s_, GetTypeString());
    case Kind::Timestamp: {
      const CivilTime c = Civil(t_);
      const int a = std::abs(t_.offset);
      return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09} {}{:02}{:02}:TIMESTAMP", c.year,
                         c.month, c.day, c.hour, c.minute, c.second, t_.nsec,
                         t_.offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
    }
    case Kind::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < a_.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += a_[i].Repr();
      }
      return out + "]:ARRAY";
    }
    default:
      return fmt::format("{}:{}", CSVString(), GetTypeString());
  }
}

}  // namespace kelv::client::fs::sql
