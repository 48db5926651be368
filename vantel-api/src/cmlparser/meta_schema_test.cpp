/*
 * Checks the schema's verdict on many small changes to one real unit file, and compares it with a
 * second implementation. Each row of the table is applied to a fresh copy of the base document and
 * judged by validate_unit_document; the copies are then sent in one batch to a Python process that
 * judges them under two schema drafts. A separate test pins the log records and the final error
 * for a document with two faults.
 */
#include "vantel-api/src/cmlparser/meta_schema.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/subprocess.hpp"
#include "vantel-api/src/cmlparser/yaml_json.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::cmlparser {
namespace {

using nlohmann::json;

// Takes a test file through load_single_document and yaml_to_json, so the rows patch JSON whose
// scalars were typed by the project's own YAML rules. A failed expectation names the file.
json unit_json(const std::string& file) {
  std::ifstream in(std::string(KV_SOURCE_DIR) + "/vantel-api/tests/units/" + file);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = load_single_document(text.str());
  EXPECT_TRUE(doc.has_value()) << file;
  auto v = yaml_to_json(*doc);
  EXPECT_TRUE(v.has_value()) << file;
  return v ? *v : json();
}

// The capture lives until the result has been computed, so the two warnings logged per error of a
// rejected row go into it.
bool valid(const json& doc) {
  util::LogCapture quiet;
  return validate_unit_document(doc).has_value();
}

// One change to the base document: the place as a JSON pointer, the new value there, and the
// verdict that the changed document must get.
struct Row {
  const char* what;
  const char* pointer;
  json value;          // discarded() removes the member
  bool expected;       // valid?
  bool oracle = true;  // false where Python's re differs from ECMA-262 on the input
};

// A discarded value is no JSON content, so it can mark removal without clashing with a value to
// store. Null could not: the row "action request_data_type null" stores a real null.
const json removed = json(json::value_t::discarded);

// Each row changes a single place, so a wrong verdict points at one rule. Limits are tried from
// both sides: minLength 0 and maxLength 1000000 pass together, while minLength 1000001 and
// maxLength 0 each fail.
std::vector<Row> rows() {
  return {
      {"unchanged", "/name", "Network", true},
      {"version 10.25", "/version", "10.25", true},
      {"version 1", "/version", "1", false},
      {"version 1.0.0", "/version", "1.0.0", false},
      {"version 1.a", "/version", "1.a", false},
      {"version with a blank in front", "/version", " 1.0", false},
      {"version with a line feed after", "/version", "1.0\n", false, false},
      {"version as a number", "/version", 1.0, false},
      {"id starting with a digit", "/id", "1net", false},
      {"id starting with _", "/id", "_net", false},
      {"id with -", "/id", "my-net", false},
      {"property name starting with a digit", "/root_entity/properties/1p",
       json::parse(R"({"short_description":"x","data_type":"string","operations":{}})"), false},
      {"entity name with -", "/root_entity/entities/a-b",
       json::parse(R"({"short_description":"x","operations":{}})"), false},
      {"data type named string", "/data_types/string", json::parse(R"({"type":"string"})"), false},
      {"data type named object", "/data_types/object", json::parse(R"({"type":"string"})"), false},
      {"data type named null", "/data_types/null", json::parse(R"({"type":"string"})"), false},
      {"data type named String", "/data_types/String", json::parse(R"({"type":"string"})"), true},
      {"data type named string2", "/data_types/string2", json::parse(R"({"type":"string"})"), true},
      {"property data_type object", "/root_entity/properties/hostname/data_type", "object", false},
      {"property data_type array", "/root_entity/properties/hostname/data_type", "array", false},
      {"property data_type null", "/root_entity/properties/hostname/data_type", "null", false},
      {"property data_type integer", "/root_entity/properties/hostname/data_type", "integer", true},
      {"property data_type a user type", "/root_entity/properties/hostname/data_type", "mtu_type",
       true},
      {"string type with length bounds at their limits", "/data_types/s",
       json::parse(R"({"type":"string","minLength":0,"maxLength":1000000})"), true},
      {"minLength 1000001", "/data_types/s",
       json::parse(R"({"type":"string","minLength":1000001})"), false},
      {"maxLength 0", "/data_types/s", json::parse(R"({"type":"string","maxLength":0})"), false},
      {"format email", "/data_types/s", json::parse(R"({"type":"string","format":"email"})"),
       false},
      {"format date", "/data_types/s", json::parse(R"({"type":"string","format":"date"})"), true},
      {"string type with enum and pattern", "/data_types/s",
       json::parse(R"({"type":"string","enum":["a"],"pattern":"a"})"), false},
      {"integer type with enum and minimum", "/data_types/s",
       json::parse(R"({"type":"integer","enum":[1],"minimum":0})"), false},
      {"integer type with minimum 5.0", "/data_types/s",
       json::parse(R"({"type":"integer","minimum":5.0})"), true},
      {"integer type with minimum 5.5", "/data_types/s",
       json::parse(R"({"type":"integer","minimum":5.5})"), false},
      {"array type without items", "/data_types/s", json::parse(R"({"type":"array"})"), false},
      {"array items of type object", "/data_types/s",
       json::parse(R"({"type":"array","items":{"type":"object"}})"), false},
      {"object member with an unknown key", "/data_types/s",
       json::parse(R"({"type":"object","properties":{"a":{"type":"string","x":1}}})"), false},
      {"entity set fields with required",
       "/root_entity/entities/interfaces/operations/set/fields/required", json::array(), false},
      {"entity add fields without required",
       "/root_entity/entities/interfaces/operations/add/fields/required", removed, false},
      {"entity set with roles", "/root_entity/operations/set/roles", json::array({"admin"}), false},
      {"entity get operation", "/root_entity/operations/get", json::parse(R"({"roles":[]})"),
       false},
      {"action without operations", "/root_entity/actions/ping/operations", removed, false},
      {"action operations without trigger", "/root_entity/actions/ping/operations", json::object(),
       false},
      {"action request_data_type null", "/root_entity/actions/ping/request_data_type", nullptr,
       true},
      {"action request_data_type object", "/root_entity/actions/ping/request_data_type", "object",
       false},
      {"property trigger operation", "/root_entity/properties/hostname/operations/trigger",
       json::parse(R"({"roles":[]})"), false},
      {"role anonymous", "/root_entity/properties/hostname/operations/get/roles/0", "anonymous",
       false},
      {"entity collection list", "/root_entity/entities/interfaces/collection", "list", false},
      {"property collection list", "/root_entity/properties/hostname/collection", "list", true},
      {"property global", "/root_entity/properties/hostname/global", true, true},
      {"property is_meta_property", "/root_entity/properties/hostname/is_meta_property", false,
       false},
      {"without backup_restore", "/backup_restore", removed, true},
      {"without dependencies", "/dependencies", removed, false},
      {"empty dependencies", "/dependencies", json::array(), true},
      {"entity key Properties", "/root_entity/Properties", json::object(), false},
      {"entity without short_description", "/root_entity/short_description", removed, false},
      {"state unknown", "/state", "stable", false},
      {"backend without object", "/backend/dbus/object", removed, false},
  };
}

// Works on its own copy of the document, so no row sees the change of an earlier one.
json apply(json doc, const Row& r) {
  const json::json_pointer p(r.pointer);
  if (r.value.is_discarded()) {
    // at() throws when the parent does not exist, which exposes a wrong path. A wrong last name is
    // not noticed, because erasing an absent key does nothing.
    doc.at(p.parent_pointer()).erase(p.back());
  } else {
    // Writing through a pointer creates members that are absent, as "/data_types/s" needs, and
    // replaces those that exist: "/root_entity/properties/hostname/operations/get/roles/0"
    // overwrites the first role of the array.
    doc[p] = r.value;
  }
  return doc;
}

// python3-jsonschema is the reference (formats off; the meta-schema's own $schema names 2020-12,
// and both readings must agree).
TEST(MetaSchema, TableAgreesWithJsonschemaUnderDraft7And2020) {
  const json base = unit_json("cu-network-v1-model.yaml");
  // docs, expected and names run in parallel and share one index, so each push below must be made
  // to all three. They start with two unchanged files, which must be valid.
  std::vector<json> docs = {unit_json("cu-audio-v1-model.yaml"),
                            unit_json("cu-clock-v2-model.yaml")};
  std::vector<bool> expected = {true, true};
  std::vector<std::string> names = {"audio unit", "clock unit"};
  for (const Row& r : rows()) {
    json doc = apply(base, r);
    EXPECT_EQ(valid(doc), r.expected) << r.what;
    // Such a row has already been checked against this project's validator; it is just kept out of
    // the comparison, and before any of the three lists grows.
    if (!r.oracle) continue;
    docs.push_back(std::move(doc));
    expected.push_back(r.expected);
    names.push_back(r.what);
  }
  // The protocol is one JSON value per line, the schema first. dump() without an indent writes a
  // line feed inside a string as an escape, so a value cannot break across lines.
  std::string input = json::parse(meta_schema_text()).dump() + "\n";
  for (const auto& d : docs) input += d.dump() + "\n";
  // Prints one line per document with 1 or 0 for each draft, in input order. The input is split at
  // line feeds alone because dump() leaves non-ASCII characters unescaped, and splitlines would
  // also break at some of those. check_schema raises on a malformed schema, which ends the script
  // with a nonzero status.
  const std::string script = R"py(
import sys, json
from jsonschema import Draft7Validator, Draft202012Validator
lines = sys.stdin.read().split('\n')
schema = json.loads(lines[0])
Draft7Validator.check_schema(schema)
Draft202012Validator.check_schema(schema)
d7, d20 = Draft7Validator(schema), Draft202012Validator(schema)
for line in lines[1:]:
    if not line: continue
    doc = json.loads(line)
    print('%d %d' % (d7.is_valid(doc), d20.is_valid(doc)))
)py";
  const auto py = kvtest::python(script, input);
  // The first check covers running Python at all, the second a script that ran and failed; without
  // them the loop below would report every document as a mismatch.
  ASSERT_TRUE(py) << py.error().text();
  ASSERT_EQ(py->status, 0) << py->err;
  std::istringstream out(py->out);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // When the output ends early the reads leave -1 in place, which matches neither verdict, so
    // missing lines fail instead of passing as "invalid".
    int d7 = -1, d20 = -1;
    out >> d7 >> d20;
    EXPECT_EQ(d7, expected[i] ? 1 : 0) << names[i];
    EXPECT_EQ(d20, expected[i] ? 1 : 0) << names[i];
  }
}

