/*
 * Drives the four request functions against small schema stores built from inline JSON, mostly
 * through tables that compare one text or value per row. The validation tests reduce each result
 * to a string, so the wording, the choice of first error and the path suffix are checked together.
 * The stripping tests compare the remaining value, the warnings and the debug records, since all
 * three must agree on what was removed and in which order. The last test replays such calls from
 * several threads over one shared store and compares them with results computed beforehand on a
 * single thread.
 */
#include "vantel-api/src/model/request_validation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "vantel-api/src/util/log.hpp"

namespace vantel_api::model {
namespace {

// The store is moved behind a pointer to const, so a test and its threads can share one store that
// none of them can change. Creation takes the whole set of schemas at once, so a test has to add
// all its members before calling this.
SharedSchemaStore make_store(const json& schemas) {
  auto store = SchemaStore::create(schemas);
  EXPECT_TRUE(store) << store.error().text();
  return std::make_shared<const SchemaStore>(std::move(*store));
}

// Folds both outcomes into one string, so a table needs a single expected column. An error text
// already carries its " (path: ...)" suffix here.
std::string verdict(const SchemaStore& store, std::string_view ref, const json& value) {
  auto r = validate_with_schema(store, ref, value);
  return r ? "valid" : r.error().text();
}

// Every message the callers can show, through the whole path: reference, store, first error,
// path suffix. The instance is its compact JSON text; limits are their JSON text.
TEST(ValidateWithSchema, MessageTable) {
  // The instance is a json value, not text to parse: "abc" in a row is the JSON string abc, and
  // 1.0 stays a floating-point number.
  struct Row {
    const char* schema;
    json instance;
    std::string want;
  };
  // The limits near 2^63 need exact integer comparison: 9223372036854775808 exceeds the maximum
  // 9223372036854775807 by one, yet both become the same number when converted to double. Lengths
  // count code points rather than bytes, so the two bytes \xc3\xa9 are one character: too short
  // for minLength 2 but within maxLength 1.
  const std::vector<Row> rows = {
      {R"({"type":"integer"})", "abc", R"("abc" is not of type "integer")"},
      {R"({"type":"integer"})", 1.0, "valid"},
      {R"({"type":"integer"})", 1.5, R"(1.5 is not of type "integer")"},
      {R"({"type":["string","null"]})", 5, R"(5 is not of types "string", "null")"},
      {R"({"type":"object","required":["a"]})", json::object(), R"("a" is a required property)"},
      {R"({"type":"object","required":["a\"b"]})", json::object(),
       R"("a\"b" is a required property)"},
      {R"({"properties":{"a":{}},"additionalProperties":false})", json{{"a", 1}, {"z", 1}},
       "Additional properties are not allowed ('z' was unexpected)"},
      {R"({"properties":{"a":{}},"additionalProperties":false})",
       json{{"z", 1}, {"a", 1}, {"y", 2}, {"b", 3}},
       "Additional properties are not allowed ('b', 'y', 'z' were unexpected)"},
      {R"({"enum":["red","green"]})", "blue", R"("blue" is not one of ["red","green"])"},
      {R"({"minimum":5})", 3, "3 is less than the minimum of 5"},
      {R"({"maximum":9223372036854775807})", json(9223372036854775808ULL),
       "9223372036854775808 is greater than the maximum of 9223372036854775807"},
      {R"({"maximum":9223372036854775807})", json(18446744073709551615ULL),
       "18446744073709551615 is greater than the maximum of 9223372036854775807"},
      {R"({"minimum":18446744073709551615})", json(18446744073709551615ULL), "valid"},
      {R"({"minLength":1})", "", R"("" is shorter than 1 character)"},
      {R"({"minLength":2})", "\xc3\xa9", "\"\xc3\xa9\" is shorter than 2 characters"},
      {R"({"maxLength":1})", "\xc3\xa9", "valid"},
      {R"({"maxLength":1})", "\xf0\x9f\x90\xb2", "valid"},
      {R"({"maxLength":1})", "\xf0\x9f\x90\xb2\xf0\x9f\x90\xb2",
       "\"\xf0\x9f\x90\xb2\xf0\x9f\x90\xb2\" is longer than 1 character"},
      {R"({"maxLength":3})", "abcd", R"("abcd" is longer than 3 characters)"},
      {R"({"pattern":"^[a-z]+$"})", "A1", R"("A1" does not match "^[a-z]+$")"},
      {R"({"format":"date"})", "2023-13-01", R"("2023-13-01" is not a "date")"},
      {R"({"minItems":1})", json::array(), "[] has less than 1 item"},
      {R"({"minItems":2})", json::array({1}), "[1] has less than 2 items"},
      {R"({"maxItems":1})", json::array({1, 2}), "[1,2] has more than 1 item"},
      {R"({"maxItems":2})", json::array({1, 2, 3}), "[1,2,3] has more than 2 items"},
      {R"({"minProperties":1})", json::object(), "{} has less than 1 property"},
      {R"({"minProperties":2})", json{{"a", 1}}, R"({"a":1} has less than 2 properties)"},
      {R"({"oneOf":[{"type":"integer"},{"type":"number"}]})", 5,
       "5 is valid under more than one of the given schemas"},
      // oneOf hides the errors of its branches.
      {R"({"oneOf":[{"type":"integer"},{"minLength":9}]})", "x",
       R"("x" is not valid under any of the given schemas)"},
      // The path suffix, with pointer escaping; none for a violation at the top.
      {R"({"type":"object","properties":{"a/b~c":{"type":"integer"}}})", json{{"a/b~c", "x"}},
       R"("x" is not of type "integer" (path: /a~1b~0c))"},
      {R"({"type":"object","properties":{"mtu":{"type":"integer"}}})", json{{"mtu", "x"}},
       R"("x" is not of type "integer" (path: /mtu))"},
      {R"({"type":"object","properties":{"mtu":{"type":"integer"}}})", "x",
       R"("x" is not of type "object")"},
      {R"({"items":{"$ref":"/int"}})", json::array({1, json{{"k", 1}}}),
       R"({"k":1} is not of type "integer" (path: /1))"},
      // Two broken rules: only the first, in the validator's fixed keyword order (type, enum,
      // string, number, required, properties, additionalProperties, ..., then combinators).
      {R"({"type":"object","required":["a"],"additionalProperties":false})", json{{"z", 1}},
       R"("a" is a required property)"},
      {R"({"type":"object","required":["b","a"]})", json::object(),
       R"("b" is a required property)"},
      {R"({"enum":[1],"minimum":5})", 3, "3 is not one of [1]"},
  };
  // All rows share one store, with row i stored as member "s" + i. The extra member "int" is there
  // for the row whose "items" refers to "/int".
  json schemas = json::object();
  schemas["int"] = json::parse(R"({"type":"integer"})");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    schemas["s" + std::to_string(i)] = json::parse(rows[i].schema);
  }
  SharedSchemaStore store = make_store(schemas);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(verdict(*store, "/s" + std::to_string(i), rows[i].instance), rows[i].want)
        << rows[i].schema << " " << rows[i].instance.dump();
  }
}

