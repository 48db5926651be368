/*
 * Checks schema generation at three levels: whole units loaded from model files, entity trees
 * built by hand, and the small helpers on their own. The unit tests compare complete stores, so an
 * extra schema fails them just as a missing one does. The hand-built trees call
 * generate_entity_schemas directly with a store of their own, which lets them run chosen
 * operations without the data type pass or SchemaStore::create.
 */
#include "vantel-api/src/model/schema_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vantel-api/src/model/schema_testing.hpp"

namespace vantel_api::model {
namespace {

using testing_support::load_unit;
using testing_support::read_file;
using testing_support::testdata;

// Hand-written expected stores of five small units that together cover every kind of schema name.
TEST(SchemaStore, GoldenStores) {
  for (const char* unit : {"one", "shop", "net", "types", "datatype"}) {
    SCOPED_TRACE(unit);
    UnitModel model = load_unit(testdata() + "/units/cu-" + unit + "-v1-model.yaml");
    ASSERT_TRUE(model.schema_store);
    std::string golden = read_file(testdata() + "/stores/" + unit + ".json");
    const json& got = model.schema_store->schemas();
    // The parsed comparison checks content alone, whatever the layout. The text comparison after
    // it also depends on member order and on the two-space indentation of the golden file.
    EXPECT_EQ(got, json::parse(golden));
    // The printed order is an interface too: the OpenAPI document copies the store.
    EXPECT_EQ(got.dump(2), golden);
  }
}

TEST(SchemaStore, ExampleUnitsGetTheirStores) {
  std::size_t units = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(KV_SOURCE_DIR) +
                                                               "/vantel-api/tests/units")) {
    if (entry.path().string().ends_with("-model.yaml")) {
      SCOPED_TRACE(entry.path().string());
      UnitModel model = load_unit(entry.path().string());
      ASSERT_TRUE(model.schema_store);
      // The get run makes a schema for the root whether or not it has a get operation, so the
      // root's name must be present in every store.
      EXPECT_TRUE(model.schema_store->schemas().contains(model.root.name));
      ++units;
    }
  }
  // Without this count the test would also pass when the directory holds no model file.
  EXPECT_GE(units, 1u);
}

// Cases the loader never produces: absent field lists count as empty, an empty "required" stays,
// remove makes nothing and trigger only reaches the actions of sub-entities.
TEST(SchemaStore, EntityPassOnHandBuiltNodes) {
  EntityNode e;
  e.name = "e";
  e.path = {"u.v1", "e"};
  e.collection = CMLCollection::Map;
  e.operations.get = CMLGetOperation{};
  // With no lists, nothing counts as a member, so "u.v1.e-set-item" is expected with empty
  // properties although the entity does have a property.
  e.operations.set = CMLSetOperation{};  // no fields at all
  e.operations.add = CMLAddOperation{{}, CMLOperationFields{{{}}, std::nullopt}};  // required []
  PropertyNode p;
  p.name = "p";
  p.path = {"u.v1", "e", "p"};
  p.data_type = "integer";
  p.operations.get = CMLGetOperation{};
  // This operation alone accounts for "u.v1.e.p-set" in the last expectation: a property gets its
  // own schema even when the entity's lists do not name it. It has no add operation, so no
  // "u.v1.e.p-add" appears.
  p.operations.set = CMLSetOperation{};
  e.properties["p"] = p;
  EntityNode sub;
  sub.name = "s";
  sub.path = {"u.v1", "e", "s"};
  ActionNode a;
  a.name = "go";
  a.path = {"u.v1", "e", "s", "go"};
  a.request_data_type = "string";
  // The sub-entity has neither a set nor an add operation, so the action is all it contributes
  // outside a get run.
  sub.actions["go"] = a;
  e.entities["s"] = sub;

  json store = json::object();
  generate_entity_schemas(e, store, "u.v1.e", ModelOperation::remove);
  EXPECT_EQ(store, json::object());
  // The action has a request type but no response type: the request shows up as a string under
  // "-set", and the response as a schema for null.
  generate_entity_schemas(e, store, "u.v1.e", ModelOperation::trigger);
  EXPECT_EQ(store,
            json::parse(R"({"u.v1.e.s.go":{"type":"null"},"u.v1.e.s.go-set":{"type":"string"}})"));
  // Starts afresh so that the action schemas of the trigger run do not show up in the next
  // comparison.
  store = json::object();
  generate_entity_schemas(e, store, "u.v1.e", ModelOperation::set);
  generate_entity_schemas(e, store, "u.v1.e", ModelOperation::add);
  EXPECT_EQ(store, json::parse(R"({
    "u.v1.e-set-item": {"additionalProperties": false, "properties": {}, "type": "object"},
    "u.v1.e-add": {"additionalProperties": false, "properties": {}, "required": [], "type": "object"},
    "u.v1.e.p-set": {"type": "integer"}
  })"));
}

