#pragma once
// The typed value of the query engine, the row interface evaluation reads and writes, and the
// error codes of every query failure.
//
// A CSV field arrives as BYTES and keeps that kind until an operation needs a type: comparison
// and arithmetic type BYTES operands in place (arithmetic also leaves its result in the left
// operand), so a later use of the same value sees the typed one.
//
// errors.cpp, timestamp.cpp, numbers.cpp, value.cpp (kinds, typing, operators) and
// value_format.cpp (the output forms) hold the parts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.hpp"

namespace kelv::client::fs::sql {

// ---- errors ----------------------------------------------------------------------------------

// The fixed codes of query failures. They travel in the errno slot of base::Error as negative
// numbers, which no errno takes.
enum class Code {
  None = 0,
  ParseSelectFailure,
  InvalidQuery,
  BadTableName,
  DataSourcePathUnsupported,
  IncorrectSqlFunctionArgumentType,
  LikeInvalidInputs,
  InvalidDataType,
  CSVParsingError,
  InvalidTextEncoding,
};

// A query failure with its code; `message` empty takes the code's fixed message.
base::Error S3Error(Code code, std::string message = {}, std::optional<base::Error> cause = {});
// The code of an error made by S3Error ("" for a plain error), and its fixed message.
std::string_view ErrorCode(const base::Error& e);
std::string_view CodeName(Code c);
std::string_view CodeMessage(Code c);

// The end of the input, told apart from failures through every wrapping.
base::Error EofError();
bool IsEof(const base::Error& e);

// "%q": a text in double quotes, with quotes, backslashes, control characters and bytes that
// are not UTF-8 escaped.
std::string Quote(std::string_view s);

// ---- timestamps ------------------------------------------------------------------------------

struct Timestamp {
  std::int64_t sec = 0;     // seconds since 1970-01-01T00:00Z
  std::int32_t nsec = 0;    // 0 .. 999'999'999
  std::int32_t offset = 0;  // seconds east of UTC, as written
  bool sameInstant(const Timestamp& o) const { return sec == o.sec && nsec == o.nsec; }
  bool before(const Timestamp& o) const { return sec < o.sec || (sec == o.sec && nsec < o.nsec); }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct CivilTime {
  std::int64_t year;
  int month, day, hour, minute, second;
  std::int32_t nsec;
};
std::int64_t DaysFromCivil(std::int64_t y, int m, int d);
void CivilFromDays(std::int64_t days, std::int64_t& y, int& m, int& d);
// The calendar fields in the timestamp's own offset.
CivilTime Civil(const Timestamp& t);
// The timestamp of calendar fields read in `offset`.
Timestamp FromCivil(const CivilTime& c, std::int32_t offset);

base::Result<Timestamp> ParseSQLTimestamp(std::string_view text);
std::string FormatSQLTimestamp(const Timestamp& t);

// ---- values ----------------------------------------------------------------------------------

enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, Bytes, Timestamp, Array };

class Value {
 public:
  Value() = default;
  static Value Null() { return Value(); }
  static Value Bool(bool b) {
    Value v;
    v.setBool(b);
    return v;
  }
  static Value Int(std::int64_t i) {
    Value v;
    v.setInt(i);
    return v;
  }
  static Value Float(double f) {
    Value v;
    v.setFloat(f);
    return v;
  }
  static Value String(std::string s) {
    Value v;
    v.setString(std::move(s));
    return v;
  }
  static Value Bytes(std::string b) {
    Value v;
    v.kind_ = Kind::Bytes;
    v.s_ = std::move(b);
    return v;
  }
  // Makes this a BYTES value holding a copy of `b`.
  void setBytes(std::string_view b) {
    kind_ = Kind::Bytes;
    s_.assign(b);
  }
  static Value Ts(Timestamp t) {
    Value v;
    v.kind_ = Kind::Timestamp;
    v.t_ = t;
    return v;
  }
  static Value Array(std::vector<Value> a) {
    Value v;
    v.kind_ = Kind::Array;
    v.a_ = std::move(a);
    return v;
  }

  Kind kind() const { return kind_; }
  std::string_view GetTypeString() const;
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsArray() const { return kind_ == Kind::Array; }
  bool isNumeric() const { return kind_ == Kind::Int || kind_ == Kind::Float; }

  std::optional<std::int64_t> ToInt() const;
  std::optional<double> ToFloat() const;  // INT or FLOAT
  std::optional<std::string_view> ToString() const;
  std::optional<bool> ToBool() const;
  std::optional<Timestamp> ToTimestamp() const;
  std::optional<std::string_view> ToBytes() const;
  const std::vector<Value>* ToArray() const { return kind_ == Kind::Array ? a_.get() : nullptr; }
  // STRING or BYTES text, as it is.
  std::string_view text() const { return s_; }

