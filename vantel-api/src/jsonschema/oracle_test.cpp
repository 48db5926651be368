// Pass/fail differential against python3-jsonschema's Draft7Validator on generated schemas and
// instances. Formats stay off (its date/time checks differ from RFC 3339) and patterns are ones
// Python's re reads the same way on the generated strings (no \d, \w, \s; no line breaks).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "testing/subprocess.hpp"
#include "vantel-api/src/jsonschema/validator.hpp"

namespace vantel_api::jsonschema {
namespace {

// Draws random schemas and instances from one seeded engine. Every draw advances the same state,
// so adding, removing or reordering a pick() changes all the cases that follow. The depth
// arguments bound the recursion: each nested schema or container gets one less.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // A keyword drawn twice replaces its earlier value, except that "properties" and
  // "patternProperties" gain a member, so three draws may leave a single keyword.
  json schema(int depth) {
    if (pick(12) == 0) return pick(2) == 0;
    json s = json::object();
    int keywords = 1 + pick(3);
    for (int i = 0; i < keywords; ++i) add_keyword(s, depth);
    return s;
  }

  json root_schema() {
    json s = schema(3);
    // Each generated "$ref" names this definition, so it must be added whenever the root is an
    // object; a boolean root holds no references. The definition may refer to itself, but only
    // under "properties", so each round goes one member deeper into the instance and validation
    // ends.
    if (s.is_object()) s["definitions"]["d"] = schema(2);
    return s;
  }

  json instance(int depth) {
    // At depth 0 only cases 0 to 6 can come up, all scalars, which ends the recursion; above it, 7
    // is an array and 8 an object.
    switch (pick(depth > 0 ? 9 : 7)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        return number();
      case 3:
        return number();
      case 4:
      case 5:
        return text();
      case 6:
        // 1.0 stays a float yet counts as an integer, and 9007199254740993 is 2^53 + 1, which a
        // double cannot hold.
        return pick(2) == 0 ? json(1.0) : json(9007199254740993LL);
      case 7: {
        json a = json::array();
        for (int i = pick(4); i > 0; --i) a.push_back(instance(depth - 1));
        return a;
      }
      default: {
        json o = json::object();
        for (int i = pick(4); i > 0; --i) o[name()] = instance(depth - 1);
        return o;
      }
    }
  }

 private:
  // Uniform over 0 to n - 1, so n must be at least 1; callers that index a table pass its exact
  // length.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string name() {
    static const char* names[] = {"a", "b", "ab", "x1", "net.v1", "a/b", "~", "é", "B"};
    return names[pick(9)];
  }

  std::string text() {
    // Each piece is one code point but up to four bytes, so a text has 0 to 4 code points, on both
    // sides of the length limits 0 to 3 drawn below.
    static const char* pieces[] = {"a", "b", "1", "_", " ", "é", "\xF0\x9F\x90\xB2", "-", "."};
    std::string s;
    for (int i = pick(5); i > 0; --i) s += pieces[pick(9)];
    return s;
  }

  json number() {
    switch (pick(8)) {
      case 0:
        return pick(11) - 5;
      case 1:
        // Halves from -5.0 to 5.0, floats even when whole.
        return (pick(21) - 10) / 2.0;
      case 2:
        return 9223372036854775807LL;
      case 3:
        return 9223372036854775808ULL;
      case 4:
        return 18446744073709551615ULL;
      case 5:
        // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit
        // literal.
        return -9223372036854775807LL - 1;
      case 6:
        return 1e19;
      default:
        return pick(3);
    }
  }