// The value is null because the member "ok" accepts null. If "/ok~2" or "ok" were loosely taken
// for that member, the call would succeed and the test would notice.
TEST(ValidateWithSchema, BadReferencesAreErrorsNotStops) {
  SharedSchemaStore store = make_store(json::parse(R"({
    "badref": {"$ref": 5},
    "chain": {"properties": {"a": {"$ref": "/gone"}}},
    "ok": {"type": "null"}
  })"));
  for (const char* ref : {"/nope", "/ok~2", "ok", "", "/badref"}) {
    auto r = validate_with_schema(*store, ref, nullptr);
    // An ASSERT, because the next line reads the error, which exists only when the call failed.
    ASSERT_FALSE(r) << ref;
    EXPECT_FALSE(r.error().text().empty());
  }
  // A broken reference inside a schema matters only once the walk reaches it. With member "a"
  // present, "/gone" is followed and fails at /a; with only "b" present it is never looked up, and
  // the value passes.
  auto r = validate_with_schema(*store, "/chain", json{{"a", 1}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("(path: /a)"), std::string::npos) << r.error().text();
  EXPECT_TRUE(validate_with_schema(*store, "/chain", json{{"b", 1}}));
}

TEST(ValidateWithSchema, HostileValuesEndAsViolations) {
  SharedSchemaStore store = make_store(json::parse(R"({
    "backtrack": {"type": "string", "pattern": "^(a|b|ab)*c$"},
    "rec": {"type": "object", "properties": {"p": {"$ref": "/rec"}}, "additionalProperties": false}
  })"));
  // A megabyte against a backtracking pattern: the engine gives up, which counts as no match.
  std::string big(1 << 20, 'a');
  // The text contains no 'c', so "does not match" is also the true answer, not just the result of
  // the engine giving up.
  big += 'b';
  auto r = validate_with_schema(*store, "/backtrack", big);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("does not match"), std::string::npos);

  // A reply nested 10,000 deep against a recursive type: a violation, no stack overflow.
  json deep = json::object();
  // Each round wraps the previous object in another "p". Moving it avoids copying the whole nested
  // value on every one of the 10,000 rounds.
  for (int i = 0; i < 10000; ++i) deep = json{{"p", std::move(deep)}};
  EXPECT_FALSE(validate_with_schema(*store, "/rec", deep));
  std::vector<std::string> warnings;
  // Every level holds only the declared "p", so there is nothing to remove. What is tested is that
  // the recursive walk stops at max_validation_depth rather than following the value to its end.
  strip_unknown_fields(*store, store->schemas()["rec"], deep, warnings);
  EXPECT_TRUE(warnings.empty());
  // A shallow one is fine.
  json shallow = json{{"p", json{{"p", json::object()}}}};
  EXPECT_TRUE(validate_with_schema(*store, "/rec", shallow));
}