  bool SameTypeAs(const Value& o) const { return kind_ == o.kind_; }
  bool Equals(const Value& o) const;

  void setBool(bool b) {
    kind_ = Kind::Bool;
    b_ = b;
  }
  void setInt(std::int64_t i) {
    kind_ = Kind::Int;
    i_ = i;
  }
  void setFloat(double f) {
    kind_ = Kind::Float;
    f_ = f;
  }
  void setString(std::string s) {
    kind_ = Kind::String;
    s_ = std::move(s);
  }
  void setTimestamp(Timestamp t) {
    kind_ = Kind::Timestamp;
    t_ = t;
  }
  // Negates a number (an INT wraps at 64 bits).
  void negate();
  // BYTES becomes STRING holding the same bytes.
  void bytesToString() {
    if (kind_ == Kind::Bytes) kind_ = Kind::String;
  }

  // Readings of a BYTES value's text without white space at both ends.
  std::optional<std::int64_t> bytesToInt() const;
  std::optional<double> bytesToFloat() const;
  std::optional<bool> bytesToBool() const;

  // Comparison and arithmetic, typing BYTES operands in place; arithOp leaves its result here.
  base::Result<bool> compareOp(std::string_view op, Value& right);
  base::Result<void> arithOp(std::string_view op, Value& right);

  std::string CSVString() const;
  base::Result<std::string> MarshalJSON() const;
  std::string Repr() const;
  std::string String() const;

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  std::int64_t i_ = 0;
  double f_ = 0;
  std::string s_;
  Timestamp t_;
  // The elements of an ARRAY, held apart so that the far more common scalar values stay small
  // and cheap to move and destroy. Copies are deep.
  class Elements {
   public:
    Elements() = default;
    Elements(const Elements& o)
        : p_(o.p_ ? std::make_unique<std::vector<Value>>(*o.p_) : nullptr) {}
    Elements(Elements&&) noexcept = default;
    Elements& operator=(const Elements& o) {
      if (this != &o) p_ = o.p_ ? std::make_unique<std::vector<Value>>(*o.p_) : nullptr;
      return *this;
    }
    Elements& operator=(Elements&&) noexcept = default;
    Elements& operator=(std::vector<Value>&& v) {
      p_ = std::make_unique<std::vector<Value>>(std::move(v));
      return *this;
    }
    ~Elements() = default;
    std::size_t size() const { return p_ ? p_->size() : 0; }
    const Value& operator[](std::size_t i) const { return (*p_)[i]; }
    const std::vector<Value>* get() const { return p_.get(); }

   private:
    std::unique_ptr<std::vector<Value>> p_;
  };
  Elements a_;
};

// Types two operands for a comparison (also used by IN and NULLIF).
base::Result<void> inferTypesForCmp(Value& a, Value& b);
base::Result<void> inferTypeForArithOp(Value& v);
base::Result<void> inferTypeAsTimestamp(Value& v);
// The complete reading of one field (for diagnostics; the query path types on demand).
base::Result<void> InferBytesType(Value& v);

// The text of a FLOAT in a result row: shortest round-trip digits, plain for decimal exponents
// -4 to 5, else d.ddde±XX; "+Inf", "-Inf", "NaN".
std::string FormatFloat(double f);
// Text to double as the engine reads numbers: decimal with fraction and exponent, hexadecimal
// floats, inf, infinity and nan with an optional sign. Overflow does not read.
std::optional<double> ParseFloat(std::string_view s);
std::optional<std::int64_t> ParseInt(std::string_view s);
// The boolean reading of a field's text ("1", "t", "true", "0", "f", "false" in any case, white
// space trimmed), as a comparison with a BOOL types it.
std::optional<bool> BytesToBool(std::string_view text);

// ---- rows ------------------------------------------------------------------------------------

struct WriteCSVOpts {
  char32_t FieldDelimiter = ',';
  char32_t Quote = '"';
  char32_t QuoteEscape = '"';
  bool AlwaysQuote = false;
};

inline constexpr int kSelectFmtCSV = 1;

// One row: named fields read by evaluation, and the output row a projection builds.
class Record {
 public:
  virtual ~Record() = default;
  // Copies column names and field texts into `dst` when it is a row of the same kind, else into a
  // new row, which is returned.
  virtual std::unique_ptr<Record> Clone(Record* dst) const = 0;
  virtual base::Result<Value> Get(std::string_view name) const = 0;
  virtual const std::vector<std::string>& GetRecord() const = 0;
  virtual int Raw() const { return kSelectFmtCSV; }
  virtual base::Result<void> Replace() { return base::fail("Replace is not supported for CSV"); }
  virtual void Reset() = 0;
  virtual base::Result<void> Set(std::string_view name, const Value& v) = 0;
  virtual base::Result<void> WriteCSV(std::string& out, const WriteCSVOpts& opts) const = 0;
};

}  // namespace kelv::client::fs::sql