// Collection entities: a dynamic map (null admitted by its own and array schemas, never by the
// array's items) and a list, whose array items carry "idx".
TEST(SchemaStore, CollectionEntitiesOnHandBuiltNodes) {
  auto prop = [](std::vector<std::string> path, std::string type, bool settable) {
    PropertyNode p;
    // The name has to be taken before the next line moves the path away.
    p.name = path.back();
    p.path = std::move(path);
    p.data_type = std::move(type);
    p.operations.get = CMLGetOperation{};
    if (settable) p.operations.set = CMLSetOperation{};
    return p;
  };
  EntityNode m;
  m.name = "m";
  m.path = {"u.v1", "m"};
  m.collection = CMLCollection::Map;
  // Expected to add "null" to the array, "-item", "-set-item" and "-add" schemas of the map.
  m.dynamic_support = true;
  m.key_property = "k";
  m.operations.get = CMLGetOperation{};
  // Only "p" may be set, so "k" is missing from "u.v1.m-set-item".
  m.operations.set = CMLSetOperation{{}, CMLOperationFields{std::nullopt, {{"p"}}}};
  // "k" is required and "p" optional: both appear in the properties of "u.v1.m-add", but its
  // "required" list holds "k" alone.
  m.operations.add = CMLAddOperation{{}, CMLOperationFields{{{"k"}}, {{"p"}}}};
  m.properties["k"] = prop({"u.v1", "m", "k"}, "string", false);
  m.properties["p"] = prop({"u.v1", "m", "p"}, "integer", true);
  EntityNode s;
  s.name = "s";
  s.path = {"u.v1", "m", "s"};
  s.operations.get = CMLGetOperation{};
  // Having a sub-entity is what gives the map its "-nonrec" schemas, in which "s" is absent. The
  // list below has none and gets no such schemas.
  m.entities["s"] = s;
  EntityNode l;
  l.name = "l";
  l.path = {"u.v1", "l"};
  l.collection = CMLCollection::List;
  l.operations.get = CMLGetOperation{};
  l.properties["q"] = prop({"u.v1", "l", "q"}, "boolean", false);

  json store = json::object();
  // All three runs write into one store, so the comparison also shows that their names do not
  // overwrite one another.
  for (ModelOperation op : {ModelOperation::get, ModelOperation::set, ModelOperation::add}) {
    generate_entity_schemas(m, store, "u.v1.m", op);
    generate_entity_schemas(l, store, "u.v1.l", op);
  }
  EXPECT_EQ(store, json::parse(R"({
    "u.v1.m": {"items": {"additionalProperties": false, "properties": {"k": {"type": "string"},
      "p": {"type": "integer"}, "s": {"$ref": "/u.v1.m.s"}}, "type": "object"},
      "type": ["array", "null"]},
    "u.v1.m-nonrec": {"items": {"additionalProperties": false, "properties": {
      "k": {"type": "string"}, "p": {"type": "integer"}}, "type": "object"},
      "type": ["array", "null"]},
    "u.v1.m-item": {"additionalProperties": false, "properties": {"k": {"type": "string"},
      "p": {"type": "integer"}, "s": {"$ref": "/u.v1.m.s"}}, "type": ["object", "null"]},
    "u.v1.m-item-nonrec": {"additionalProperties": false, "properties": {
      "k": {"type": "string"}, "p": {"type": "integer"}}, "type": ["object", "null"]},
    "u.v1.m-set-item": {"additionalProperties": false, "properties": {"p": {"type": "integer"}},
      "type": ["object", "null"]},
    "u.v1.m-add": {"additionalProperties": false, "properties": {"k": {"type": "string"},
      "p": {"type": "integer"}}, "required": ["k"], "type": ["object", "null"]},
    "u.v1.m.k": {"type": "string"},
    "u.v1.m.p": {"type": "integer"},
    "u.v1.m.p-set": {"type": "integer"},
    "u.v1.m.s": {"additionalProperties": false, "properties": {}, "type": "object"},
    "u.v1.l": {"items": {"additionalProperties": false, "properties": {"idx": {"type": "integer"},
      "q": {"type": "boolean"}}, "required": ["idx"], "type": "object"}, "type": "array"},
    "u.v1.l-item": {"additionalProperties": false, "properties": {"q": {"type": "boolean"}},
      "type": "object"},
    "u.v1.l.q": {"type": "boolean"}
  })"));
}

