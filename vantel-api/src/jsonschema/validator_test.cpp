/*
 * Pins the observable behaviour of the schema validator: error texts, paths and keywords, their
 * order in both error modes, pattern and format verdicts, the depth cut-off and use from several
 * threads. Many tests go through check(), which compiles a schema, validates one instance and
 * hands back the error list to compare with literal values. Others work below the compiled
 * validator: validate_node with a resolver and a PatternCache, PreparedSchemas with a chosen
 * starting depth, or CompiledPattern and SimplePattern directly. Documents and pattern caches are
 * locals declared before the calls that use them, so they outlive the pointers and references
 * taken into them.
 */
#include "vantel-api/src/jsonschema/validator.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vantel-api/src/util/log.hpp"

namespace vantel_api::jsonschema {

// Readable failures in the tables below.
void PrintTo(const ValidationError& e, std::ostream* os) {
  *os << "{" << json(e.message).dump() << ", " << json(e.instance_path).dump() << ", "
      << json(e.keyword).dump() << "}";
}

namespace {

// The default mode stops at the first violation, so callers that leave it out can expect at most
// one error; tests of order and grouping pass ErrorMode::all.
std::vector<ValidationError> check(const json& schema, const json& instance,
                                   ErrorMode mode = ErrorMode::first) {
  auto v = Validator::compile(schema);
  // The streamed operands are evaluated only when the expectation fails, so error() is not touched
  // on a successful compile.
  EXPECT_TRUE(v) << schema.dump() << ": " << v.error().text();
  // A schema that does not compile gives an empty list, which looks like a valid instance. The
  // expectation above has marked the test as failed by then, so a row that expects no errors
  // cannot pass by accident.
  return v ? v->validate(instance, mode) : std::vector<ValidationError>{};
}

// Schema and instance are kept as JSON text and parsed per row, so number spellings such as 5 and
// 5.0 reach the validator as the different JSON types they stand for.
struct MessageRow {
  const char* schema;
  const char* instance;
  // A null here makes the loop skip the path and keyword, which such rows leave empty.
  const char* message;  // nullptr: valid
  const char* path;
  const char* keyword;
};

// The texts of the first violation, as REST error bodies show them.
TEST(ValidatorMessages, Table) {
  // Lengths count code points, not bytes: "é🐲" takes six bytes but counts as two, so it fails
  // minLength 3, passes maxLength 2 and fails maxLength 1. Extra members are listed in sorted
  // order, not in the order of the text: z, b, a, c with "a" declared gives 'b', 'c', 'z'. Limits
  // keep their own spelling in the message, 5 or 5.0, and a limit of the wrong type, such as
  // "minimum":"x", is no error for a string instance.
  const MessageRow rows[] = {
      {R"({"type":"string"})", "5", R"(5 is not of type "string")", "", "type"},
      {R"({"type":["string","null"]})", "5", R"(5 is not of types "string", "null")", "", "type"},
      {R"({"type":"string"})", R"({"a":[1,"x"]})", R"({"a":[1,"x"]} is not of type "string")", "",
       "type"},
      {R"({"required":["name"]})", "{}", R"("name" is a required property)", "", "required"},
      {R"({"required":["a\"b"]})", "{}", R"("a\"b" is a required property)", "", "required"},
      {R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"b":1})",
       "Additional properties are not allowed ('b' was unexpected)", "", "additionalProperties"},
      {R"({"properties":{"a":{}},"additionalProperties":false})", R"({"z":1,"b":1,"a":2,"c":3})",
       "Additional properties are not allowed ('b', 'c', 'z' were unexpected)", "",
       "additionalProperties"},
      {R"({"enum":["a","b"]})", R"("x")", R"("x" is not one of ["a","b"])", "", "enum"},
      {R"({"enum":[0,1]})", "false", "false is not one of [0,1]", "", "enum"},
      {R"({"enum":[1]})", "1.0", nullptr, "", ""},
      {R"({"enum":[18446744073709551615]})", "-1", "-1 is not one of [18446744073709551615]", "",
       "enum"},
      {R"({"minimum":5})", "4", "4 is less than the minimum of 5", "", "minimum"},
      {R"({"minimum":5.0})", "4", "4 is less than the minimum of 5.0", "", "minimum"},
      {R"({"maximum":5})", "5.5", "5.5 is greater than the maximum of 5", "", "maximum"},
      {R"({"minimum":"x","type":"string"})", R"("s")", nullptr, "", ""},
      {R"({"minLength":1})", R"("")", R"("" is shorter than 1 character)", "", "minLength"},
      {R"({"minLength":3})", R"("é🐲")", R"("é🐲" is shorter than 3 characters)", "", "minLength"},
      {R"({"maxLength":2})", R"("é🐲")", nullptr, "", ""},
      {R"({"maxLength":1})", R"("é🐲")", R"("é🐲" is longer than 1 character)", "", "maxLength"},
      {R"({"maxLength":0})", R"("a")", R"("a" is longer than 0 characters)", "", "maxLength"},
      {R"({"pattern":"^a+$"})", R"("b")", R"("b" does not match "^a+$")", "", "pattern"},
      {R"({"pattern":"^\\d+$"})", R"("x")", R"("x" does not match "^\d+$")", "", "pattern"},
      {R"({"format":"date"})", R"("2023-02-30")", R"("2023-02-30" is not a "date")", "", "format"},
      {R"({"minItems":1})", "[]", "[] has less than 1 item", "", "minItems"},
      {R"({"minItems":2})", "[1]", "[1] has less than 2 items", "", "minItems"},
      {R"({"maxItems":1})", "[1,2]", "[1,2] has more than 1 item", "", "maxItems"},
      {R"({"maxItems":2})", "[1,2,3]", "[1,2,3] has more than 2 items", "", "maxItems"},
      {R"({"minProperties":1})", "{}", "{} has less than 1 property", "", "minProperties"},
      {R"({"minProperties":2})", R"({"a":1})", R"({"a":1} has less than 2 properties)", "",
       "minProperties"},
      {R"({"oneOf":[{"type":"string"},{"type":"integer"}]})", "null",
       "null is not valid under any of the given schemas", "", "oneOf"},
      {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "1",
       "1 is valid under more than one of the given schemas", "", "oneOf"},
      {R"({"anyOf":[{"type":"string"},{"minimum":2}]})", "1",
       "1 is not valid under any of the given schemas", "", "anyOf"},
      {R"({"not":{"type":"integer"}})", "1", R"(1 should not be valid under {"type":"integer"})",
       "", "not"},
      {R"({"const":"a"})", R"("b")", R"("a" was expected)", "", "const"},
      {"false", "1", "False schema does not allow 1", "", "false"},
      // Instance pointers, escaped.
      {R"({"properties":{"a/b~c":{"type":"integer"}}})", R"({"a/b~c":"x"})",
       R"("x" is not of type "integer")", "/a~1b~0c", "type"},
      {R"({"items":{"properties":{"mtu":{"type":"integer"}}}})", R"([{},{"mtu":"9000"}])",
       R"("9000" is not of type "integer")", "/1/mtu", "type"},
      // Integers are numbers with a zero fraction; limits compare exactly beyond 2^53.
      {R"({"type":"integer"})", "1.0", nullptr, "", ""},
      {R"({"type":"integer"})", "1e300", nullptr, "", ""},
      {R"({"type":"integer"})", "1.5", R"(1.5 is not of type "integer")", "", "type"},
      {R"({"type":"number"})", "18446744073709551615", nullptr, "", ""},
      {R"({"maximum":9223372036854775807})", "9223372036854775808",
       "9223372036854775808 is greater than the maximum of 9223372036854775807", "", "maximum"},
      {R"({"minimum":-9223372036854775808})", "-9223372036854775808", nullptr, "", ""},
      {R"({"maximum":18446744073709551614})", "18446744073709551615",
       "18446744073709551615 is greater than the maximum of 18446744073709551614", "", "maximum"},
      {R"({"minimum":18446744073709551615})", "18446744073709551615", nullptr, "", ""},
      {R"({"maximum":9007199254740992.0})", "9007199254740993",
       "9007199254740993 is greater than the maximum of 9.007199254740992e+15", "", "maximum"},
      {R"({"minimum":-1})", "18446744073709551615", nullptr, "", ""},
      {R"({"maximum":-1})", "18446744073709551615",
       "18446744073709551615 is greater than the maximum of -1", "", "maximum"},
      // Type-specific keywords ignore other types.
      {R"({"pattern":"^a$","minLength":3,"format":"date","minimum":9,"required":["x"]})", "null",
       nullptr, "", ""},
      {R"({"pattern":"^a$","maxLength":0,"format":"date","minItems":3})", "5", nullptr, "", ""},
      // References: "#..." inside the document, percent-decoded; "$ref" replaces its siblings;
      // "$ref" as a member name or inside enum is data.
      {R"({"$defs":{"a b":{"type":"string"}},"$ref":"#/$defs/a%20b"})", "5",
       R"(5 is not of type "string")", "", "type"},
      {R"({"definitions":{"a":{}},"$ref":"#/definitions/a","type":"string"})", "5", nullptr, "",
       ""},
      {R"({"properties":{"$ref":{"type":"string"}}})", R"({"$ref":5})",
       R"(5 is not of type "string")", "/$ref", "type"},
      {R"({"enum":[{"$ref":"#"}]})", R"({"$ref":"#"})", nullptr, "", ""},
      {R"({"$ref":"#/nope"})", "5", R"(Unresolvable reference "#/nope")", "", "$ref"},
      {R"({"$ref":"#/definitions/~2"})", "5", R"(Unresolvable reference "#/definitions/~2")", "",
       "$ref"},
      {R"({"$ref":5})", "5", "Invalid reference 5", "", "$ref"},
      {R"({"$ref":"/x"})", "5",
       R"(Unresolvable reference "/x": no resolver for references outside the schema)", "", "$ref"},
      {R"({"type":7})", "5", R"(Invalid schema: bad value of "type")", "", "type"},
      // "$schema" of any draft and "$id" change nothing.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$id":"https://x/s",
          "type":"string"})",
       "5", R"(5 is not of type "string")", "", "type"},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"string"})", "5",
       R"(5 is not of type "string")", "", "type"},
  };
  for (const auto& row : rows) {
    auto errors = check(json::parse(row.schema), json::parse(row.instance));
    // The trace covers the assertions after it, so a failed row is named by its schema and
    // instance.
    SCOPED_TRACE(std::string(row.schema) + " / " + row.instance);
    if (row.message == nullptr) {
      // front() on an empty vector would be undefined, but it is reached only when the expectation
      // fails, and then the list has an element.
      EXPECT_TRUE(errors.empty()) << errors.front().message;
      continue;
    }
    // Must be an assertion that returns, since the lines below index element 0. One row with the
    // wrong number of errors therefore ends the whole table.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, row.message);
    EXPECT_EQ(errors[0].instance_path, row.path);
    EXPECT_EQ(errors[0].keyword, row.keyword);
  }
}

