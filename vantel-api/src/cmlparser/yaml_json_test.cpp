/*
 * Tests scalar typing, document counting, the nesting and alias limits, and the conversion to
 * JSON. Scalars are wrapped as the value of one key and taken through both load_single_document
 * and yaml_to_json, then compared with the output of a Python YAML library or, where the two are
 * meant to differ, with fixed values. The limit tests build their texts in code, so sizes just
 * inside and beyond a bound are easy to reach.
 */
#include "vantel-api/src/cmlparser/yaml_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "testing/subprocess.hpp"

namespace vantel_api::cmlparser {
namespace {

using nlohmann::json;

// The text becomes the value of key "v", so an empty one is a missing value, which reads as null.
// After a failed expectation a marker string is returned, which lets the caller's loop go on to
// its other cases.
json resolve_value(const std::string& scalarText) {
  auto doc = load_single_document("v: " + scalarText);
  EXPECT_TRUE(doc.has_value()) << scalarText;
  if (!doc) return "<error>";
  auto v = yaml_to_json(*doc);
  EXPECT_TRUE(v.has_value()) << scalarText << ": " << v.error().text();
  return v ? v->at("v") : json("<error>");
}

// ruamel.yaml's pure-Python safe loader implements YAML 1.2; it is the reference for the plain
// scalars both sides resolve alike.
TEST(ScalarResolver, AgreesWithRuamelYaml) {
  // Near misses stand beside valid forms: "tRUE", "0o8" and "0xG" must stay strings.
  // 9223372036854775807 and the number after it lie on the two sides of the signed limit.
  const std::vector<std::string> scalars = {
      "null",
      "Null",
      "NULL",
      "~",
      "",
      "true",
      "True",
      "TRUE",
      "false",
      "False",
      "FALSE",
      "tRUE",
      "yes",
      "on",
      "no",
      "off",
      "y",
      "0",
      "17",
      "017",
      "00",
      "-5",
      "+5",
      "0o17",
      "0x1F",
      "0xff",
      "0o8",
      "0xG",
      "1.",
      "0.",
      "1.5",
      ".5",
      "-.5",
      "+.5",
      "1e3",
      "1E3",
      "1.5e-3",
      "1e+3",
      "-1.5E+3",
      ".inf",
      "-.inf",
      "+.inf",
      ".Inf",
      ".INF",
      ".NAN",
      ".nan",
      ".NaN",
      "nan",
      "inf",
      "12:30",
      "1.0.0",
      "a b",
      "'x'",
      "\"1\"",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "1e400",
      "gr\xc3\xbc\xc3\x9f",
  };
  // Sending each scalar as a JSON string keeps quotes and the empty text intact, with one line per
  // scalar.
  std::string input;
  for (const auto& s : scalars) input += json(s).dump() + "\n";
  // Answers with a type name, a tab and the value. bool is tested before int because Python's bool
  // is a subclass of int, and true would otherwise be reported as an integer.
  const std::string script = R"py(
import sys, json
from ruamel.yaml import YAML
y = YAML(typ='safe', pure=True)
for line in sys.stdin.read().splitlines():
    s = json.loads(line)
    v = y.load('v: ' + s)['v']
    if v is None: out = 'null\t'
    elif isinstance(v, bool): out = 'bool\t' + ('true' if v else 'false')
    elif isinstance(v, int): out = 'int\t' + str(v)
    elif isinstance(v, float): out = 'float\t' + repr(v)
    else: out = 'str\t' + json.dumps(v, ensure_ascii=False)
    print(out)
)py";
  const auto py = kvtest::python(script, input);
  ASSERT_TRUE(py) << py.error().text();
  ASSERT_EQ(py->status, 0) << py->err;
  std::istringstream lines(py->out);
  for (const auto& s : scalars) {
    std::string line;
    // One line is taken per scalar, in the order sent, so the two lists stay in step; a short
    // output stops the test.
    ASSERT_TRUE(std::getline(lines, line)) << s;
    const auto tab = line.find('\t');
    const std::string type = line.substr(0, tab), value = line.substr(tab + 1);
    const json ours = resolve_value(s);
    if (type == "null") {
      EXPECT_TRUE(ours.is_null()) << s;
    } else if (type == "bool") {
      EXPECT_EQ(ours, json(value == "true")) << s;
    } else if (type == "int") {
      // True for signed and unsigned storage alike, which 9223372036854775808 needs. The values
      // are compared as text because Python's integers have no upper bound.
      EXPECT_TRUE(ours.is_number_integer()) << s;
      EXPECT_EQ(ours.dump(), value) << s;
    } else if (type == "float") {
      ASSERT_TRUE(ours.is_number_float()) << s;
      const double expected = std::strtod(value.c_str(), nullptr);
      // NaN is unequal to itself, so it needs its own test. Infinity compares normally: "1e400"
      // overflows to it on both sides.
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(ours.get<double>())) << s;
      } else {
        EXPECT_EQ(ours.get<double>(), expected) << s;
      }
    } else {
      // Both sides print JSON strings with non-ASCII characters left as they are, so the quoted
      // texts can be compared directly.
      EXPECT_EQ(ours.dump(), value) << s;
    }
  }
}