// Parsed once, on first use, and handed out by const reference; a test that needs more members
// adds them to its own copy. "ent" reaches "pt" directly, through a nullable "oneOf" and through
// array items. The members from "cyc1" on are shapes where following references fails, which must
// leave the value untouched.
const json& strip_store_schemas() {
  static const json schemas = json::parse(R"({
    "ent": {"type": "object", "additionalProperties": false, "properties": {
      "alpha": {"type": "integer"}, "beta": {"$ref": "/pt"},
      "gamma": {"oneOf": [{"$ref": "/pt"}, {"type": "null"}]}, "list": {"$ref": "/coll"}}},
    "pt": {"type": "object", "properties": {"x": {"type": "integer"}}, "additionalProperties": false},
    "coll": {"type": "array", "items": {"type": "object", "required": ["id", "value"],
      "properties": {"id": {"type": "string"}, "value": {"$ref": "/pt"}}}},
    "cyc1": {"$ref": "/cyc2"}, "cyc2": {"$ref": "/cyc1"},
    "missing": {"$ref": "/nowhere"},
    "badref": {"$ref": 5},
    "badoneof": {"oneOf": [{"type": "string"}, {"properties": {}}]}
  })");
  return schemas;
}

TEST(StripUnknownFields, Table) {
  json schemas = strip_store_schemas();
  // This schema has "patternProperties" but no "properties". Stripping looks only at the latter,
  // so even the member "bad", which validation would refuse, stays in place.
  schemas["device"] = device_schema(false);
  SharedSchemaStore store = make_store(schemas);
  // `removed` lists names in the order of their warnings, which is not always the order of the
  // members.
  struct Row {
    const char* schema;
    const char* value;
    const char* want;
    std::vector<std::string> removed;
  };
  // In the second row "aaa" is met first and listed as an extra. Then "beta" adds "q", which is
  // rotated in front of it, giving q, aaa. The items of "coll" do not set "additionalProperties",
  // yet "extra" is removed from them: stripping goes by the declared names alone.
  const Row rows[] = {
      {"ent", R"({"alpha":1,"zulu":2,"delta":3})", R"({"alpha":1})", {"delta", "zulu"}},
      // Removals inside a declared member come before the parent's own.
      {"ent", R"({"beta":{"x":1,"q":2},"aaa":1})", R"({"beta":{"x":1}})", {"q", "aaa"}},
      {"ent", R"({"gamma":null})", R"({"gamma":null})", {}},
      {"ent", R"({"gamma":{"x":1,"y":2}})", R"({"gamma":{"x":1}})", {"y"}},
      {"ent",
       R"({"list":[{"id":"a","value":{"x":1,"w":0},"extra":1},{"id":"b","value":5}]})",
       R"({"list":[{"id":"a","value":{"x":1}},{"id":"b","value":5}]})",
       {"w", "extra"}},
      {"coll", R"({"id":"a","z":1})", R"({"id":"a","z":1})", {}},  // "items" only for arrays
      {"ent", "5", "5", {}},
      {"ent", R"(["alpha",{"zulu":1}])", R"(["alpha",{"zulu":1}])", {}},
      {"device", R"({"net.v1":{"a":1},"bad":2})", R"({"net.v1":{"a":1},"bad":2})", {}},
      {"cyc1", R"({"a":1})", R"({"a":1})", {}},
      {"missing", R"({"a":1})", R"({"a":1})", {}},
      {"badref", R"({"a":1})", R"({"a":1})", {}},
      {"badoneof", R"({"a":1})", R"({"a":1})", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.schema) + " " + r.value);
    // Created anew for each row and before the call, so the records compared below belong to this
    // row only.
    util::LogCapture capture;
    json value = json::parse(r.value);
    // The list starts with an entry to show that stripping appends and keeps what the caller
    // already had.
    std::vector<std::string> warnings = {"earlier"};
    strip_unknown_fields(*store, store->schemas()[r.schema], value, warnings);
    EXPECT_EQ(value, json::parse(r.want));
    std::vector<std::string> want_warnings = {"earlier"};
    std::vector<util::LogRecord> want_log;
    for (const std::string& n : r.removed) {
      want_warnings.push_back("Field '" + n + "' has been removed from the request");
      // One debug record is expected per removal, in the same order as the warnings. The target is
      // spelled out because log filters select by this exact text.
      want_log.push_back({util::LogLevel::Debug, "vantel_api::model::schema",
                          "Removed additional property '" + n + "'"});
    }
    EXPECT_EQ(warnings, want_warnings);
    EXPECT_EQ(capture.records(), want_log);
  }
}