TEST(ValidatorMessages, InvalidUtf8InstanceIsRenderedWithReplacement) {
  // The instance is built from a string because json::parse would refuse the byte 0xFF. A plain
  // dump() would throw on it too, so the message has to be rendered with a replacing error
  // handler.
  auto errors = check(json::parse(R"({"type":"integer"})"), json(std::string("a\xff")));
  ASSERT_EQ(errors.size(), 1u);
  // EF BF BD is U+FFFD in UTF-8: the one bad byte becomes one replacement character, and the valid
  // "a" before it stays.
  EXPECT_EQ(errors[0].message, "\"a\xEF\xBF\xBD\" is not of type \"integer\"");
}

// YAML gives NaN and the infinities, which JSON has no text for: they compare without undefined
// behaviour, NaN breaks every limit, and messages name them as JavaScript does.
TEST(ValidatorMessages, NonFiniteNumbersFromYaml) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Rows hold json values instead of text because a parser could not produce these numbers. The
  // limits 0, 0u and 0.5 are stored as signed, unsigned and floating point, so NaN meets the
  // comparison with each representation; the enum row mixes the same three.
  struct Row {
    json schema;
    json instance;
    const char* message;  // nullptr: valid
  } rows[] = {
      {{{"minimum", 0}}, nan, "NaN is less than the minimum of 0"},
      {{{"maximum", 0u}}, nan, "NaN is greater than the maximum of 0"},
      {{{"minimum", 0.5}}, nan, "NaN is less than the minimum of 0.5"},
      {{{"maximum", 9223372036854775807}},
       inf,
       "Infinity is greater than the maximum of 9223372036854775807"},
      {{{"minimum", 0u}}, -inf, "-Infinity is less than the minimum of 0"},
      {{{"maximum", 5}}, -inf, nullptr},
      {{{"type", "integer"}}, nan, "NaN is not of type \"integer\""},
      {{{"type", "integer"}}, inf, "Infinity is not of type \"integer\""},
      {{{"enum", {1, 2u, 0.5}}}, nan, "NaN is not one of [1,2,0.5]"},
      {{{"minLength", 1}}, "", "\"\" is shorter than 1 character"},
  };
  for (const auto& row : rows) {
    auto errors = check(row.schema, row.instance);
    // A null message marks the one valid row: negative infinity lies below a maximum of 5, so
    // infinities are ordered like other numbers and are not refused as such.
    if (row.message == nullptr) {
      EXPECT_TRUE(errors.empty()) << row.schema.dump();
    } else {
      // Guards the index on the next line; without it an instance wrongly accepted would read past
      // the end of an empty vector.
      ASSERT_EQ(errors.size(), 1u) << row.schema.dump();
      EXPECT_EQ(errors[0].message, row.message);
    }
  }
}

