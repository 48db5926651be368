/*
 * Tests for the OpenAPI conversion, run from whole unit documents down to single schemas. The unit
 * tests parse a model from the test data, build its document, and then either compare it with a
 * golden file or look up selected paths and schemas. The table test skips the model and passes
 * small hand-made stores to the component function, so each conversion rule can be seen alone.
 * Several tests also check that the source store is unchanged afterwards, because the conversion
 * may alter only its copies.
 */
#include "vantel-api/src/openapi/openapi.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "vantel-api/src/model/schema_store.hpp"
#include "vantel-api/src/model/unit_parser.hpp"

namespace vantel_api::openapi {
namespace {

// File names are appended directly, so the trailing slash is needed. Golden files are read from
// and rewritten in this same directory.
const std::string kData = std::string(KV_SOURCE_DIR) + "/vantel-api/src/openapi/testdata/";

// A file that cannot be opened gives an empty string instead of an error, so a wrong name shows up
// later as a failed parse or comparison. Binary mode keeps line endings as stored.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses EXPECT because ASSERT macros return without a value and cannot be used in a function that
// returns one. After a failed parse the test goes on with a default-constructed model.
model::UnitModel load(const std::string& file) {
  auto unit = model::parse_unit_file(read_file(kData + file), nullptr);
  EXPECT_TRUE(unit) << (unit ? "" : unit.error().text());
  return unit ? std::move(*unit) : model::UnitModel{};
}

// Compares with a golden file; KV_UPDATE_GOLDEN=1 rewrites the file instead.
void expect_golden(const std::string& text, const std::string& file) {
  // Only the presence of the variable counts, not its value. The temporary stream is closed at the
  // end of this statement, so the comparison below already reads the new text.
  if (std::getenv("KV_UPDATE_GOLDEN") != nullptr) std::ofstream(kData + file) << text;
  EXPECT_EQ(text, read_file(kData + file)) << file;
}

// Non-ASCII characters stay as UTF-8, and invalid UTF-8 is replaced instead of making dump throw.
// Object keys come out sorted, which keeps the golden text stable.
std::string pretty(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

TEST(UnitOpenapi, MatchesTheGoldenDocument) {
  const model::UnitModel unit = load("cu-net-v1-model.yaml");
  ASSERT_TRUE(unit.schema_store);
  // A deep copy, not a reference: otherwise the last check would compare the store with itself.
  const json store_before = unit.schema_store->schemas();
  auto doc = unit_openapi(unit);
  ASSERT_TRUE(doc) << doc.error().text();
  expect_golden(pretty(*doc) + "\n", "net-v1-openapi.json");
  // The store is only read: a second document is the same, the store unchanged.
  auto again = unit_openapi(unit);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *doc);
  EXPECT_EQ(unit.schema_store->schemas(), store_before);
}

// Members and properties named "type" are names, not the keyword: the schemas below them are
// converted like any other, and the name maps themselves are left as they are.
TEST(UnitOpenapi, MembersNamedTypeAreConverted) {
  const model::UnitModel unit = load("cu-typed-v1-model.yaml");
  ASSERT_TRUE(unit.schema_store);
  auto doc = unit_openapi(unit);
  ASSERT_TRUE(doc) << doc.error().text();
  const json& schemas = doc->at("components").at("schemas");
  const json nullable_text = json::parse(R"({"type": "string", "nullable": true})");
  EXPECT_EQ(schemas.at("datatype.kind").at("properties").at("type"), nullable_text);
  EXPECT_EQ(schemas.at("datatype.kind-set").at("properties").at("type"), nullable_text);
  EXPECT_EQ(schemas.at("datatype.label").at("properties").at("type"),
            json::parse(R"({"type": "string"})"));
  // A nullable reference is wrapped in "allOf" because OpenAPI 3.0 ignores members placed next to
  // "$ref".
  EXPECT_EQ(schemas.at("datatype.shape").at("properties").at("type"),
            json::parse(R"({"allOf": [{"$ref": "#/components/schemas/datatype.kind"}],
                "nullable": true})"));
  EXPECT_EQ(schemas.at("typed.v1").at("properties").at("type"), nullable_text);
  // Only "allOf" is compared, so this check says nothing about the other members of the property.
  EXPECT_EQ(schemas.at("typed.v1.items-item").at("properties").at("type").at("allOf"),
            json::parse(R"([{"$ref": "#/components/schemas/datatype.shape"}])"));
  // No type list is left anywhere (openapi-spec-validator refuses them).
  std::function<void(const json&)> no_type_list = [&](const json& j) {
    if (j.is_object()) {
      // Under "properties", a member named "type" holds a schema object, so it passes this check
      // and is then searched itself.
      if (auto t = j.find("type"); t != j.end()) {
        EXPECT_FALSE(t->is_array()) << j.dump();
      }
      for (const auto& [k, v] : j.items()) no_type_list(v);
    } else if (j.is_array()) {
      for (const auto& v : j) no_type_list(v);
    }
  };
  no_type_list(*doc);
}

TEST(UnitOpenapi, WithoutBackupThereAreNoBackupPaths) {
  const model::UnitModel unit = load("cu-plain-v2-model.yaml");
  auto doc = unit_openapi(unit);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_FALSE(doc->at("paths").contains("/plain/v2/$backup"));
  EXPECT_FALSE(doc->at("paths").contains("/plain/v2/$restore"));
  EXPECT_FALSE(doc->at("components").at("schemas").contains("plain.v2-backup"));
  // A list property: an integer item parameter; a post has no 404 but a 409.
  const json& item = doc->at("paths").at("/plain/v2/levels/{id1}");
  EXPECT_EQ(item.at("parameters").at(0).at("schema"), json::parse(R"({"type": "integer"})"));
  const json& post = doc->at("paths").at("/plain/v2/slots").at("post").at("responses");
  // The whole object is compared, so an additional response code fails the test too.
  EXPECT_EQ(post, json::parse(R"({"201": {"$ref": "#/components/responses/201"},
      "400": {"$ref": "#/components/responses/400"}, "403": {"$ref": "#/components/responses/403"},
      "409": {"$ref": "#/components/responses/409"}, "413": {"$ref": "#/components/responses/413"}})"));
  EXPECT_EQ(doc->at("info").at("version"), "2.5");
}

TEST(UnitOpenapi, BrokenStoreShapesAreErrors) {
  model::UnitModel unit = load("cu-net-v1-model.yaml");
  json schemas = unit.schema_store->schemas();
  // Edits a copy of the store's schemas. The list has two types but no "null", so it cannot be
  // expressed as one type plus "nullable".
  schemas["datatype.route"]["properties"]["metric"]["type"] = json::array({"integer", "string"});
  auto broken = model::SchemaStore::create(schemas);
  ASSERT_TRUE(broken);
  // The model points to a const store, so the test swaps in a new store instead of changing the
  // old one. Creating it succeeds; the error appears only when the document is built.
  unit.schema_store = std::make_shared<const model::SchemaStore>(std::move(*broken));
  auto doc = unit_openapi(unit);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().text(), "Type array without 'null' type");
}

TEST(SchemaConversion, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // References nested in objects are prefixed; those inside arrays keep their form.
      {R"({"properties": {"a": {"$ref": "/datatype.x"}, "b": {"anyOf": [{"$ref": "/y"}]}}})",
       R"({"properties": {"a": {"$ref": "#/components/schemas/datatype.x"},
           "b": {"anyOf": [{"$ref": "/y"}]}}})"},
      // A type list and a null alternative become nullable.
      {R"({"properties": {"n": {"type": ["null", "integer"]}, "s": {"type": ["string", "null"]}}})",
       R"({"properties": {"n": {"type": "integer", "nullable": true},
           "s": {"type": "string", "nullable": true}}})"},
      {R"({"oneOf": [{"type": "null"}, {"$ref": "/datatype.mode"}], "description": "d"})",
       R"({"allOf": [{"$ref": "#/components/schemas/datatype.mode"}], "nullable": true,
           "description": "d"})"},
      // Members named like a keyword are names: the schemas below them are converted, the map
      // of names is not taken for a schema, and an instance ("default") is left as it is.
      {R"({"properties": {"type": {"type": ["null", "string"]}, "oneOf": {"oneOf": [{"type": "null"},
           {"$ref": "/datatype.k"}]}, "$ref": {"$ref": "/datatype.k"}, "nullable": {"type": "integer"},
           "properties": {"properties": {"type": {"type": ["integer", "null"]}}}},
           "patternProperties": {"^t": {"properties": {"type": {"$ref": "/datatype.k"}}}},
           "default": {"type": ["x", "y"], "$ref": 5}})",
       R"({"properties": {"type": {"type": "string", "nullable": true}, "oneOf": {"allOf": [{"$ref":
           "#/components/schemas/datatype.k"}], "nullable": true}, "$ref": {"$ref":
           "#/components/schemas/datatype.k"}, "nullable": {"type": "integer"}, "properties":
           {"properties": {"type": {"type": "integer", "nullable": true}}}},
           "patternProperties": {"^t": {"properties": {"type": {"$ref":
           "#/components/schemas/datatype.k"}}}},
           "default": {"type": ["x", "y"], "$ref": 5}})"},
      // Empty "required" lists go, at any depth; others stay.
      {R"({"required": [], "items": {"required": [], "properties": {"required": {"type": "string"}}},
           "properties": {"x": {"required": ["a"]}}})",
       R"({"items": {"properties": {"required": {"type": "string"}}},
           "properties": {"x": {"required": ["a"]}}})"},
  };
  for (const Case& c : cases) {
    json store{{"s", json::parse(c.in)}};
    // Each case needs an empty document: a schema is converted only the first time it is asked
    // for, so a leftover "s" would hide the new input.
    json doc = json::object();
    auto ref = openapi_component_schema(doc, store, "/s");
    ASSERT_TRUE(ref) << c.in;
    // The reference looks the same for every case; "nullable" belongs to the stored component, not
    // to the reference.
    EXPECT_EQ(*ref, json::parse(R"({"$ref": "#/components/schemas/s"})"));
    EXPECT_EQ(doc["components"]["schemas"]["s"], json::parse(c.out)) << c.in;
    EXPECT_EQ(store["s"], json::parse(c.in));
  }
  json doc = json::object();
  // A name absent from the store is an error, not an empty schema.
  EXPECT_FALSE(openapi_component_schema(doc, json{{"s", {}}}, "/t"));
  // In order: a list without "null", a list with nothing besides "null", a "oneOf" with an inline
  // type first and null last (the accepted one above has null first, then a reference), and a
  // "$ref" that is not text.
  for (const char* bad : {R"({"type": ["integer", "string"]})", R"({"type": ["null"]})",
                          R"({"oneOf": [{"type": "string"}, {"type": "null"}]})",
                          R"({"properties": {"a": {"$ref": 5}}})"}) {
    json d = json::object();
    EXPECT_FALSE(openapi_component_schema(d, json{{"s", json::parse(bad)}}, "/s")) << bad;
  }
}

TEST(DeviceOpenapi, IsTheConstantDocument) {
  const json doc = device_openapi();
  expect_golden(pretty(doc) + "\n", "device-openapi.json");
  // Builds the document a second time to show that no state carries over between calls.
  EXPECT_EQ(doc, device_openapi());
}

}  // namespace
}  // namespace vantel_api::openapi