// Warnings are written whatever the length of the name, around the size of a member's tree node
// too, and whatever the removed member holds.
TEST(StripUnknownFields, WarningsForNamesOfEveryLength) {
  SharedSchemaStore store = make_store(strip_store_schemas());
  json value = json::object();
  std::vector<std::string> names;
  // A warning is 42 characters plus the name. With 8-byte pointers, 32-byte strings and 16-byte
  // json values a tree node takes 80 bytes, so the string is first sized to at least 79. Names of
  // 36, 37 and 38 characters give 78, 79 and 80: just below, equal to and just above that minimum.
  for (std::size_t n : {0, 1, 30, 36, 37, 38, 39, 45, 46, 47, 300}) {
    std::string name(n, 'z');
    // The first letters run from 'c' to 'l', and no name equals a declared member of "ent". The
    // empty name has no letter to replace and sorts before "alpha", so an extra is also met ahead
    // of the first declared member.
    if (n > 0) name[0] = static_cast<char>('b' + names.size());  // distinct and after "alpha"
    names.push_back(name);
    value[name] = json{{"deep", json::array({1, "two", json{{"three", 3}}})}, {"n", n}};
  }
  value["alpha"] = 1;
  // Warnings follow the byte order in which the object keeps its members, so the expected names
  // are put in that order.
  std::sort(names.begin(), names.end());
  std::vector<std::string> warnings;
  strip_unknown_fields(*store, store->schemas()["ent"], value, warnings);
  EXPECT_EQ(value, json::parse(R"({"alpha":1})"));
  // The loop below indexes `warnings` by the positions of `names`, so a difference in size has to
  // end the test here.
  ASSERT_EQ(warnings.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(warnings[i], "Field '" + names[i] + "' has been removed from the request");
  }
}