// All-errors mode: keywords in fixed order, each missing name its own error, one error for all
// extra members, one error for anyOf/oneOf/not whatever their branches say.
TEST(ValidatorModes, AllErrorsOrderAndGrouping) {
  // The instance below breaks five keywords at once. "a" and "b" are missing, "c" is a number, "e"
  // is neither a string nor at least 3, "d" and "f" are not declared, and four members are fewer
  // than nine.
  json schema = json::parse(R"({
    "type": "object", "required": ["a", "b"],
    "properties": {"c": {"type": "string"}, "e": {"anyOf": [{"type": "string"}, {"minimum": 3}]}},
    "additionalProperties": false, "minProperties": 9})");
  json instance = json::parse(R"({"c": 1, "d": 2, "e": 1, "f": 3})");
  // The order is part of the contract: required names as listed, then the declared members, then
  // the extra members as a single entry, then the member count. "e" fails both branches of its
  // anyOf, once on type and once on minimum, yet adds one entry under the keyword anyOf.
  std::vector<ValidationError> expected = {
      {R"("a" is a required property)", "", "required"},
      {R"("b" is a required property)", "", "required"},
      {R"(1 is not of type "string")", "/c", "type"},
      {"1 is not valid under any of the given schemas", "/e", "anyOf"},
      {"Additional properties are not allowed ('d', 'f' were unexpected)", "",
       "additionalProperties"},
      {R"({"c":1,"d":2,"e":1,"f":3} has less than 9 properties)", "", "minProperties"},
  };
  EXPECT_EQ(check(schema, instance, ErrorMode::all), expected);
  // First mode must return the front of the full list and not just some violation, so both modes
  // have to walk the keywords in the same order.
  EXPECT_EQ(check(schema, instance, ErrorMode::first),
            std::vector<ValidationError>{expected.front()});
}

// Required names that "properties" declares are looked for in its pass over the members, yet
// still reported first and in the order "required" lists them, as when they are looked up.
TEST(ValidatorModes, RequiredDeclaredNamesKeepTheirOrder) {
  // "b" is listed twice on purpose: a missing name is reported once per listing, so removing
  // duplicates from "required" would change the result.
  json schema = json::parse(R"({"type": "object", "required": ["b", "a", "b"],
    "properties": {"a": {"type": "string"}, "b": {"type": "string"}, "c": {"type": "integer"}}})");
  // "z" is required but not declared, so a pass over "properties" alone cannot tell whether it is
  // there; it needs a lookup of its own.
  json undeclared = json::parse(R"({"type": "object", "required": ["b", "z"],
    "properties": {"a": {"type": "string"}, "b": {"type": "string"}, "c": {"type": "integer"}}})");
  struct Row {
    // A reference, not a copy: both schemas are locals declared above the rows and must stay so.
    const json& schema;
    const char* instance;
    std::vector<ValidationError> all;
  };
  // In the second row "a" is present but of the wrong type. It counts as found, so "b" is reported
  // twice and "a" appears afterwards as a type error. The undeclared "d" adds nothing, as no
  // schema here forbids extra members.
  const Row rows[] = {
      {schema,
       R"({"c": "x"})",
       {{R"("b" is a required property)", "", "required"},
        {R"("a" is a required property)", "", "required"},
        {R"("b" is a required property)", "", "required"},
        {R"("x" is not of type "integer")", "/c", "type"}}},
      {schema,
       R"({"a": 1, "c": "x", "d": 0})",
       {{R"("b" is a required property)", "", "required"},
        {R"("b" is a required property)", "", "required"},
        {R"(1 is not of type "string")", "/a", "type"},
        {R"("x" is not of type "integer")", "/c", "type"}}},
      {schema, R"({"a": "", "b": ""})", {}},
      {undeclared,
       R"({"a": 1})",
       {{R"("b" is a required property)", "", "required"},
        {R"("z" is a required property)", "", "required"},
        {R"(1 is not of type "string")", "/a", "type"}}},
  };
  for (const Row& row : rows) {
    json instance = json::parse(row.instance);
    EXPECT_EQ(check(row.schema, instance, ErrorMode::all), row.all) << row.instance;
    auto first = check(row.schema, instance, ErrorMode::first);
    // With no errors both modes agree on an empty list; otherwise the first mode's list is exactly
    // the front element, here usually a missing "b".
    EXPECT_EQ(first, row.all.empty() ? row.all : std::vector<ValidationError>{row.all.front()})
        << row.instance;
  }
}

TEST(ValidatorModes, AllErrorsWalksThroughReferencesAndItems) {
  // The element schema is reached through a reference from "items", so the errors below also show
  // that the instance path follows the element index and leaves no trace of the reference.
  json schema = json::parse(R"({
    "$defs": {"port": {"type": "integer", "minimum": 1, "maximum": 65535}},
    "type": "array", "items": {"$ref": "#/$defs/port"}, "maxItems": 2})");
  // maxItems is judged before the elements are walked, although "items" comes first in the schema
  // text, and its failure does not stop the walk. Element 2 gives a type error alone, because
  // minimum and maximum ignore strings.
  std::vector<ValidationError> expected = {
      {"[0,70000,\"x\"] has more than 2 items", "", "maxItems"},
      {"0 is less than the minimum of 1", "/0", "minimum"},
      {"70000 is greater than the maximum of 65535", "/1", "maximum"},
      {R"("x" is not of type "integer")", "/2", "type"},
  };
  EXPECT_EQ(check(schema, json::parse(R"([0,70000,"x"])"), ErrorMode::all), expected);
}