TEST(SchemaStore, ContextSuffixAndTypeNames) {
  EXPECT_EQ(context_suffix(SchemaContext::plain), "");
  EXPECT_EQ(context_suffix(SchemaContext::set), "-set");
  EXPECT_EQ(context_suffix(SchemaContext::add), "-add");
  for (const char* n : {"null", "array", "number", "string", "object", "boolean", "integer"}) {
    EXPECT_TRUE(is_json_type_name(n)) << n;
  }
  // Near misses show that the whole name must match exactly: a wrong capital, a beginning of a
  // valid name, the empty text and a valid name with a letter added.
  for (const char* n : {"String", "int", "", "float", "objects"})
    EXPECT_FALSE(is_json_type_name(n)) << n;
}

TEST(SchemaStore, DatatypeRefAsksTheStore) {
  // Empty schemas are enough, since datatype_ref only asks whether a name is present.
  json store = {{"datatype.obj", json::object()},
                {"datatype.obj-set", json::object()},
                {"datatype.str", json::object()}};
  EXPECT_EQ(datatype_ref(store, "obj", "", SchemaContext::set), "/datatype.obj-set");
  EXPECT_EQ(datatype_ref(store, "obj", "", SchemaContext::plain), "/datatype.obj");
  // A data type without a "-set" entry falls back to its plain name in the set context.
  EXPECT_EQ(datatype_ref(store, "str", "", SchemaContext::set), "/datatype.str");
  EXPECT_EQ(datatype_ref(store, "obj", "#/components/schemas", SchemaContext::set),
            "#/components/schemas/datatype.obj-set");
  // An unknown data type still yields a reference and no error.
  EXPECT_EQ(datatype_ref(json::object(), "missing", "", SchemaContext::set), "/datatype.missing");
}