// The store prepares its members once; a schema it does not hold as a member (a copy, a part of
// one) is prepared for the call and gives the same answers.
TEST(StripUnknownFields, SchemaOutsideTheStoreActsAsTheMember) {
  SharedSchemaStore store = make_store(strip_store_schemas());
  // Prepared plans are found by the address of the schema, not by its content. An equal copy
  // therefore misses the lookup and gets a plan of its own, whose references still lead into the
  // store.
  const json copy = store->schemas()["ent"];
  const json body = json::parse(
      R"({"alpha":1,"beta":{"x":1,"q":2},"list":[{"id":"a","value":{"x":1,"w":0},"e":1}],"z":0})");
  json from_store = body;
  json from_copy = body;
  std::vector<std::string> store_warnings;
  std::vector<std::string> copy_warnings;
  strip_unknown_fields(*store, store->schemas()["ent"], from_store, store_warnings);
  strip_unknown_fields(*store, copy, from_copy, copy_warnings);
  EXPECT_EQ(from_store,
            json::parse(R"({"alpha":1,"beta":{"x":1},"list":[{"id":"a","value":{"x":1}}]})"));
  EXPECT_EQ(from_copy, from_store);
  EXPECT_EQ(copy_warnings, store_warnings);
  // The four are q, w, e and z: "q" from "beta", "w" from the item's "value" before the item's own
  // "e", and "z" from the top object last.
  EXPECT_EQ(store_warnings.size(), 4u);

  // A reference into a member names a schema that was prepared only as a part of it.
  EXPECT_EQ(verdict(*store, "/ent/properties/alpha", "x"), R"("x" is not of type "integer")");
  // The addressed part is itself a reference to "/pt", which has to be followed. The reported path
  // starts at the value passed in, so it is /x and not /beta/x.
  EXPECT_EQ(verdict(*store, "/ent/properties/beta", json{{"x", "1"}}),
            R"("1" is not of type "integer" (path: /x))");
  EXPECT_EQ(verdict(*store, "/coll/items", json{{"id", "a"}, {"value", json{{"x", 1}}}}), "valid");
  // References that name nothing are counted when the store is prepared.
  EXPECT_EQ(store->prepared().unresolved(), 1u);  // "/nowhere"; "/cyc1" and "/cyc2" resolve
}

TEST(OneofRefTarget, Table) {
  struct Row {
    const char* schema;
    std::string want;  // the reference, or the error text
  };
  // A "type" in the first element decides before the second is looked at, so a first type of
  // "string" fails even when a reference follows. Without one, the second element must supply the
  // "null". A third element is ignored, and a non-object such as 7 counts as an element without
  // members.
  const Row rows[] = {
      {R"({"oneOf":[{"$ref":"/a"},{"type":"null"}]})", "/a"},
      {R"({"oneOf":[{"type":"null"},{"$ref":"/a"}]})", "/a"},
      {R"({"oneOf":[{"$ref":"/a"},{"type":"null"},{"type":"string"}]})", "/a"},
      {R"({"oneOf":[{"type":"string"},{"$ref":"/a"}]})", "Type in oneOf array is not 'null'"},
      {R"({"oneOf":[{"$ref":"/a"},{"type":"string"}]})", "Type in oneOf array is not 'null'"},
      {R"({"oneOf":[{"$ref":"/a"},{"$ref":"/b"}]})", "No type in oneOf array"},
      {R"({"oneOf":[{"type":"null"},{"x":1}]})", "Expected '$ref' in second item in oneOf array"},
      {R"({"oneOf":[{"type":"null"},{"$ref":5}]})",
       "Expected '$ref' in second item in oneOf array"},
      {R"({"oneOf":[{"x":1},{"type":"null"}]})", "Expected '$ref' in first item in oneOf array"},
      {R"({"oneOf":[7,{"type":"null"}]})", "Expected '$ref' in first item in oneOf array"},
      // Fewer than two elements, or no array: a missing element has neither "type" nor "$ref".
      {R"({"oneOf":[{"$ref":"/a"}]})", "No type in oneOf array"},
      {R"({"oneOf":[{"type":"null"}]})", "Expected '$ref' in second item in oneOf array"},
      {R"({"oneOf":[{"type":"string"}]})", "Type in oneOf array is not 'null'"},
      {R"({"oneOf":[]})", "No type in oneOf array"},
      {R"({"oneOf":{"$ref":"/a"}})", "No type in oneOf array"},
      {R"({"type":"null"})", "No type in oneOf array"},
  };
  for (const Row& r : rows) {
    auto got = oneof_ref_target(json::parse(r.schema));
    EXPECT_EQ(got ? *got : got.error().text(), r.want) << r.schema;
  }
}