// A store of named schemas reached through "/name", walked in place.
TEST(ValidatorResolver, StoreReferencesInPlace) {
  // Shared ownership matters here: the resolver hands out the pointer to the store together with
  // the address of a member inside it, so the owner travels with the node it keeps alive.
  auto store = std::make_shared<const json>(json::parse(R"({
    "unit": {"type": "object", "properties": {"mtu": {"$ref": "/mtu"}, "name": {"$ref": "/name"}}},
    "mtu": {"oneOf": [{"$ref": "/int"}, {"type": "null"}]},
    "int": {"type": "integer", "minimum": 68},
    "name": {"type": "string", "pattern": "^[a-z]+$"}})"));
  int calls = 0;
  // Captures by reference, so the store and the counter must outlive the resolver; all three are
  // locals of this test.
  Resolver resolver = [&](std::string_view ref) -> base::Result<ResolvedSchema> {
    ++calls;
    // The size check refuses "" and "/" before a name is cut out; substr(1) on an empty view would
    // throw. The lookup before at() turns an unknown name into a failed result, whose text ends up
    // in the violation.
    if (ref.size() < 2 || !store->contains(ref.substr(1))) return base::fail("unknown schema");
    // Points at the member inside the store rather than at a copy, which is what walking the store
    // in place relies on.
    return ResolvedSchema{store, &store->at(std::string(ref.substr(1)))};
  };
  PatternCache patterns;
  for (const auto& member : *store) ASSERT_TRUE(patterns.add_schema(member));
  // Five of the references and types carry no pattern; the single one sits in "name", so the cache
  // holds one entry after the whole store has been added.
  EXPECT_EQ(patterns.size(), 1u);
  json root = {{"$ref", "/unit"}};
  auto run = [&](const char* instance) {
    // The node being validated need not belong to the document passed with it: root is a separate
    // object whose one reference leads into the store through the resolver.
    return validate_node(*store, root, json::parse(instance), ErrorMode::first, resolver, patterns);
  };
  EXPECT_TRUE(run(R"({"mtu": 1500, "name": "eth"})").empty());
  EXPECT_TRUE(run(R"({"mtu": null})").empty());
  // The string fails both branches, the integer reached through "/int" and the null type. The
  // inner errors are swallowed and the oneOf message is reported at the member.
  EXPECT_EQ(run(R"({"mtu": "1500"})"),
            (std::vector<ValidationError>{
                {R"("1500" is not valid under any of the given schemas)", "/mtu", "oneOf"}}));
  EXPECT_EQ(
      run(R"({"name": "Eth0"})"),
      (std::vector<ValidationError>{{R"("Eth0" does not match "^[a-z]+$")", "/name", "pattern"}}));
  // The runs above have already raised the counter, so it starts again from zero to measure a
  // single call.
  calls = 0;
  run(R"({"mtu": 100, "name": "x"})");
  // The four are "/unit", "/mtu", "/int" and "/name". The "/int" lookup comes from trying the
  // first branch of the oneOf on 100.
  EXPECT_EQ(calls, 4);  // each distinct reference once per call
  json missing = {{"$ref", "/none"}};
  // The text the resolver failed with follows the reference in the message, so a caller sees why
  // the lookup failed.
  EXPECT_EQ(validate_node(*store, missing, 1, ErrorMode::first, resolver, patterns),
            (std::vector<ValidationError>{
                {R"(Unresolvable reference "/none": unknown schema)", "", "$ref"}}));
  Resolver throwing = [](std::string_view) -> base::Result<ResolvedSchema> {
    throw std::runtime_error("boom");
  };
  // An exception from the resolver must not leave the call: it comes back as one ordinary
  // violation that carries the text of what().
  auto thrown = validate_node(*store, root, json::object(), ErrorMode::first, throwing, patterns);
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_EQ(thrown[0].message, "Validation failed: boom");
}