// Where the core schema and ruamel's resolver differ, the core schema holds.
TEST(ScalarResolver, CoreSchemaWhereRuamelDiffers) {
  const std::pair<std::string, json> cases[] = {
      {"1_000", "1_000"},            // ruamel: 1000
      {"0b101", "0b101"},            // ruamel: 5
      {"2001-12-14", "2001-12-14"},  // ruamel: a date
      {"-0x1F", "-0x1F"},            // ruamel: -31; hex and octal take no sign
      {".5e3", 500.0},               // ruamel: a string
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(resolve_value(text), expected) << text;
  // Beyond 64 bits an integer becomes the nearest double.
  EXPECT_EQ(resolve_value("18446744073709551616"), json(18446744073709551616.0));
  // The largest unsigned 64-bit value is still held exactly, as an integer; the number one above
  // it, in the line before, is the first to become a double.
  EXPECT_EQ(resolve_value("18446744073709551615"), json(18446744073709551615ULL));
}

// The accepted cases show that a tag overrides what the text looks like, as with "!!str null", and
// that quotes do the same without a tag.
TEST(ScalarResolver, ExplicitTags) {
  const std::pair<std::string, json> ok[] = {
      {"!!str 5", "5"},       {"!!str null", "null"}, {"!!str", ""},       {"!!int 0x1F", 31},
      {"!!int 017", 17},      {"!!float 1", 1.0},     {"!!float .5", 0.5}, {"!!bool True", true},
      {"!!null ''", nullptr}, {"!!null ~", nullptr},  {"'true'", "true"},  {"\"5\"", "5"},
      {"! 5", "5"},
  };
  for (const auto& [text, expected] : ok) {
    const json v = resolve_value(text);
    EXPECT_EQ(v, expected) << text;
    // Needed beside the value check, because JSON numbers compare equal across types: 1 would pass
    // for the 1.0 expected from "!!float 1".
    EXPECT_EQ(v.type(), expected.type()) << text;
  }
  // These texts load without error, since tags are first looked at in the conversion; the refusal
  // must come from yaml_to_json.
  for (const std::string bad :
       {"!!int abc", "!!bool yes", "!!float x", "!!null 0", "!local x", "!!binary aGk="}) {
    auto doc = load_single_document("v: " + bad);
    ASSERT_TRUE(doc.has_value()) << bad;
    EXPECT_FALSE(yaml_to_json(*doc).has_value()) << bad;
  }
}

// An explicit "---" counts as one document with a null value, while empty text or a lone comment
// holds none. Full messages are compared, so the reported positions are tested as well.
TEST(SingleDocument, CountsDocuments) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"", "The model file holds no YAML document"},
      {"# only a comment\n", "The model file holds no YAML document"},
      {"---", nullptr},
      {"a: 1\n", nullptr},
      {"a: 1\n---\nb: 2\n", "The model file holds more than one YAML document"},
      {"---\n---\n", "The model file holds more than one YAML document"},
      {"a: [1, 2\n", "yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
      // yaml-cpp leaves a stray "," unread where a document or block entry may start.
      {",", "invalid YAML: unexpected text at line 1 column 1"},
      {" , ,\n", "invalid YAML: unexpected text at line 1 column 2"},
      {"- a\n,", "invalid YAML: unexpected text at line 2 column 1"},
      {"a: 1\n---\n,", "The model file holds more than one YAML document"},
  };
  for (const auto& c : cases) {
    auto doc = load_single_document(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(doc.has_value()) << c.text;
    } else {
      ASSERT_FALSE(doc.has_value()) << c.text;
      EXPECT_EQ(doc.error().text(), c.error) << c.text;
    }
  }
  auto null = load_single_document("---");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(*yaml_to_json(*null), json(nullptr));
}