TEST(DeviceSchema, PrintedFormAndVerdicts) {
  // Objects print their members in key order, so "additionalProperties" comes first although the
  // function sets "type" first. The doubled backslashes are JSON escaping; the pattern itself has
  // single ones.
  EXPECT_EQ(device_schema(true).dump(),
            R"({"additionalProperties":false,"minProperties":1,"patternProperties":)"
            R"({"^[A-Za-z][A-Za-z0-9_]*\\.v\\d+$":{"type":"object"}},"type":"object"})");
  EXPECT_FALSE(device_schema(false).contains("minProperties"));
  auto with = jsonschema::Validator::compile(device_schema(true));
  auto without = jsonschema::Validator::compile(device_schema(false));
  // Both validators are dereferenced for every row below.
  ASSERT_TRUE(with && without);
  struct Row {
    const char* body;
    bool with_flag;
    bool without_flag;
  };
  // Only the empty object tells the two schemas apart. "network" and "net.v" fail on the name,
  // since a dot, a "v" and at least one digit are required, while "net.v1" holding 5 has a valid
  // name but not an object.
  const Row rows[] = {
      {"{}", false, true},
      {R"({"net.v1":{}})", true, true},
      {R"({"net.v1":{},"a_b9.v12":{"x":1}})", true, true},
      {R"({"network":{}})", false, false},
      {R"({"net.v1":5})", false, false},
      {R"({"net.v1\nx":{}})", false, false},  // "$" is the end of the text, not of a line
      {R"({"1net.v1":{}})", false, false},
      {R"({"net.v":{}})", false, false},
      {"[]", false, false},
  };
  for (const Row& r : rows) {
    json body = json::parse(r.body);
    EXPECT_EQ(with->is_valid(body), r.with_flag) << r.body;
    EXPECT_EQ(without->is_valid(body), r.without_flag) << r.body;
  }
}

// Many request threads read one store: each call keeps its state to itself.
TEST(RequestValidation, ConcurrentCallsGiveTheSingleThreadResults) {
  json schemas = strip_store_schemas();
  schemas["host"] = json::parse(R"({"type":"string","pattern":"^[a-z]+[0-9]*$"})");
  schemas["hosts"] = json::parse(R"({"type":"array","items":{"$ref":"/host"}})");
  SharedSchemaStore store = make_store(schemas);
  // Each round adds three kinds of body: one that loses "junk" and "z" and then passes, one that
  // loses nothing and fails at /alpha, and one whose "Bad" fails the pattern at /2. Together they
  // exercise the plans, the prepared schemas and the patterns of the shared store.
  std::vector<std::pair<std::string, json>> bodies;
  for (int i = 0; i < 16; ++i) {
    bodies.push_back({"/ent", json{{"alpha", i}, {"beta", json{{"x", i}, {"junk", i}}}, {"z", i}}});
    bodies.push_back({"/ent", json{{"alpha", "no"}, {"list", json::array({json{{"id", "k"}}})}}});
    bodies.push_back({"/hosts", json::array({"abc", "ab" + std::to_string(i), "Bad"})});
  }
  struct Outcome {
    json stripped;
    std::vector<std::string> warnings;
    std::string verdict;
    bool operator==(const Outcome&) const = default;
  };
  // Works on a copy of the body, so threads only read `bodies`. Stripping has to come before
  // validation: "junk" and "z" would otherwise break "additionalProperties": false.
  auto run = [&](const std::pair<std::string, json>& b) {
    Outcome o{b.second, {}, ""};
    const json& schema = **store->resolve(b.first);
    strip_unknown_fields(*store, schema, o.stripped, o.warnings);
    o.verdict = verdict(*store, b.first, o.stripped);
    return o;
  };
  // Computed before any thread starts and only read afterwards, so the threads can compare against
  // it without a lock.
  std::vector<Outcome> expected;
  for (const auto& b : bodies) expected.push_back(run(b));

  util::LogCapture capture;  // keeps the debug lines of eight threads out of the test output
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock. Threads count
  // mismatches and the one expectation on them runs after the joins.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      SharedSchemaStore mine = store;  // a request's own reference
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < bodies.size(); ++i) {
          // Shifts each thread's starting point by 5 so that different bodies overlap in time.
          // With 48 bodies, thread 7 starts at 35 and wraps to 0 after 13 steps, and every thread
          // still covers all of them in each round.
          std::size_t k = (i + static_cast<std::size_t>(t) * 5) % bodies.size();
          if (!(run(bodies[k]) == expected[k])) ++mismatches[t];
        }
      }
    });
  }
  // The counters may be read only after every join, which also keeps `bodies`, `expected` and
  // `capture` alive for as long as a thread uses them.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace vantel_api::model