TEST(ValidatorCompile, PatternsCheckedAndWalkedByKeyword) {
  // The bad pattern sits under a property that no instance has supplied yet: patterns are compiled
  // with the schema, so the fault shows up before the first validation.
  auto bad = Validator::compile(json::parse(R"({"properties":{"a":{"pattern":"(x"}}})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("The schema is not valid: invalid pattern \"(x\": "))
      << bad.error().text();
  // The member names of "patternProperties" are patterns themselves and are compiled like the
  // value of "pattern".
  EXPECT_FALSE(Validator::compile(json::parse(R"({"patternProperties":{"[":{}}})")));
  // Nothing refers to this definition, yet its pattern is still checked: the walk follows the
  // schema's structure and not its references.
  EXPECT_FALSE(Validator::compile(json::parse(R"({"$defs":{"a":{"pattern":"*"}}})")));
  // An array is neither an object nor a boolean, so it is refused as a schema outright.
  EXPECT_FALSE(Validator::compile(json::array()));
  // Data, not schemas: a property named "pattern", an enum member, a default.
  EXPECT_TRUE(Validator::compile(json::parse(R"({"properties":{"pattern":{"type":"string"}},
      "enum":[{"pattern":"("}], "default":{"pattern":"("}})")));
}

struct RegexRow {
  const char* pattern;
  // A std::string and not a C string, because one row holds a NUL byte that would otherwise end
  // the text at length zero.
  std::string text;
  bool found;
  bool linear = true;  // runs on the linear engine (else it needs the backtracking one)
};

// The same ECMA-262 readings on both engines; `linear` pins which patterns the linear one takes.
TEST(EcmaRegex, Table) {
  const RegexRow rows[] = {
      {"^abc$", "x\nabc\ny", false},  // ^ and $ only at the ends of the text
      {"^abc$", "abc\n", false},
      {"^\\d+\\.\\d+$", "1.0\nx", false},
      {"^.$", "\n", false},  // . stays off line breaks
      {"^.$", "\r", false},
      {"^.$", "\xE2\x80\xA8", false},
      {"^.$", "\f", true},  // ... but not off other controls, which are no line terminators
      {"^.$", "\xC2\x85", true},
      {"^a.c$",
       "a\x0B"
       "c",
       true},
      {"^[.]$", "x", false},  // inside a class "." is itself
      {"^\\.$", ".", true},
      {"^a[]", "a]", false},  // an empty class matches nothing, a negated empty one anything
      {"^[^]$", "\n", true},
      {"^[^]]$", "x]", true},
      {"^.$", "\xF0\x9F\x90\xB2", true},  // one code point, not four bytes
      {"^\xF0\x9F\x90\xB2*$", "\xF0\x9F\x90\xB2\xF0\x9F\x90\xB2", true},
      {"^\\u{1F432}$", "\xF0\x9F\x90\xB2", true},
      {"^\\u00e9$", "\xC3\xA9", true},
      {"^\\uD83D\\uDC32$", "\xF0\x9F\x90\xB2", true},  // a pair of escapes is one code point
      {"^[\\uD83D\\uDC32x]$", "\xF0\x9F\x90\xB2", true},
      {"^\\uD83D$", "\xF0\x9F\x90\xB2", false},
      {"^\\w$", "\xC3\xA9", false},  // \w, \d are ASCII
      {"^\\d$", "\xD9\xA0", false},
      {"^\\s$", "\xC2\xA0", true},  // \s is ECMA-262's white space
      {"^\\s$", "\xEF\xBB\xBF", true},
      {"^\\s$", "\xE2\x80\xA9", true},
      {"^\\s$", "\xC2\x85", false},
      {"^\\S$", "\xC2\xA0", false},
      {"^\\S$", "\xC2\x85", true},
      {"^\\S$", std::string("\0", 1), true},
      {"^[\\s]$", "\xE3\x80\x80", true},
      {"^[^\\s]$", "\xE3\x80\x80", false},
      {"^[\\Sx]$", "\xE3\x80\x81", true},
      {"^\\bab\\B", "ab", false},
      {"^[\\-\\]a]+\\/$", "-]a/", true},
      {"^\\cC$", "\x03", true, false},
      {"b", "abc", true},  // searched, not anchored
      {"(?!^string$)^[A-Za-z][A-Za-z0-9_]*$", "string", false, false},
      {"(?!^string$)^[A-Za-z][A-Za-z0-9_]*$", "string2", true, false},
      {"^(a)\\1$", "aa", true, false},
      {"^x{1001}$", std::string(1001, 'x'), true, false},  // beyond the linear engine's counts
      {"^a.c$",
       "a\xFF"
       "c",
       true},  // an invalid byte reads as one U+FFFD
  };
  for (const auto& row : rows) {
    for (const PatternEngine engine : {PatternEngine::backtracking, PatternEngine::linear}) {
      const bool linear = engine == PatternEngine::linear;
      auto compiled = CompiledPattern::compile(row.pattern, engine);
      // A pattern the linear engine cannot take must be refused when that engine is asked for by
      // name, not quietly run on the other one. The continue is needed because a failed result has
      // no pattern to search with.
      if (linear && !row.linear) {
        ASSERT_FALSE(compiled) << row.pattern;
        EXPECT_EQ(compiled.error().text(),
                  fmt::format("pattern \"{}\" needs the backtracking engine", row.pattern));
        continue;
      }
      ASSERT_TRUE(compiled) << row.pattern << ": " << compiled.error().text();
      EXPECT_EQ((*compiled)->engine(), engine);
      auto found = (*compiled)->search(row.text);
      // The outer result tells whether the search could finish and the inner bool whether it found
      // something; a search that gave up must not be mistaken for "not found".
      ASSERT_TRUE(found) << row.pattern;
      EXPECT_EQ(*found, row.found)
          << row.pattern << (linear ? " (linear)" : "") << " on "
          << json(row.text).dump(-1, ' ', true, json::error_handler_t::replace);
    }
    // Without an engine argument the choice is automatic: linear wherever it accepts the pattern,
    // backtracking for the rest, such as look-ahead, back-references and a count of 1001.
    auto chosen = CompiledPattern::compile(row.pattern);
    ASSERT_TRUE(chosen);
    EXPECT_EQ((*chosen)->engine(), row.linear ? PatternEngine::linear : PatternEngine::backtracking)
        << row.pattern;
  }
}

// Patterns of the simple shape are matched byte by byte; the verdict must be the engine's.
TEST(SimplePattern, AgreesWithTheEngine) {
  // These are anchored at both ends and made of ASCII characters or classes, each with at most one
  // count. Such a pattern can be matched from left to right without giving characters back. In
  // "^[A-Za-z][A-Za-z0-9_]*$" the open-ended part comes last, so it can simply take the rest.
  const char* simple[] = {
      "^[a-z]+$",
      "^[A-Za-z][A-Za-z0-9_]*$",
      "^\\d{4}-\\d{2}-\\d{2}$",
      "^[a-z]{2,3}$",
      "^[-a-z]*$",
      "^[a-z-]?$",
      "^\\w+$",
      "^ab$",
      "^[.]$",
      "^\\.$",
      "^$",
      "^[0-9]{1,}$",
      "^[\\d.]{0,2}$",
      "^a{0}$",
      "^x[+*?]$",
      "^[a\\-z]$",
  };
  // "^[a-z]*[a-z]$" shows why overlap matters: on "ab" the star would take both letters and leave
  // none for the last class, so a matcher that never goes back would wrongly refuse it. ".",
  // "[^a]" and "\s" can match characters of several bytes, which does not suit matching byte by
  // byte. Parsing must decline all of these rather than approximate them.
  const char* not_simple[] = {
      "^[a-z]*[a-z]$", "^[^a]$",  "^.$",      "^a+?$",     "^(a)$", "a",       "^a|b$",
      "^\\s$",         "^[\\s]$", "^a{2,1}$", "^\\u0041$", "^[]$",  "^a**$",   "^[a-z]$x",
      "^\\bx$",        "^a{,2}$", "^é$",      "^[é]$",     "^$$",   "^a$|^b$",
  };
  // Includes texts that tempt a byte matcher into mistakes: a newline at either end, a NUL given
  // with an explicit length of 2, multi-byte characters and invalid bytes, and strings of eight or
  // nine bytes whose odd character sits in the middle or at the end.
  const std::string texts[] = {"",           "a",
                               "ab",         "abc",
                               "abcd",       "ABC",
                               "a1",         "Z9_",
                               "9a",         "abc\n",
                               "\nabc",      "\xC3\xA9",
                               "a\xC3\xA9",  "a_b",
                               "2023-01-01", "2023-1-01",
                               "-",          "a-",
                               ".",          "x",
                               "x+",         "x*",
                               "00",         "1.",
                               "...",        std::string("a\0", 2),
                               "\xFF",       "abcdefghi",
                               "abcd1fghi",  "abcdefg1",
                               "abcdefgh1",  "ab\xC3\xA9",
                               "abcd\xFF"};
  for (const char* pattern : simple) {
    auto form = SimplePattern::parse(pattern);
    // A pattern listed here must be recognised, otherwise the comparison below would have no form
    // to run.
    ASSERT_TRUE(form) << pattern;
    auto compiled = CompiledPattern::compile(pattern);
    ASSERT_TRUE(compiled) << pattern;
    for (const std::string& text : texts) {
      auto found = (*compiled)->search(text);
      ASSERT_TRUE(found) << pattern;
      // Both verdicts are compared with each other rather than with a written table, so a new text
      // or pattern needs no expected value.
      EXPECT_EQ(form->matches(text), *found)
          << pattern << " on " << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
    }
  }
  for (const char* pattern : not_simple) EXPECT_FALSE(SimplePattern::parse(pattern)) << pattern;
}

// Patterns without look-around or back-references match long values in linear time, as any
// ECMA-262 engine without a complexity limit would (python's re accepts both).
TEST(EcmaRegex, LongValuesThatMatchAreValid) {
  // The loop gives "baabaa...", 50,000 characters that alternate between the two branches of the
  // group, so the repetition runs once per character.
  const std::string ab = [] {
    std::string s;
    for (int i = 0; i < 50'000; ++i) s += i % 3 ? 'a' : 'b';
    return s;
  }();
  EXPECT_TRUE(check({{"pattern", "^(a|b)*$"}}, ab).empty());
  // The appended "c" makes this a true mismatch. The ending is checked because a search that gave
  // up would also yield one error, but with a different text.
  EXPECT_EQ(check({{"pattern", "^(a|b)*$"}}, ab + "c")
                .at(0)
                .message.ends_with(" does not match \"^(a|b)*$\""),
            true);
  std::string base64;
  // 65,536 groups of four give 262,144 characters. The last index is odd, so the text ends in
  // "QUJD", and the replacement turns that into "QU==", a valid padded group.
  for (std::size_t i = 0; i < 256 * 1024 / 4; ++i) base64 += i % 2 ? "QUJD" : "ZGVm";
  base64.replace(base64.size() - 2, 2, "==");
  const json schema = {
      {"type", "string"},
      {"maxLength", 1'000'000},
      {"pattern", "^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$"}};
  EXPECT_TRUE(check(schema, base64).empty());
  // One more "=" makes the length 262,145, which no split into groups of four can cover. It stays
  // below maxLength, so the refusal comes from the pattern.
  EXPECT_EQ(check(schema, base64 + "=").size(), 1u);
  // Nested repetition like this can take exponential time when an engine backtracks, so it matters
  // that the automatic choice lands on the linear engine.
  for (const char* pattern : {"^(a|b)*$", "^(a+)+$", "(x+x+)+y"}) {
    auto compiled = CompiledPattern::compile(pattern);
    ASSERT_TRUE(compiled);
    EXPECT_EQ((*compiled)->engine(), PatternEngine::linear) << pattern;
  }
  // The long text is now a member name. A type error on its value proves that the name matched,
  // since a name that did not match would leave the value unchecked and the object valid.
  auto errors = check(json::parse(R"({"patternProperties":{"^(a|b)*$":{"type":"integer"}}})"),
                      json{{ab, "x"}});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].keyword, "type");
}

// Where the backtracking engine gives up, the value is refused in bounded time with a message
// that says so (and a log line naming the pattern), never passed and never called a mismatch.
TEST(EcmaRegex, GivingUpIsAViolationThatSaysSo) {
  // 1 << 20 is 1,048,576, the character count that the log message is compared with further down.
  const std::string big(1 << 20, 'x');
  // The look-ahead keeps the pattern off the linear engine. The text has no "y", so the nested
  // repetition tries one split of the x's after another without success until the engine gives up.
  const char* pattern = "^(?!y)(x+x+)+y";
  // Must exist before the two checks, because it collects the warnings they write.
  util::LogCapture cap;
  auto errors = check({{"pattern", pattern}}, big);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].keyword, "pattern");
  // On failure just the last 80 characters are printed, since the message quotes the value of a
  // million characters.
  EXPECT_TRUE(errors[0].message.ends_with(
      std::string(" could not be checked against the pattern \"") + pattern + "\""))
      << errors[0].message.substr(errors[0].message.size() - 80);
  // The subschema {} accepts whatever the member holds, so this error can come only from the name.
  // A name that cannot be checked is refused, not treated as one that does not match.
  auto names = check(json{{"patternProperties", {{pattern, json::object()}}}}, json{{big, 1}});
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].keyword, "patternProperties");
  EXPECT_TRUE(names[0].message.ends_with(
      std::string(" could not be checked against the pattern \"") + pattern + "\""));
  const auto logged = cap.records("vantel_api::jsonschema");
  // One record per check above: the value first, then the member name.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, util::LogLevel::Warn);
  EXPECT_TRUE(logged[0].message.starts_with(std::string("The pattern \"") + pattern +
                                            "\" could not be checked against a text of 1048576 "
                                            "characters: "))
      << logged[0].message;
}