  void add_keyword(json& s, int depth) {
    static const char* patterns[] = {"^a",     "b$",  "[0-9]",   "a|b",         "^(ab)+$",
                                     "(?!a)b", "^.$", "^[^a]*$", "\\.v[0-9]+$", "^.{2,3}$"};
    static const char* types[] = {"null",   "boolean", "integer", "number",
                                  "string", "array",   "object"};
    // Choices below 14 apply no sub-schema, so depth 0 ends the recursion; 22 and 23 both reach
    // the default.
    int choice = pick(depth > 0 ? 24 : 14);
    switch (choice) {
      case 0:
        s["type"] = types[pick(7)];
        break;
      case 1:
        s["type"] = json::array({types[pick(7)], types[pick(7)]});
        break;
      case 2: {
        json e = json::array();
        for (int i = 1 + pick(3); i > 0; --i) e.push_back(instance(1));
        s["enum"] = e;
        break;
      }
      case 3:
        s["const"] = instance(1);
        break;
      case 4:
        s["minLength"] = pick(4);
        break;
      case 5:
        s["maxLength"] = pick(4);
        break;
      case 6:
        s["pattern"] = patterns[pick(10)];
        break;
      case 7:
        s["minimum"] = number();
        break;
      case 8:
        s["maximum"] = number();
        break;
      case 9:
        s["required"] = json::array({name(), name()});
        break;
      case 10:
        s["minProperties"] = pick(3);
        break;
      case 11:
        s["minItems"] = pick(3);
        break;
      case 12:
        s["maxItems"] = pick(3);
        break;
      case 13:
        s["additionalProperties"] = pick(2) == 0;
        break;
      case 14:
        s["properties"][name()] = schema(depth - 1);
        break;
      case 15:
        s["patternProperties"][patterns[pick(10)]] = schema(depth - 1);
        break;
      case 16:
        s["additionalProperties"] = schema(depth - 1);
        break;
      case 17:
        s["items"] = schema(depth - 1);
        break;
      case 18:
        s["allOf"] = json::array({schema(depth - 1), schema(depth - 1)});
        break;
      case 19:
        s["anyOf"] = json::array({schema(depth - 1), schema(depth - 1)});
        break;
      case 20:
        s["oneOf"] = json::array({schema(depth - 1), schema(depth - 1)});
        break;
      case 21:
        s["not"] = schema(depth - 1);
        break;
      default:  // the root carries the definition, see root_schema()
        s["properties"][name()] = json{{"$ref", "#/definitions/d"}};
        break;
    }
  }

  std::mt19937 rng_;
};

TEST(ValidatorOracle, AgreesWithPythonJsonschemaOnGeneratedCases) {
  Generator gen(20260315);
  json cases = json::array();
  // The schema is an object or a boolean, never an array, so the braces build a two-element array
  // and not a JSON object.
  for (int i = 0; i < 3000; ++i) cases.push_back({gen.root_schema(), gen.instance(3)});
  const auto py = kvtest::python(
      "import json,sys; from jsonschema import Draft7Validator as V; "
      "print(json.dumps([V(s).is_valid(i) for s, i in json.load(sys.stdin)]))",
      cases.dump());
  ASSERT_TRUE(py) << py.error().text();
  ASSERT_EQ(py->status, 0) << py->err;
  // With exceptions off, unparsable output becomes a discarded value, which fails the is_array()
  // check below and gets printed.
  json expected = json::parse(py->out, nullptr, false);
  ASSERT_TRUE(expected.is_array() && expected.size() == cases.size()) << py->out.substr(0, 500);
  std::size_t invalid = 0;
  // An empty enum refuses every instance, giving exactly one message to compare.
  auto none = Validator::compile(json::parse(R"({"enum": []})"));
  ASSERT_TRUE(none);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Messages render the instance exactly as dump() does.
    auto rendered = none->validate(cases[i][1]);
    ASSERT_EQ(rendered.size(), 1u);
    EXPECT_EQ(rendered[0].message, cases[i][1].dump() + " is not one of []");
    auto v = Validator::compile(cases[i][0]);
    ASSERT_TRUE(v) << cases[i][0].dump();
    bool valid = v->is_valid(cases[i][1]);
    invalid += !valid;
    EXPECT_EQ(valid, expected[i].get<bool>())
        << "schema " << cases[i][0].dump() << " instance " << cases[i][1].dump();
  }
  // The generator must give both outcomes in good measure, or the comparison says little.
  EXPECT_GT(invalid, cases.size() / 5);
  // With 3000 cases, the invalid count must lie between 601 and 2399.
  EXPECT_LT(invalid, cases.size() * 4 / 5);
}

}  // namespace
}  // namespace vantel_api::jsonschema
