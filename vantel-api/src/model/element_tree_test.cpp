/*
 * Checks what parse_unit_file makes of three example unit files and of one small unit put together
 * in the test: the node tree, the backend handle its nodes share, and the records behind the tree
 * with their defaults filled in. The NetworkUnit tests all read one unit that is parsed once for
 * the suite, while the CheckedRecords tests parse their own. Expected name lists are in map order,
 * which is sorted order, and not in the order of the unit file.
 */
#include "vantel-api/src/model/element_tree.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "vantel-api/src/model/connection_testing.hpp"
#include "vantel-api/src/model/unit_parser.hpp"

namespace vantel_api::model {
namespace {

using Names = std::vector<std::string>;
using nlohmann::json;

// Reads the whole file into a string. A file that can't be opened gives an empty string and no
// error here, so the problem shows up only in what the parser makes of empty text.
std::string unit_file(const std::string& file) {
  std::ifstream in(std::string(KV_SOURCE_DIR) + "/vantel-api/tests/units/" + file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lists the keys in the map's own order. With std::string keys that is byte order, so an expected
// list has to be written sorted, with upper-case names before lower-case ones.
template <class M>
Names keys(const M& m) {
  Names out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// Calls f for the entity itself, then for its properties and its actions, and then recurses into
// the sub-entities, so each element of the subtree is visited once.
void for_each_node(const EntityNode& e,
                   const std::function<void(const SharedBackendHandle&, const Names&)>& f) {
  f(e.backend_handle, e.path);
  for (const auto& [n, p] : e.properties) f(p.backend_handle, p.path);
  for (const auto& [n, a] : e.actions) f(a.backend_handle, a.path);
  for (const auto& [n, s] : e.entities) for_each_node(s, f);
}

// Holds the parsed network unit for the whole suite. The tests share this one object, so they must
// only read it; a change made in one would be seen by the others.
class NetworkUnit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto u = parse_unit_file(unit_file("cu-network-v1-model.yaml"), testing::test_connection());
    // Must come before the dereference below. On failure it prints the parser's own error text and
    // leaves the function, so unit stays null.
    ASSERT_TRUE(u.has_value()) << u.error().text();
    unit = new UnitModel(std::move(*u));
  }
  // Ends the ownership taken by new above. Deleting a null pointer does nothing, so this also
  // holds when the set-up stopped early.
  static void TearDownTestSuite() { delete unit; }
  static UnitModel* unit;
};
UnitModel* NetworkUnit::unit = nullptr;

// Covers the fields of the unit outside its tree. The version is kept as text and also split into
// numbers: "1.4" gives major 1 and minor 4.
TEST_F(NetworkUnit, ModelFields) {
  EXPECT_EQ(unit->id, "network");
  EXPECT_EQ(unit->name, "Network");
  EXPECT_EQ(unit->version, "1.4");
  EXPECT_EQ(unit->major, 1u);
  EXPECT_EQ(unit->minor, 4u);
  EXPECT_EQ(unit->state, CMLState::Released);
  EXPECT_TRUE(unit->backup_restore);
  EXPECT_EQ(unit->bus_name, "com.quarn.Network1");
  EXPECT_EQ(unit->object, "/com/quarn/Network1");
  EXPECT_EQ(unit->function_team, "Connectivity");
  // Fatal when it fails, because the next line dereferences the pointer.
  ASSERT_NE(unit->schema_store, nullptr);
  EXPECT_TRUE(unit->schema_store->schemas().contains("network.v1-backup"));
  // The data types include the generated ones.
  EXPECT_EQ(unit->data_types.size(), unit->conf_unit.data_types.size());
  // The generated type for value constraints is an array whose items have the type mtu_type.
  EXPECT_EQ(unit->data_types.at("mtu_dynamic_value_constraints_data_type"),
            json::parse(R"({"type":"array","items":{"type":"mtu_type"}})"));
  EXPECT_EQ(
      unit->data_types.at("mtu_dynamic_range_constraints_array_data_type_item"),
      json::parse(
          R"({"type":"object","properties":{"maxValue":{"nullable":true,"type":"mtu_type"},"minValue":{"nullable":true,"type":"mtu_type"}}})"));
}

// Pins which elements the tree holds and where they hang. Comparing complete key lists makes an
// extra element fail the test as well as a missing one.
TEST_F(NetworkUnit, TreeShapeAndPaths) {
  const EntityNode& root = unit->root;
  EXPECT_EQ(root.name, "network.v1");
  // The root's path has a single part, the unit name, and every deeper path starts with it.
  EXPECT_EQ(root.path, Names{"network.v1"});
  EXPECT_EQ(root.collection, CMLCollection::Singleton);
  EXPECT_EQ(keys(root.entities), (Names{"interfaces", "routes"}));
  // The list includes interfaces_supported, a generated meta property, next to the ordinary ones.
  EXPECT_EQ(keys(root.properties),
            (Names{"default_route", "dns", "host_aliases", "hostname", "interfaces_supported",
                   "legacy_wins", "search_domains"}));
  EXPECT_EQ(keys(root.actions), (Names{"ping", "restart"}));

  const EntityNode& ifs = root.entities.at("interfaces");
  EXPECT_EQ(ifs.path, (Names{"network.v1", "interfaces"}));
  EXPECT_EQ(ifs.collection, CMLCollection::Map);
  // key_property is optional, and an empty optional is unequal to any string, so this also proves
  // that a key is present.
  EXPECT_EQ(ifs.key_property, "name");
  EXPECT_TRUE(ifs.notification);
  EXPECT_TRUE(ifs.dynamic_support);
  EXPECT_FALSE(ifs.deprecated);
  EXPECT_EQ(keys(ifs.properties), (Names{"link_up", "mode", "mtu", "mtu_ranges", "mtu_supported",
                                         "mtu_values", "name", "speed"}));
  EXPECT_EQ(ifs.entities.at("ipv4").path, (Names{"network.v1", "interfaces", "ipv4"}));
  EXPECT_EQ(ifs.entities.at("ipv4").properties.at("address").path,
            (Names{"network.v1", "interfaces", "ipv4", "address"}));
  EXPECT_EQ(ifs.actions.at("renew").response_data_type, "lease_time");
  EXPECT_FALSE(ifs.actions.at("renew").request_data_type.has_value());
  // Compares addresses: the look-up has to return the node stored in the map and not a copy.
  EXPECT_EQ(ifs.find_property("mtu"), &ifs.properties.at("mtu"));
  // Look-ups are case-sensitive, so "MTU" doesn't find "mtu".
  EXPECT_EQ(ifs.find_property("MTU"), nullptr);
  EXPECT_EQ(root.find_entity("interfaces"), &ifs);
  EXPECT_EQ(root.find_action("ping")->request_data_type, "ping_request");
  EXPECT_FALSE(root.actions.at("restart").request_data_type.has_value());

  const EntityNode& routes = root.entities.at("routes");
  EXPECT_TRUE(routes.deprecated);
  EXPECT_EQ(routes.properties.at("destination").data_type, "ipv4_address");
}

// Checks the plain flags that build_entity_node makes out of the optional ones in the records, on
// ordinary properties first and on the generated meta properties after them.
TEST_F(NetworkUnit, PropertyNodesCarryFlagsWithAbsentAsFalse) {
  const EntityNode& root = unit->root;
  const PropertyNode& hostname = root.properties.at("hostname");
  EXPECT_TRUE(hostname.backup);
  EXPECT_TRUE(hostname.notification);
  EXPECT_FALSE(hostname.nullable);
  EXPECT_FALSE(hostname.deprecated);
  EXPECT_FALSE(hostname.is_meta_property);
  // The roles are compared as a vector, so their order counts too.
  EXPECT_EQ(hostname.operations.get->roles,
            (std::vector<CMLRole>{CMLRole::Viewer, CMLRole::Operator, CMLRole::Admin}));
  EXPECT_EQ(hostname.collection, CMLCollection::Singleton);
  EXPECT_EQ(root.properties.at("search_domains").collection, CMLCollection::List);
  EXPECT_EQ(root.properties.at("host_aliases").collection, CMLCollection::Map);
  EXPECT_TRUE(root.properties.at("legacy_wins").deprecated);
  EXPECT_TRUE(root.properties.at("legacy_wins").nullable);

  const PropertyNode& mtu = root.entities.at("interfaces").properties.at("mtu");
  // These three flags go with the three companions of mtu checked below: mtu_supported, mtu_ranges
  // and mtu_values.
  EXPECT_TRUE(mtu.dynamic_support && mtu.dynamic_range_constraints &&
              mtu.dynamic_value_constraints);
  // One row for each meta property to check, with the data type it must have. The _supported ones
  // are plain booleans, while the ranges and values refer to generated types by name.
  struct Meta {
    const PropertyNode* node;
    const char* dataType;
  } metas[] = {
      {&root.properties.at("interfaces_supported"), "boolean"},
      {&root.entities.at("interfaces").properties.at("mtu_supported"), "boolean"},
      {&root.entities.at("interfaces").properties.at("mtu_ranges"),
       "mtu_dynamic_range_constraints_array_data_type"},
      {&root.entities.at("interfaces").properties.at("mtu_values"),
       "mtu_dynamic_value_constraints_data_type"},
  };
  // The name is streamed into the first two checks so that a failure tells which row it came from.
  for (const auto& m : metas) {
    EXPECT_TRUE(m.node->is_meta_property) << m.node->name;
    EXPECT_TRUE(m.node->nullable) << m.node->name;
    EXPECT_EQ(m.node->data_type, m.dataType);
    // A meta property can be read and nothing else: get is present with its default content, and
    // the other four operations are empty.
    EXPECT_EQ(m.node->operations, (CMLOperations{CMLGetOperation{}, {}, {}, {}, {}}));
    EXPECT_FALSE(m.node->dynamic_support || m.node->backup || m.node->notification ||
                 m.node->deprecated);
  }
}

// Looks at the records the tree was built from, not at the nodes. Here the fields are still
// optional, and the checks have to have filled them in.
TEST_F(NetworkUnit, RecordsCarryTheCheckedDefaults) {
  const CMLEntity& root = unit->conf_unit.root_entity;
  // Records use dotted paths with an extra "root" part, "network.v1.root", where the node tree has
  // just {"network.v1"}.
  EXPECT_EQ(root.element_path, "network.v1.root");
  EXPECT_EQ(root.element_name, "root");
  EXPECT_EQ(root.global, true);
  // An empty optional doesn't equal false, so this passes only when a value is really there.
  EXPECT_EQ(root.notification, false);
  EXPECT_EQ(root.operations.get, CMLGetOperation{});
  // Default set fields: settable singleton sub-entities (none), then settable singleton properties.
  EXPECT_EQ(root.operations.set->fields,
            (CMLOperationFields{std::nullopt, Names{"dns", "hostname"}}));
  const CMLEntity& ifs = root.entities.at("interfaces");
  EXPECT_EQ(ifs.entities.at("ipv4").operations.set->fields,
            (CMLOperationFields{std::nullopt, Names{"address", "prefix"}}));
  EXPECT_EQ(ifs.operations.add->fields,
            (CMLOperationFields{Names{"name"}, Names{"mode", "mtu"}}));  // as written
  const CMLEntity& routes = root.entities.at("routes");
  EXPECT_EQ(routes.global, false);
  EXPECT_EQ(routes.operations.add->fields,
            (CMLOperationFields{Names{"id"}, Names{"destination", "metric"}}));
  EXPECT_EQ(routes.properties.at("destination").ref_value_loc, "/interfaces");
  // A meta property's path is its source's.
  EXPECT_EQ(root.properties.at("interfaces_supported").element_path, "network.v1.root.interfaces");
  // The nodes differ here: build_entity_node ends a meta property's path with its own name, so the
  // node's path has mtu_ranges as its last part where this one has mtu.
  EXPECT_EQ(ifs.properties.at("mtu_ranges").element_path, "network.v1.root.interfaces.mtu");
  EXPECT_EQ(ifs.properties.at("mtu_ranges").element_name, "mtu_ranges");
  EXPECT_EQ(ifs.properties.at("mode").element_path, "network.v1.root.interfaces.mode");
  EXPECT_EQ(ifs.actions.at("renew").element_path, "network.v1.root.interfaces.renew");
  EXPECT_EQ(ifs.actions.at("renew").deprecated, false);
  EXPECT_EQ(ifs.properties.at("speed").dynamic_support, false);
  EXPECT_EQ(ifs.properties.at("speed").collection, CMLCollection::Singleton);
}

// Walks the whole tree and compares handles by pointer, so a node with an equal but separate
// handle would fail.
TEST_F(NetworkUnit, EveryNodeSharesTheOneBackendHandle) {
  const SharedBackendHandle& handle = unit->backend_handle();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->connection, testing::test_connection());
  EXPECT_EQ(handle->unit_id, "network");
  // Only the major part of "1.4" goes into the handle, as text.
  EXPECT_EQ(handle->major_version, "1");
  // Counted so that the checks in the callback can't pass just because the walk visited too
  // little.
  std::size_t nodes = 0;
  for_each_node(unit->root, [&](const SharedBackendHandle& h, const Names& path) {
    ++nodes;
    EXPECT_EQ(h, handle) << path.back();
    EXPECT_FALSE(path.empty());
  });
  // The root with 7 properties and 2 actions makes 10, interfaces with 8 properties and renew
  // another 10, ipv4 with 2 properties 3, and routes with 3 properties 4. Adding an element to the
  // example unit changes this number.
  EXPECT_EQ(nodes, 27u);
}

// Small units for the rules that the example units do not show.
std::string small_unit(const std::string& root, const std::string& dataTypes = "{}") {
  // Both arguments are pasted behind their key on the same line, so they must be in YAML flow
  // form. The quotes around 2.0 keep the version a string instead of a number.
  return "id: u\nname: U\nversion: \"2.0\"\nstate: alpha\nfunction_team: T\nshort_description: "
         "S\ndependencies: []\n"
         "backend: {dbus: {bus_name: b, object: /o}}\ndata_types: " +
         dataTypes + "\nroot_entity: " + root + "\n";
}
// A property that can be read and set, and so is a candidate for the default field lists.
const std::string rw =
    "{short_description: d, data_type: string, operations: {get: {roles: []}, set: {roles: []}}}";
// The same property without set, which keeps it out of those lists.
const std::string ro = "{short_description: d, data_type: string, operations: {get: {roles: []}}}";

TEST(CheckedRecords, DefaultFieldListsAndSharedMetaDataTypes) {
  // Each element stands for one rule: b is read-only, d is settable but a map, s is a settable
  // singleton entity, m is a map with a default add list, and n has an add list of its own. level
  // occurs in the root as integer and in m as number, so the result shows which of the two shapes
  // the shared type. speed meets a type that the unit already defines under the generated name.
  const std::string root =
      "{short_description: r, operations: {set: {}}, properties: {"
      " b: " +
      ro + ", a: " + rw + ", B: " + rw +
      ","
      " d: {short_description: d, data_type: string, collection: map, operations: {set: {roles: "
      "[]}}},"
      " level: {short_description: l, data_type: integer, dynamic_value_constraints: true, "
      "operations: {get: {roles: []}}},"
      " speed: {short_description: s, data_type: integer, dynamic_value_constraints: true, "
      "operations: {get: {roles: []}}}},"
      " entities: {s: {short_description: s, operations: {set: {}}},"
      "  m: {short_description: m, collection: map, key_property: id, operations: {set: {}, add: "
      "{roles: []}},"
      "      properties: {id: " +
      rw + ", q: " + ro +
      ","
      "        level: {short_description: l, data_type: number, dynamic_value_constraints: true, "
      "operations: {get: {roles: []}}}},"
      "      entities: {t: {short_description: t, operations: {set: {}}}}},"
      "  n: {short_description: n, collection: map, key_property: id, operations: {add: {roles: "
      "[], fields: {required: [id], optional: [q]}}},"
      "      properties: {id: " +
      ro + ", q: " + ro + "}}}}";
  auto unit = parse_unit_file(
      small_unit(
          root,
          "{speed_dynamic_value_constraints_data_type: {type: array, items: {type: string}}}"),
      nullptr);
  ASSERT_TRUE(unit.has_value()) << unit.error().text();
  // Sub-entities lead the list, so s stands before B and a. m has a set operation but is a map,
  // and level and speed offer only get, so none of them is listed.
  const CMLEntity& r = unit->conf_unit.root_entity;
  // Upper-case names sort before lower-case ones; the map property d and the read-only b are left
  // out.
  EXPECT_EQ(r.operations.set->fields, (CMLOperationFields{std::nullopt, Names{"s", "B", "a"}}));
  // In m, the sub-entity t and the property id can be set, while q and level can only be read.
  // That gives t and id as the optional fields, next to the required key id.
  const CMLEntity& m = r.entities.at("m");
  // The add default: the key property, and the settable members (which may include it again).
  EXPECT_EQ(m.operations.add->fields, (CMLOperationFields{Names{"id"}, Names{"t", "id"}}));
  // An add field naming a property without set passes.
  EXPECT_EQ(r.entities.at("n").operations.add->fields,
            (CMLOperationFields{Names{"id"}, Names{"q"}}));
  // The first "level" of the walk (inside m, whose subtree comes before the root's properties)
  // defines the shared data type.
  EXPECT_EQ(unit->data_types.at("level_dynamic_value_constraints_data_type"),
            json::parse(R"({"type":"array","items":{"type":"number"}})"));
  EXPECT_EQ(r.properties.at("level_values").data_type, "level_dynamic_value_constraints_data_type");
  // A data type the file gives under a generated name stays as the file wrote it.
  EXPECT_EQ(unit->data_types.at("speed_dynamic_value_constraints_data_type"),
            json::parse(R"({"type":"array","items":{"type":"string"}})"));
  // level and speed each gain a _values companion from their value constraints; the other
  // properties gain nothing.
  EXPECT_EQ(keys(unit->root.properties),
            (Names{"B", "a", "b", "d", "level", "level_values", "speed", "speed_values"}));
}

// Covers two more example files, one parsed without a bus connection and one with it.
TEST(CheckedRecords, SmallExampleUnits) {
  auto audio = parse_unit_file(unit_file("cu-audio-v1-model.yaml"), nullptr);
  ASSERT_TRUE(audio.has_value()) << audio.error().text();
  EXPECT_FALSE(audio->backup_restore);
  EXPECT_EQ(audio->conf_unit.backup_restore, false);
  EXPECT_EQ(keys(audio->root.properties), (Names{"muted", "volume", "volume_values"}));
  // This root ends up with no set operation at all, although its get is present.
  EXPECT_FALSE(audio->root.operations.set.has_value());
  EXPECT_EQ(audio->root.operations.get, CMLGetOperation{});

  auto clock = parse_unit_file(unit_file("cu-clock-v2-model.yaml"), testing::test_connection());
  ASSERT_TRUE(clock.has_value()) << clock.error().text();
  EXPECT_EQ(clock->root.name, "clock.v2");
  // The version text stays as written, with its leading zero, while the unit name and the handle
  // use the number: "02.3" gives "clock.v2" and "2".
  EXPECT_EQ(clock->version, "02.3");
  EXPECT_EQ(clock->backend_handle()->major_version, "2");
  // ntp_supported is the companion of the sub-entity ntp and sits among the properties of the
  // parent.
  EXPECT_EQ(keys(clock->root.properties), (Names{"ntp_supported", "timezone"}));
  EXPECT_EQ(clock->root.entities.at("ntp").path, (Names{"clock.v2", "ntp"}));
  EXPECT_FALSE(clock->root.actions.at("sync").request_data_type.has_value());
  // The sub-entity ntp is a settable singleton: it leads the default set list.
  EXPECT_EQ(clock->conf_unit.root_entity.operations.set->fields,
            (CMLOperationFields{std::nullopt, Names{"ntp", "timezone"}}));
}

}  // namespace
}  // namespace vantel_api::model