TEST(EcmaRegex, InvalidPatternsNameThePatternAndTheEngine) {
  // An unclosed group, an unclosed class, a count whose minimum exceeds its maximum, an
  // unsupported property escape and a byte that is not UTF-8: both syntax faults and bad encoding
  // give the same prefix.
  for (const char* pattern : {"(", "[a", "a{2,1}", "\\p{Letter}", "\xFF"}) {
    auto compiled = CompiledPattern::compile(pattern);
    ASSERT_FALSE(compiled) << pattern;
    EXPECT_TRUE(
        compiled.error().text().starts_with(std::string("invalid pattern \"") + pattern + "\": "))
        << compiled.error().text();
  }
  // The engine quotes the pattern around the fault: its characters stay UTF-8.
  for (const char* pattern : {"e\xCC\x81(", "\xC3\xA9)", "(\xF0\x9F\x90\xB2"}) {
    auto compiled = CompiledPattern::compile(pattern);
    ASSERT_FALSE(compiled) << pattern;
    const std::string& text = compiled.error().text();
    // Cuts off the fixed prefix, which itself quotes the pattern. Without this the search below
    // would find the pattern there and say nothing about the engine's own text.
    const std::string quoted = text.substr(text.find("\": ") + 3);
    // dump() throws on invalid UTF-8 by default, which makes it a cheap validity check.
    EXPECT_NO_THROW((void)json(text).dump()) << text;  // valid UTF-8
    // The last byte is left out of the comparison. In the third pattern that cuts the four-byte
    // dragon short, which is fine because find compares bytes.
    EXPECT_NE(quoted.find(std::string_view(pattern).substr(0, std::strlen(pattern) - 1)),
              std::string::npos)
        << text;
  }
}

struct FormatRow {
  const char* format;
  const char* text;
  bool valid;
};

