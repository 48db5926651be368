/*
 * Runs tables of cases through the SQL value type: typing of a pair for comparison, comparison and
 * arithmetic with their errors, readings of raw bytes, timestamps, and the printed forms. V turns
 * a short tagged text into a value and show flattens a boolean result to one string, so a table
 * can hold successes and errors in the same column. Typing and arithmetic rewrite their operands
 * in place, which is why the loops build new values for each case. The timestamp round trip uses
 * generated instants from a fixed seed instead of a table.
 */
#include "libs/kelv/client/fs/sql/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace kelv::client::fs::sql {
namespace {

// "b:text" BYTES, "s:text" STRING, "i:n" INT, "f:x" FLOAT, "true"/"false" BOOL, "null", "ts:text".
Value V(std::string_view text) {
  if (text == "null") return Value::Null();
  if (text == "true") return Value::Bool(true);
  if (text == "false") return Value::Bool(false);
  // The first colon splits, so a body may hold colons itself, as in ts:2021-03-01T00:00+01:00.
  // Without a colon, npos + 1 wraps to 0, body is the whole text and the call ends at the failure
  // below.
  const std::string_view body = text.substr(text.find(':') + 1);
  if (text.starts_with("b:")) return Value::Bytes(std::string(body));
  if (text.starts_with("s:")) return Value::String(std::string(body));
  // The results of the parsers are dereferenced unchecked, so the text after i:, f: and ts: must
  // be well formed. A number that is meant to be refused is written with b: instead.
  if (text.starts_with("i:")) return Value::Int(*ParseInt(body));
  if (text.starts_with("f:")) return Value::Float(*ParseFloat(body));
  if (text.starts_with("ts:")) return Value::Ts(*ParseSQLTimestamp(body));
  // A non-fatal failure, since the ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  ADD_FAILURE() << "bad value text " << text;
  return {};
}

std::string show(const base::Result<bool>& r) {
  return r ? (*r ? "true" : "false") : "error: " + r.error().text();
}

// A kind must fit both sides when both are BYTES: 1 beside x gives two STRINGs although 1 alone
// reads as an INT. Beside a number, the BYTES side is read by itself, so 5 against a FLOAT becomes
// INT and not FLOAT.
TEST(SqlValue, TypingForComparison) {
  struct Case {
    const char *a, *b, *wantA, *wantB;
  };
  const Case cases[] = {
      {"b:42", "b:7", "INT", "INT"},
      {"b: 42 ", "b:42.0", "FLOAT", "FLOAT"},  // the integer reading fails for the second
      {"b:t", "b:0", "BOOL", "BOOL"},
      {"b:1", "b:x", "STRING", "STRING"},
      {"b:5", "s:x", "STRING", "STRING"},
      {"b:5", "f:1", "INT", "FLOAT"},
      {"b:5.5", "i:1", "FLOAT", "INT"},
      {"b:yes", "true", "BYTES", "BOOL"},  // error below
      {"i:1", "b:2", "INT", "INT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    Value a = V(c.a), b = V(c.b);
    (void)inferTypesForCmp(a, b);
    // The kinds are checked even when typing fails: yes is no boolean, so that operand must still
    // be BYTES afterwards.
    EXPECT_EQ(a.GetTypeString(), c.wantA);
    EXPECT_EQ(b.GetTypeString(), c.wantB);
  }
  // Both untrimmed when they end up as texts.
  Value a = V("b: x"), b = V("b:x ");
  ASSERT_TRUE(inferTypesForCmp(a, b));
  EXPECT_EQ(a.text(), " x");
}

TEST(SqlValue, CompareOp) {
  struct Case {
    const char *a, *op, *b, *want;
  };
  // Equality with a FLOAT allows a gap below 1e-6, while order has no such tolerance: 5 <
  // 5.0000001 holds although the two are closer than that. 9007199254740993 is 2^53 + 1, which a
  // double would round to its neighbour, so that pair shows that INTs are not compared as doubles.
  // NULL equals NULL here, and kinds that do not go together are unequal but have no order.
  // Timestamps compare as instants, so midnight at +01:00 equals 23:00Z of the day before.
  const Case cases[] = {
      {"b: 42 ", "=", "b:42.0", "true"},
      {"i:1", "=", "f:1.0000005", "true"},
      {"i:1", "!=", "f:1.000001", "false"},  // the difference lies just below 1e-6
      {"i:1", "!=", "f:1.00001", "true"},
      {"i:5", "<", "f:5.0000001", "true"},
      {"i:9007199254740993", "=", "i:9007199254740992", "false"},  // INT against INT is exact
      {"f:0.5", "=", "f:0.500001",
       "false"},  // exactly 1e-6 apart in decimal, a little more as doubles
      {"b:abc", "=", "i:3", "error: Could not convert \"abc\" to a number"},
      {"b:abc", "=", "true", "error: Could not convert \"abc\" to a boolean"},
      {"b:x", "=", "null", "error: cannot compare values of different types"},
      {"null", "=", "null", "true"},
      {"null", "!=", "i:1", "true"},
      {"null", "=", "i:1", "false"},
      {"null", "<", "i:1", "error: invalid comparison operator for boolean arguments"},
      {"true", "<", "false", "error: invalid comparison operator for boolean arguments"},
      {"true", "<>", "false", "true"},
      {"s:abc", "<", "s:abd", "true"},
      {"s:B", "<", "s:a", "true"},  // byte order
      {"s:é", ">", "s:z", "true"},
      {"s:1", "=", "i:1", "false"},  // other pairs of kinds
      {"s:1", "!=", "i:1", "true"},
      {"s:1", "<", "i:1", "error: invalid comparison operator for boolean arguments"},
      {"ts:2021-03-01T00:00+01:00", "=", "ts:2021-02-28T23:00Z", "true"},
      {"ts:2021-03-01T00:00+01:00", "<", "ts:2021-02-28T23:30Z", "true"},
      {"ts:2021T", ">=", "ts:2020-12-31T23:59:59.999999999Z", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.op + " " + c.b);
    Value a = V(c.a), b = V(c.b);
    EXPECT_EQ(show(a.compareOp(c.op, b)), c.want);
  }
  // Arrays compare element by element.
  Value x = Value::Array({Value::Int(1), Value::Int(2)}),
        y = Value::Array({Value::Int(1), Value::Int(2)});
  EXPECT_EQ(show(x.compareOp("=", y)), "true");
  Value z = Value::Array({Value::Int(1), Value::Int(2), Value::Int(3)});
  // z begins with all the elements of x, so the lengths must count as well.
  EXPECT_EQ(show(x.compareOp("!=", z)), "true");
  EXPECT_EQ(show(x.compareOp("<", z)), "error: invalid comparison operator for boolean arguments");
}

TEST(SqlValue, ArithOp) {
  struct Case {
    const char *a, *op, *b, *want;  // the left operand's CSV text afterwards, or the error
  };
  // INT division cuts toward zero (7 / 2 is 3) and a remainder takes the sign of the left operand.
  // Overflow wraps: 2^62 * 4 is 2^64, which leaves 0. The lowest INT divided by -1 has no INT
  // result and would be undefined in plain C++, so it must come back as itself, with remainder 0.
  const Case cases[] = {
      {"i:7", "/", "i:2", "INT 3"},
      {"i:-7", "%", "i:2", "INT -1"},
      {"f:7.0", "/", "i:2", "FLOAT 3.5"},
      {"i:9223372036854775807", "+", "i:1", "INT -9223372036854775808"},
      {"i:-9223372036854775808", "-", "i:1", "INT 9223372036854775807"},
      {"i:4611686018427387904", "*", "i:4", "INT 0"},
      {"b:-9223372036854775808", "/", "i:-1", "INT -9223372036854775808"},
      {"i:-9223372036854775808", "%", "i:-1", "INT 0"},
      {"i:1", "/", "i:0", "error: cannot divide by 0 (INT 0)"},
      {"i:1", "%", "i:0", "error: cannot divide by 0 (INT 0)"},
      {"f:1.5", "%", "i:0", "error: cannot divide by 0 (FLOAT 0)"},
      {"f:1.5", "/", "f:-0", "error: cannot divide by 0 (FLOAT 0)"},
      {"f:-7.5", "%", "i:2", "FLOAT -1.5"},
      {"b: 12 ", "+", "b:0.5", "FLOAT 12.5"},
      {"b:0x1p-2", "*", "i:4", "FLOAT 1"},
      {"b:abc", "+", "i:1", "error: The SQL expression contains an invalid data type. (BYTES abc)"},
      {"null", "+", "i:1", "error: The SQL expression contains an invalid data type. (NULL )"},
      {"s:1", "+", "i:1", "error: The SQL expression contains an invalid data type. (STRING 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.op + " " + c.b);
    Value a = V(c.a), b = V(c.b);
    auto r = a.arithOp(c.op, b);
    // Read after the call, so an error case also pins what is left in a: a zero of its kind after
    // a division by zero, the untouched operand after a typing failure. NULL has an empty CSV
    // text, hence "(NULL )".
    const std::string got = std::string(a.GetTypeString()) + " " + a.CSVString();
    EXPECT_EQ(r ? got : "error: " + r.error().text() + " (" + got + ")", c.want);
  }
  // The code and cause of a typing failure.
  Value a = V("b:x\"y"), b = V("i:1");
  auto r = a.arithOp("+", b);
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorCode(r.error()), "InvalidDataType");
  // Fatal, because the next line dereferences the cause. The outer error has the general text and
  // the code; the value that could not be read is named in the inner one.
  ASSERT_NE(r.error().inner(), nullptr);
  EXPECT_EQ(r.error().inner()->text(), "Could not convert \"x\\\"y\" to a number");
}

TEST(SqlValue, Readings) {
  EXPECT_EQ(V("b:\u00a0 42\u2003").bytesToInt(), 42);  // Unicode white space
  EXPECT_EQ(V("b:+5").bytesToInt(), 5);
  // One above the largest INT: it is refused, neither clamped nor wrapped, while the lowest INT on
  // the next line still fits.
  EXPECT_EQ(V("b:9223372036854775808").bytesToInt(), std::nullopt);
  EXPECT_EQ(V("b:-9223372036854775808").bytesToInt(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(V("b:1e5").bytesToFloat(), 1e5);
  EXPECT_EQ(V("b:1e400").bytesToFloat(), std::nullopt);  // too large does not count
  // Too small a number becomes 0, unlike one that is too large.
  EXPECT_EQ(V("b:1e-400").bytesToFloat(), 0.0);
  EXPECT_EQ(V("b:-Infinity").bytesToFloat(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*V("b:NaN").bytesToFloat()));
  EXPECT_EQ(V("b:1e5x").bytesToFloat(), std::nullopt);
  EXPECT_EQ(V("b:nan(1)").bytesToFloat(), std::nullopt);
  // A hexadecimal number without a p exponent is refused; ArithOp shows 0x1p-2 read as 0.25.
  EXPECT_EQ(V("b:0x10").bytesToFloat(), std::nullopt);
  EXPECT_EQ(V("b:.5").bytesToFloat(), 0.5);
  EXPECT_EQ(V("b:5.").bytesToFloat(), 5.0);
  EXPECT_EQ(V("b:.").bytesToFloat(), std::nullopt);
  EXPECT_EQ(V("b:TrUe").bytesToBool(), true);
  EXPECT_EQ(V("b: f").bytesToBool(), false);
  EXPECT_EQ(V("b:yes").bytesToBool(), std::nullopt);
}

TEST(SqlValue, InferBytesType) {
  struct Case {
    const char *in, *want;
  };
  // The text in brackets stays BYTES, and STRING is what remains when no other reading fits.
  const Case cases[] = {{"b:1", "INT"},      {"b:1.5", "FLOAT"},       {"b:True", "BOOL"},
                        {"b: [1]", "BYTES"}, {"b:2021T", "TIMESTAMP"}, {"b: x ", "STRING"}};
  for (const Case& c : cases) {
    Value v = V(c.in);
    ASSERT_TRUE(InferBytesType(v)) << c.in;
    EXPECT_EQ(v.GetTypeString(), c.want) << c.in;
  }
  // The byte 0xff cannot occur in UTF-8.
  Value bad = Value::Bytes("\xff");
  EXPECT_EQ(InferBytesType(bad).error().text(), "value is not valid utf-8");
  Value i = Value::Int(1);
  EXPECT_EQ(InferBytesType(i).error().text(), "InferByteType: Input is not bytes, but INT");
}

TEST(SqlValue, TimestampsReadAndWritten) {
  struct Case {
    const char *in, *out;  // out empty: refused
  };
  // The precision of the input is not kept: the writer picks the shortest form for the instant, so
  // 2021-01T comes back as 2021T and midnight UTC on 1 March as 2021-03T. Fraction digits after
  // the ninth are cut, not rounded: .123456789999 gives .123456789 and not .12345679.
  const Case cases[] = {
      {"2021T", "2021T"},
      {"2021-03T", "2021-03T"},
      {"2021-01T", "2021T"},
      {"2021-03-04T", "2021-03-04T"},
      {"2021-03-01T00:00+01:00", "2021-03-01T00:00+01:00"},
      {"2021-03-01T10:15:30.500Z", "2021-03-01T10:15:30.5Z"},
      {"2021-03-01T10:15:30,123456789999Z", "2021-03-01T10:15:30.123456789Z"},
      {"2021-03-01T5:06Z", "2021-03-01T05:06Z"},
      {"2021-03-01T10:15:30-05:30", "2021-03-01T10:15:30-05:30"},
      {"2021-03-01T00:00:00Z", "2021-03T"},
      {"2021-03-05T00:00:00Z", "2021-03-05T"},
      {"2020-02-29T", "2020-02-29T"},
      {"2021-02-29T", ""},
      {"2021-04-31T", ""},
      {"2021-03-01T24:00Z", ""},
      {"2021-03-01T10:60Z", ""},
      {"2021-03-01T10:15:60Z", ""},
      {"2021-03-04", ""},
      {"2021-03-01t10:15Z", ""},
      {"2021-03-01T10:15z", ""},
      {"2021-03-01T10:15", ""},
      {"2021-03-01T10:15+0100", ""},
      {"2021-03-01T123:15Z", ""},
      {"2021-03-01T10:15:30.Z", ""},
      {"21T", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseSQLTimestamp(c.in);
    if (*c.out == 0) {
      ASSERT_FALSE(t);
      // A refusal must quote the input, even an empty one.
      EXPECT_NE(t.error().text().find(Quote(c.in)), std::string::npos);
      continue;
    }
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(FormatSQLTimestamp(*t), c.out);
  }
  // "Equals" sees the offset, "=" only the instant.
  const Value a = V("ts:2021-03-01T00:00+01:00"), b = V("ts:2021-02-28T23:00Z");
  EXPECT_FALSE(a.Equals(b));
}

TEST(SqlValue, TimestampRoundTripOverRandomInstants) {
  std::mt19937_64 rng(20);
  // hi is the start of the last day and is itself excluded, so an offset of +23:30 still leaves
  // the local date in year 9999.
  const std::int64_t lo = DaysFromCivil(1, 1, 1) * 86400, hi = DaysFromCivil(9999, 12, 31) * 86400;
  for (int i = 0; i < 20000; ++i) {
    Timestamp t;
    t.sec = lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - lo));
    // Cycles through instants with a fraction, on a whole minute, on a whole UTC day and on any
    // second, to reach the writer's different lengths.
    switch (i % 4) {
      case 0:
        t.nsec = static_cast<std::int32_t>(rng() % 1'000'000'000);
        break;
      case 1:
        // For a negative sec the remainder is negative too, so this moves toward zero: -61 becomes
        // -60.
        t.sec -= t.sec % 60;
        break;
      case 2:
        t.sec -= t.sec % 86400;
        break;
      default:
        break;
    }
    // Gives -23 to +23 hours, with half an hour added in every third round. The cast to int comes
    // before the subtraction, as an unsigned 5 - 23 would wrap.
    t.offset = static_cast<std::int32_t>((static_cast<int>(rng() % 47) - 23) * 3600 +
                                         (i % 3 == 0 ? 1800 : 0));
    if (t.offset > 23 * 3600 + 59 * 60) t.offset = 0;
    const std::string text = FormatSQLTimestamp(t);
    auto back = ParseSQLTimestamp(text);
    ASSERT_TRUE(back) << text;
    ASSERT_EQ(*back, t) << text;
  }
}

TEST(SqlValue, CSVStrings) {
  struct Case {
    Value v;
    const char* want;
  };
  // Floats have the fewest digits that read back the same, with an exponent below 1e-4 and for the
  // larger values here. An array that cannot be JSON gives an empty field, since CSVString has no
  // way to report an error. Each BYTES element is checked by itself: 1,2 would otherwise slip in
  // as two elements, and 1],[2 would close the array early.
  const Case cases[] = {
      {Value::Float(1000000), "1e+06"},
      {Value::Float(123456), "123456"},
      {Value::Float(1234567), "1.234567e+06"},
      {Value::Float(0.0001), "0.0001"},
      {Value::Float(0.00001), "1e-05"},
      {Value::Float(1.5e-5), "1.5e-05"},
      {Value::Float(0.1 + 0.2), "0.30000000000000004"},
      {Value::Float(1e100), "1e+100"},
      {Value::Float(std::numeric_limits<double>::infinity()), "+Inf"},
      {Value::Float(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Value::Float(std::nan("")), "NaN"},
      {Value::Int(-12), "-12"},
      {Value::Bool(true), "true"},
      {Value::Null(), ""},
      {Value::Bytes(" raw "), " raw "},
      {Value::Array({Value::Int(1), Value::String("a\"b"), Value::Null(), Value::Float(1.5),
                     Value::Bool(false)}),
       "[1,\"a\\\"b\",null,1.5,false]"},
      {Value::Array({Value::Float(std::nan(""))}), ""},
      // Fields go into an array as their raw bytes, and only when those are JSON.
      {Value::Array({Value::Bytes("9"), Value::Int(1)}), "[9,1]"},
      {Value::Array({Value::Bytes(" {\"a\": [1]} "), Value::Bytes("\"x\"")}),
       "[ {\"a\": [1]} ,\"x\"]"},
      {Value::Array({Value::Bytes("abc"), Value::Int(1)}), ""},
      {Value::Array({Value::Bytes("")}), ""},
      {Value::Array({Value::Bytes("1,2")}), ""},
      {Value::Array({Value::Bytes("1],[2")}), ""},
      {Value::Array({Value::Bytes("\"\xff\"")}), ""},
      {Value::Array({Value::Int(1), Value::Array({Value::Bytes("x")})}), ""},
      {Value::Array({Value::Array({Value::Bytes("null")})}), "[[null]]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.CSVString(), c.want);
  EXPECT_EQ(Value::Int(3).Repr(), "3:INT");
  EXPECT_EQ(Value::Null().Repr(), ":NULL");
  EXPECT_EQ(Value::Array({Value::String("a")}).Repr(), "[\"a\":STRING]:ARRAY");
}

TEST(SqlValue, QuotedForm) {
  // The control byte and the byte that is not UTF-8 become \x with two digits, while the valid é
  // stays as it is.
  EXPECT_EQ(Quote("a\"b\\c\n\x01\xff\u00e9"), "\"a\\\"b\\\\c\\n\\x01\\xff\u00e9\"");
}

TEST(SqlValue, ErrorCodesTravelWithTheirCause) {
  auto e = S3Error(Code::BadTableName, "The table name is not supported: x", base::Error("x"));
  EXPECT_EQ(ErrorCode(e), "BadTableName");
  EXPECT_EQ(e.text(), "The table name is not supported: x");
  EXPECT_EQ(ErrorCode(base::Error("plain")), "");
  EXPECT_EQ(S3Error(Code::InvalidTextEncoding).text(), "UTF-8 encoding is required.");
  // IsEof looks through the cause, and the next line shows that an error whose text merely reads
  // EOF does not count.
  EXPECT_TRUE(IsEof(S3Error(Code::CSVParsingError, {}, EofError())));
  EXPECT_FALSE(IsEof(base::Error("EOF")));
}

}  // namespace
}  // namespace kelv::client::fs::sql