// Alternates mappings and sequences, starting with a mapping, and closes them in reverse: three
// levels give "{a: [{a: }]}".
std::string nested(std::size_t levels) {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += i % 2 ? "[" : "{a: ";
  for (std::size_t i = levels; i-- > 0;) s += i % 2 ? "]" : "}";
  return s;
}

TEST(SingleDocument, NestingLimitCountsMappingsAndSequencesFromLevelOne) {
  EXPECT_TRUE(load_single_document(nested(128)).has_value());
  auto deep = load_single_document(nested(129));
  ASSERT_FALSE(deep.has_value());
  // The column follows from the text: 128 levels are 64 pairs of "{a: " and "[", five characters
  // each, so the 129th collection opens at column 321.
  EXPECT_EQ(deep.error().text(),
            "recursion limit exceeded: YAML nesting deeper than 128 levels at line 1 column 321");
  // Far deeper than our limit yaml-cpp's own guard answers before ours, with the same text.
  for (const std::string& text : {std::string(5000, '[') + std::string(5000, ']'), nested(5000)}) {
    // Checks just the start of the message, as the column depends on where yaml-cpp's guard gives
    // up.
    auto far = load_single_document(text);
    ASSERT_FALSE(far.has_value());
    EXPECT_TRUE(far.error().text().starts_with(
        "recursion limit exceeded: YAML nesting deeper than 128 levels at line 1 column "))
        << far.error().text();
  }
  // An alias of its own anchor is a cycle; the depth limit ends the walk.
  EXPECT_FALSE(load_single_document("&a [*a]").has_value());
}

// Each line refers ten times to the one before, so the ten entries of "a" grow to 100,000,000 by
// "h" although the text writes fewer than 30 nodes. The walk runs out of budget while inside "f".
TEST(SingleDocument, AliasExpansionIsBounded) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // prev trails c by one letter, so each anchor is built from the one defined just before it.
  for (char c = 'b'; c <= 'h'; ++c, ++prev) {
    bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n",
                        c, prev);
  }
  auto doc = load_single_document(bomb);
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(doc.error().text().starts_with("YAML document expands to more than 200000 nodes"))
      << doc.error().text();
  // The budget is what aliases add: a text that writes out more nodes itself loads, and the same
  // bomb beside it is still refused.
  std::string big = "big: [";
  for (int i = 0; i < 201'000; ++i) big += i ? ",x" : "x";
  big += "]\n";
  EXPECT_TRUE(load_single_document(big).has_value());
  // Shows that the nodes written by the long list raise the limit by their own number and leave no
  // extra room for the aliases.
  auto both = load_single_document(big + bomb);
  ASSERT_FALSE(both.has_value());
  EXPECT_TRUE(both.error().text().starts_with("YAML document expands to more than 200000 nodes"));
  // Scalar bytes likewise: one 256 KiB text repeated 130 times through aliases is refused.
  std::string wide = "a: &a " + std::string(1u << 18, 'y') + "\nb: [";
  // Each alias adds 262,144 bytes, so 128 of them use up the 33,554,432 allowed exactly and the
  // 129th goes over. The node count stays far below its own limit, so the byte limit is the one
  // tested.
  for (int i = 0; i < 130; ++i) wide += i ? ", *a" : "*a";
  wide += "]\n";
  auto bytes = load_single_document(wide);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_TRUE(bytes.error().text().starts_with(
      "YAML document expands to more than 33554432 bytes of text through aliases"))
      << bytes.error().text();
  // A few aliases are fine and are copied.
  auto small = load_single_document("a: &x {k: 1}\nb: *x\n");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*yaml_to_json(*small), json::parse(R"({"a":{"k":1},"b":{"k":1}})"));
}

// The key 5 is expected as the string "5", since JSON keys are text. The complex key is refused
// while loading, and column 3 is the bracket that opens it.
TEST(YamlToJson, RepeatedKeysLastWinsAndComplexKeysAreRefused) {
  auto doc = load_single_document("a: 1\nb: 2\na: [3]\n5: x\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*yaml_to_json(*doc), json::parse(R"({"a":[3],"b":2,"5":"x"})"));
  auto complex = load_single_document("? [x]\n: 1\n");
  ASSERT_FALSE(complex.has_value());
  EXPECT_EQ(complex.error().text(), "complex mapping keys are not supported at line 1 column 3");
}

}  // namespace
}  // namespace vantel_api::cmlparser