// Leap years follow the Gregorian rule even for early years: 0100 divides by 100 but not by 400,
// so it has no 29 February, while 0400 has one. Digits must be ASCII, so a full-width 2 is
// refused, and so is a trailing newline.
TEST(Formats, Rfc3339Table) {
  // A second of 60 is accepted only where the time is 23:59 in UTC. 01:29:60+01:30 and
  // 00:29:60-23:30 both come to 23:59 and pass; 23:59:60+01:00 is 22:59 in UTC and fails. A time
  // without an offset is refused, but the fraction and the letter case of T and Z are free.
  const FormatRow rows[] = {
      {"date", "2023-02-28", true},
      {"date", "2023-02-29", false},
      {"date", "2024-02-29", true},
      {"date", "0100-02-29", false},
      {"date", "0400-02-29", true},
      {"date", "2023-04-31", false},
      {"date", "2023-13-01", false},
      {"date", "2023-00-01", false},
      {"date", "2023-01-00", false},
      {"date", "2023-1-01", false},
      {"date", "20230328", false},
      {"date",
       "\xEF\xBC\x92"
       "023-01-01",
       false},
      {"date", "2023-01-01\n", false},
      {"time", "12:00:00", false},
      {"time", "12:00:00Z", true},
      {"time", "12:00:00z", true},
      {"time", "12:00:00-00:00", true},
      {"time", "12:00:00.123456789+01:00", true},
      {"time", "12:00:00.+01:00", false},
      {"time", "01:29:60+01:30", true},
      {"time", "23:59:60+01:00", false},
      {"time", "23:59:60Z", true},
      {"time", "00:29:60-23:30", true},
      {"time", "22:29:60-01:30", true},
      {"time", "24:00:00Z", false},
      {"time", "12:60:00Z", false},
      {"time", "12:00:61Z", false},
      {"time", "12:00:00+24:00", false},
      {"time", "12:00:00+01:60", false},
      {"time", "12:00:00+0100", false},
      {"time", "12:00:00Z\n", false},
      {"time", "1:00:00Z", false},
      {"date-time", "2023-03-28T12:00:00Z", true},
      {"date-time", "2023-03-28t12:00:00.5z", true},
      {"date-time", "1998-12-31T23:59:60Z", true},
      {"date-time", "2023-03-28 12:00:00Z", false},
      {"date-time", "2023-03-28T12:00:00", false},
      {"date-time", "2023-02-29T12:00:00Z", false},
      {"date-time", "2023-03-28T", false},
      {"email", "not an address", true},  // other formats are not tested
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_valid_format(row.format, row.text), row.valid) << row.format << " " << row.text;
  }
}

// Builds from the inside out: depth 0 is {}, depth 2 is {"next":{"next":{}}}. Moving the value
// avoids copying the whole nest again at each step.
json deep_object(std::size_t depth) {
  json value = json::object();
  for (std::size_t i = 0; i < depth; ++i) value = json{{"next", std::move(value)}};
  return value;
}

// Recursion ends at a fixed depth as a violation, for deep instances and for reference loops.
TEST(ValidatorDepth, DeepInstanceAndReferenceLoops) {
  json recursive = json::parse(R"({"$ref": "#/definitions/node", "definitions": {"node":
      {"type": "object", "properties": {"next": {"$ref": "#/definitions/node"}}}}})");
  // A recursive schema is fine in itself; a nest of 100 stays well below the cut-off.
  EXPECT_TRUE(check(recursive, deep_object(100)).empty());
  json deep = deep_object(10000);
  for (auto mode : {ErrorMode::first, ErrorMode::all}) {
    auto errors = check(recursive, deep, mode);
    // All-errors mode must give one error too: the cut-off ends the validation instead of being
    // reported again on the way back up.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].keyword, "depth");
    EXPECT_EQ(errors[0].message, "Maximum validation depth exceeded");
  }
  // Inside a branch the cut-off still ends the validation with the depth violation.
  EXPECT_EQ(check({{"anyOf", json::array({recursive})}}, deep).size(), 1u);
  json nullable = json::parse(R"({"$ref": "#/definitions/node", "definitions": {"node":
      {"type": "object", "properties": {"next": {"oneOf": [{"$ref": "#/definitions/node"},
      {"type": "null"}]}}}}})");
  for (auto mode : {ErrorMode::first, ErrorMode::all}) {
    auto errors = check(nullable, deep, mode);
    ASSERT_EQ(errors.size(), 1u);
    // A failing branch is normally folded into the oneOf message. The keyword here shows that the
    // cut-off passes through the branches unchanged.
    EXPECT_EQ(errors[0].keyword, "depth");
  }
  // A message renders the deep value in full.
  auto errors = check(json::parse(R"({"type": "string"})"), deep);
  ASSERT_EQ(errors.size(), 1u);
  // Each level renders as nine characters, so the text is about 90,000 long; comparing inside
  // EXPECT_TRUE keeps a failure from printing both sides.
  EXPECT_TRUE(errors[0].message == deep.dump() + R"( is not of type "string")");
  // None of these schemas steps into the instance, so only the depth limit can end them. Where "#"
  // is referred to twice, going on with the second branch after a cut-off would double the work at
  // each level. Under "not", counting the cut-off as a failed branch would make the instance
  // valid.
  for (const char* loop :
       {R"({"$ref": "#"})", R"({"allOf": [{"$ref": "#"}, {"$ref": "#"}]})",
        R"({"anyOf": [{"$ref": "#"}, {"$ref": "#"}]})", R"({"not": {"$ref": "#"}})",
        R"({"$ref": "#/$defs/a", "$defs": {"a": {"$ref": "#/$defs/b"},
                               "b": {"allOf": [{"$ref": "#/$defs/a"}]}}})"}) {
    for (auto mode : {ErrorMode::first, ErrorMode::all}) {
      auto errors = check(json::parse(loop), 1, mode);
      ASSERT_EQ(errors.size(), 1u) << loop;
      EXPECT_EQ(errors[0].keyword, "depth");
    }
  }
}

// Each reference on the way counts one level, also where a chain of them is followed in one step
// or ends at a schema the value passes outright: the cut-off falls at the same nesting. Here every
// level of "next" costs three (the member's reference, the one it leads to, the node), and the
// leaf's two references and its type check sit below the last node.
TEST(ValidatorDepth, ReferenceChainsCountEveryLevel) {
  json schema = json::parse(R"({"$ref": "#/definitions/node", "definitions": {
      "node": {"type": "object", "properties": {"next": {"$ref": "#/definitions/a"},
                                                "leaf": {"$ref": "#/definitions/b"}}},
      "a": {"$ref": "#/definitions/node"}, "b": {"$ref": "#/definitions/c"},
      "c": {"type": "string"}}})");
  // With leaf set, the innermost object is {"leaf":"x"}, otherwise {}; the levels are wrapped
  // around it, so the leaf belongs to the node of level k = levels.
  auto nested = [](std::size_t levels, bool leaf) {
    json value = leaf ? json{{"leaf", "x"}} : json::object();
    for (std::size_t i = 0; i < levels; ++i) value = json{{"next", std::move(value)}};
    return value;
  };
  // The node of level k is walked at depth 1 + 3k, the leaf's type check at 3k + 4.
  EXPECT_TRUE(check(schema, nested(332, false)).empty());
  EXPECT_TRUE(check(schema, nested(331, true)).empty());
  for (auto mode : {ErrorMode::first, ErrorMode::all}) {
    // The two temporaries live in the list for the whole loop, so binding them by reference is
    // sound.
    for (const json& deep : {nested(333, false), nested(332, true)}) {
      auto errors = check(schema, deep, mode);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].keyword, "depth");
    }
  }
}