// Two independent faults in one document show that validation goes on after the first error: two
// errors with two records each make the four expected below.
TEST(MetaSchema, LogsTwoWarningsPerErrorThenRefuses) {
  json doc = unit_json("cu-audio-v1-model.yaml");
  doc["version"] = "1";
  // A missing member is reported at the object that lacks it, so the expected path ends at
  // "volume" and not at "data_type".
  doc["root_entity"]["properties"]["volume"].erase("data_type");
  // Created after the file has been read and changed, so that the records counted below come from
  // validation.
  util::LogCapture cap;
  auto r = validate_unit_document(doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Failed to validate CU model");
  const auto logged = cap.records();
  // Has to stop the test on a mismatch, since the lines below index the records 0 to 3.
  ASSERT_EQ(logged.size(), 4u);
  for (const auto& rec : logged) {
    EXPECT_EQ(rec.level, util::LogLevel::Warn);
    EXPECT_EQ(rec.target, "vantel_api::cmlparser");
  }
  // Members in key order: root_entity before version.
  EXPECT_TRUE(logged[0].message.starts_with("Validation error: ")) << logged[0].message;
  EXPECT_EQ(logged[1].message, "Instance path: /root_entity/properties/volume");
  EXPECT_TRUE(logged[2].message.starts_with("Validation error: ")) << logged[2].message;
  EXPECT_EQ(logged[3].message, "Instance path: /version");
}

}  // namespace
}  // namespace vantel_api::cmlparser