TEST(SchemaStore, CollectKeyPaths) {
  struct Row {
    const char* value;
    const char* key;
    bool arrays_only;
    std::vector<std::string> want;
  };
  // Expected paths follow key order: in the first row "items" sorts before "type", so "/items"
  // comes ahead of the top level's "". The "a/b" row shows that slashes in names are not escaped
  // and that the array under "c" is not entered. In the row after it, the "oneOf" below "p" is an
  // object, so it is neither recorded nor searched.
  const Row rows[] = {
      {R"({"type":"array","items":{"type":"x"}})", "type", false, {"/items", ""}},
      {R"({"properties":{"a":{"type":"t"},"b":{"oneOf":[{"type":"null"}]}},"type":"object"})",
       "type",
       false,
       {"/properties/a", ""}},
      // A member named "type" is taken for the "type" of "/properties": its value is not entered.
      {R"({"properties":{"type":{"type":"c"},"x":{"type":"integer"}}})",
       "type",
       false,
       {"/properties", "/properties/x"}},
      {R"({"a/b":{"$ref":"/x"},"c":[{"$ref":"/y"}]})", "$ref", false, {"/a/b"}},
      {R"({"oneOf":[1],"p":{"oneOf":{"a":1}}})", "oneOf", true, {""}},
      {R"({"type":["a","null"],"p":{"type":"s"}})", "type", true, {""}},
      {R"([{"type":"x"}])", "type", false, {}},
      {R"("type")", "type", false, {}},
  };
  for (const Row& r : rows) {
    std::vector<std::string> out;
    // Each row goes through both overloads, which must agree when the starting path is empty.
    collect_key_paths(json::parse(r.value), r.key, r.arrays_only, "", out);
    EXPECT_EQ(out, r.want) << r.value;
    EXPECT_EQ(collect_key_paths(json::parse(r.value), r.key, r.arrays_only), r.want);
  }
}

TEST(SchemaStore, DatatypePassFailures) {
  struct Row {
    const char* definition;
    bool ok;
  };
  // The refused rows cover a type given as a list, a missing type and a definition that is not an
  // object. All three end in the same error text.
  const Row rows[] = {
      {R"({"type":["string","null"]})", false},
      {R"({"minimum":1})", false},
      {R"("string")", false},
      {R"({"type":"integer","description":"kept out"})", true},
  };
  for (const Row& r : rows) {
    json store = json::object();
    auto got = generate_datatype_schemas(store, {{"t", json::parse(r.definition)}});
    EXPECT_EQ(got.has_value(), r.ok) << r.definition;
    if (!r.ok) {
      EXPECT_EQ(got.error().text(), "Invalid datatype type field");
    }
  }
  json store = json::object();
  ASSERT_TRUE(generate_datatype_schemas(
      store, {{"t", json::parse(R"({"type":"integer","description":"d","nullable":false})")}}));
  // The top-level description goes, and so does a false "nullable".
  EXPECT_EQ(store, json::parse(R"({"datatype.t":{"type":"integer"}})"));
}

TEST(SchemaStore, AnInvalidPatternIsAnError) {
  // The two opening parentheses are never closed, so the pattern cannot compile.
  auto store = SchemaStore::create(json::parse(R"({"a":{"type":"string","pattern":"(("}})"));
  ASSERT_FALSE(store);
  // The message has to name the schema, or a unit with many patterns would give no hint where to
  // look.
  EXPECT_NE(store.error().text().find("'a'"), std::string::npos) << store.error().text();
  EXPECT_FALSE(SchemaStore::create(json::array()));
}

TEST(SchemaStore, ResolveReferences) {
  // The second name holds a dot and a dash, neither of which is special in a JSON Pointer, so it
  // is found as a single member.
  auto store = SchemaStore::create(json::parse(R"({"a":{"type":"string"},"b.c-set":{}})"));
  ASSERT_TRUE(store);
  EXPECT_EQ(**store->resolve("/a"), json::parse(R"({"type":"string"})"));
  EXPECT_TRUE(store->resolve("/b.c-set"));
  // A longer pointer may lead inside a schema, here to the text "string".
  EXPECT_TRUE(store->resolve("/a/type"));
  // In order: an unknown name, an invalid escape, a missing leading slash, a step below a text
  // value, a URI fragment and the empty text. Each must come back as a failure, with no exception
  // escaping from the JSON library.
  for (const char* bad : {"/missing", "/a~2", "a", "/a/type/x", "#/a", ""}) {
    EXPECT_FALSE(store->resolve(bad)) << bad;
  }
}

}  // namespace
}  // namespace vantel_api::model