// An object whose members are all declared, each checked by leaf checks only, is judged in one
// pass; its members' references still count one level each. Started near the cut-off: the
// object's node is walked at d + 1, its member's two references and the pattern below them, so
// the value is valid up to d = 996 and the level after that meets the cut-off.
TEST(ValidatorDepth, ClosedObjectMembersCountTheirReferences) {
  auto document = std::make_shared<const json>(json::parse(R"({"definitions": {
      "item": {"type": "object", "properties": {"id": {"type": "string"},
                                                "name": {"$ref": "#/definitions/a"}},
               "required": ["id", "name"], "additionalProperties": false},
      "a": {"$ref": "#/definitions/b"}, "b": {"type": "string", "pattern": "^[a-z]+$"}}})"));
  PatternCache patterns;
  PreparedSchemas prepared;
  // The empty argument stands where a resolver could go; the references here begin with "#" and
  // are found in the document itself. The returned handle belongs to this PreparedSchemas object
  // and is used with it below.
  const auto item = prepared.add(document, (*document)["definitions"]["item"], {}, patterns);
  const json good = {{"id", "1"}, {"name", "abc"}};
  const json bad = {{"id", "1"}, {"name", "ab1"}};
  for (auto mode : {ErrorMode::first, ErrorMode::all}) {
    // The last argument is the depth to start from, which lets a shallow value probe the cut-off
    // without a deep instance.
    EXPECT_TRUE(prepared.validate(item, good, mode, 996).empty());
    auto errors = prepared.validate(item, good, mode, 997);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].keyword, "depth");
    // "id" has no reference and sits less deep, so the path shows that the longer chain under
    // "name" is what ran out.
    EXPECT_EQ(errors[0].instance_path, "/name");
    // Started at 0 the cut-off is far away, and the chain ends in a normal mismatch: the "1" in
    // "ab1" is outside a to z.
    errors = prepared.validate(item, bad, mode, 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, R"("ab1" does not match "^[a-z]+$")");
    EXPECT_EQ(errors[0].instance_path, "/name");
  }
}

// The same for a member under a nullable reference (oneOf of the reference and null): both
// branches are tried one level below the member, so also a null meets the cut-off where the
// reference does. A value two branches admit, or none, is refused with the oneOf message.
TEST(ValidatorDepth, OneOfBranchesCountTheirLevels) {
  // The branches overlap on integers: "c" admits them because its pattern applies to strings
  // alone, and the second branch names the type.
  auto document = std::make_shared<const json>(json::parse(R"({"definitions": {
      "item": {"type": "object", "properties": {"id": {"type": "string"},
               "label": {"oneOf": [{"$ref": "#/definitions/c"}, {"type": ["null", "integer"]}]}},
               "additionalProperties": false},
      "c": {"type": ["string", "integer"], "pattern": "^[a-z]+$"}}})"));
  PatternCache patterns;
  PreparedSchemas prepared;
  const auto item = prepared.add(document, (*document)["definitions"]["item"], {}, patterns);
  for (auto mode : {ErrorMode::first, ErrorMode::all}) {
    // "abc" passes through the reference and null through the other branch, so both ways of being
    // valid are probed at the same border.
    for (const json& label : {json("abc"), json(nullptr)}) {
      const json good = {{"id", "1"}, {"label", label}};
      EXPECT_TRUE(prepared.validate(item, good, mode, 996).empty()) << label;
      auto errors = prepared.validate(item, good, mode, 997);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].keyword, "depth");
      EXPECT_EQ(errors[0].instance_path, "/label");
    }
    // 5 is admitted by both branches, "ab1" fails the pattern of one and the type of the other,
    // and true has a type neither allows. All three end as one oneOf error at the member.
    for (const json& label : {json(5), json("ab1"), json(true)}) {
      auto errors = prepared.validate(item, json{{"id", "1"}, {"label", label}}, mode, 0);
      ASSERT_EQ(errors.size(), 1u) << label;
      EXPECT_EQ(errors[0].keyword, "oneOf");
      EXPECT_EQ(errors[0].instance_path, "/label");
    }
  }
}

// One compiled validator is used by many request threads at once.
TEST(ValidatorThreads, SharedValidatorGivesSingleThreadResults) {
  auto v = Validator::compile(json::parse(R"({"type": "object", "patternProperties":
      {"^[a-z]+\\.v\\d+$": {"type": "object"}}, "additionalProperties": false,
      "properties": {"when": {"type": "string", "format": "date-time"}}})"));
  ASSERT_TRUE(v);
  // The first body is valid. In the second the name goes on after a line break, so the pattern
  // does not match it and it counts as an extra member. The third has two faults, a number where
  // an object is due and a text that is no date-time.
  const std::vector<json> bodies = {
      json::parse(R"({"net.v1": {}, "when": "2023-03-28T12:00:00Z"})"),
      json::parse(R"({"net.v1\nx": {}})"),
      json::parse(R"({"net.v1": 5, "when": "yesterday"})"),
  };
  std::vector<std::vector<ValidationError>> expected;
  // Filled before a thread starts, so these are single-thread results. No mode is passed, and the
  // third body still gives two errors, so the default of validate() differs from that of check().
  for (const auto& body : bodies) expected.push_back(v->validate(body));
  EXPECT_EQ(expected[0].size(), 0u);
  EXPECT_EQ(expected[1].size(), 1u);
  EXPECT_EQ(expected[2].size(), 2u);
  std::vector<std::thread> threads;
  // One slot per thread, so the counters need no lock; the size must match the number of threads.
  std::vector<int> mismatches(8, 0);
  PatternCache late;  // starts empty: the threads compile and add the patterns as they meet them
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The offset t makes neighbouring threads start on different bodies, so different
        // instances meet in the shared validator at once.
        std::size_t k = static_cast<std::size_t>(i + t) % bodies.size();
        mismatches[static_cast<std::size_t>(t)] += v->validate(bodies[k]) != expected[k];
        // The same verdicts are demanded of validate_node, where the threads share the cache that
        // is still being filled.
        mismatches[static_cast<std::size_t>(t)] +=
            validate_node(v->schema(), v->schema(), bodies[k], ErrorMode::all, {}, late) !=
            expected[k];
      }
    });
  }
  // The counters and the cache may be read only after the joins, which make the threads' writes
  // visible here.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
  // The schema has one pattern; threads that meet it at the same time must still leave a single
  // entry.
  EXPECT_EQ(late.size(), 1u);
}

}  // namespace
}  // namespace vantel_api::jsonschema
