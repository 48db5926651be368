/*
 * Runs parse_unit_file on YAML units built from snippets and checks the error texts of refusals
 * and the fields of loaded units. The helpers nest as text: a property snippet goes into an entity
 * body, root() or items() wraps that body, and unit_text() puts the fixed header around it. A
 * table covers the refusals, one parse to a row; the other tests look at logged schema warnings,
 * version-derived names with the backend handle, and a large input. Expected line and column
 * numbers depend on the exact length of the helper strings, so rewording a helper can break rows
 * that look unrelated.
 */
#include "vantel-api/src/model/unit_parser.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vantel-api/src/model/connection_testing.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::model {
namespace {

// A unit around a root entity and data types given in flow style.
std::string unit_text(const std::string& root, const std::string& dataTypes = "{}",
                      const std::string& version = "\"1.0\"") {
  return fmt::format(
      "id: net\nname: Net\nversion: {}\nstate: released\nfunction_team: T\nshort_description: S\n"
      "dependencies: []\nbackend: {{dbus: {{bus_name: com.x, object: /x}}}}\ndata_types: "
      "{}\nroot_entity: {}\n",
      version, dataTypes, root);
}

// Element snippets.
const std::string rw =
    "{short_description: d, data_type: string, operations: {get: {roles: [viewer]}, set: {roles: "
    "[admin]}}}";
// Has no set operation, which makes it the non-settable field in the set rows. Its 79 characters
// count in the column expected for the duplicate `p`: 13 for "root_entity: ", 39 for the opening
// of root(), 16 for "properties: {p: ", these 79, and 2 for the comma and space make 149, so the
// second p is at column 150.
const std::string ro =
    "{short_description: d, data_type: string, operations: {get: {roles: [viewer]}}}";
// Has a set operation, so the row that names it as a settable field fails for its being a
// collection, not for its being read-only.
const std::string list =
    "{short_description: d, data_type: string, collection: list, operations: {get: {roles: []}, "
    "set: {roles: []}}}";

// Leaves out `collection`, so the root passes the singleton rule. The text before `body` is 39
// characters long: with the 13 of "root_entity: " and 58 of the body ahead of it, the second
// `data_type` in the duplicate row starts at column 111.
std::string root(const std::string& body) {
  return "{short_description: r, operations: {}, " + body + "}";
}
// For rows about the root's own set or remove operation; `ops` is a whole flow mapping and brings
// its braces.
std::string root_ops(const std::string& ops, const std::string& body) {
  return "{short_description: r, operations: " + ops + ", " + body + "}";
}
// A map entity "items" keyed by k, with the given operations and extra members.
std::string items(const std::string& ops, const std::string& extra = "") {
  // The key k is a singleton string, so the key rules pass and a row gets as far as the rule on
  // its add operation. `extra` comes without a leading comma; one is put in when it is not empty.
  return root(
      "entities: {items: {short_description: i, collection: map, key_property: k, operations: " +
      ops + ", properties: {k: " + ro + (extra.empty() ? "" : ", " + extra) + "}}}");
}
std::string items_with(const std::string& ops, const std::string& props,
                       const std::string& entities) {
  // The sub-entities sit beside the properties, so an add field can name an entity. The comma
  // before `props` is written unconditionally; both callers pass a property x that none of their
  // field lists names.
  return root(
      "entities: {items: {short_description: i, collection: map, key_property: k, operations: " +
      ops + ", properties: {k: " + ro + ", " + props + "}, entities: " + entities + "}}");
}

// One refused input and the text expected for it. `prefix` has a default, so rows that want the
// whole text compared leave it out.
struct Row {
  std::string text;
  std::string error;
  bool prefix = false;  // the error text only starts with `error`
};

// The rows also pin which check speaks first. A maximum of .inf in an integer type is stopped by
// the meta-schema, while in a number type it gets through to check_finite_limits. There the limits
// are tried in a fixed order: N with minimum -.inf and maximum .inf is reported for its minimum,
// after A has passed with its minimum of 0.
TEST(ParseUnitFile, EveryRefusalHasItsMessage) {
  // In the name rows, an element with a dynamic flag claims a second name: x claims x_supported,
  // speed claims speed_values, a claims a_ranges. The text depends on what holds that name
  // already. A property or action gives "Sub-elements cannot have the same name", a sub-entity
  // gives "Cannot generate meta property".
  const Row rows[] = {
      // Reading the document.
      {"", "The model file holds no YAML document"},
      {unit_text(root("properties: {}")) + "---\n",
       "The model file holds more than one YAML document"},
      {"a: [\n", "yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
      {unit_text(root("properties: {}"), "{}", "1.0"), "Failed to validate CU model"},
      {unit_text(
           root("properties: {p: {short_description: d, data_type: string, data_type: string, "
                "operations: {}}}")),
       "duplicate field `data_type` at line 10 column 111"},
      {unit_text(root("properties: {p: " + ro + ", p: " + ro + "}")),
       "invalid entry: found duplicate key at line 10 column 150"},
      // The unit's own numbers and data types.
      {unit_text(root("properties: {}"), "{}", "\"4294967296.0\""),
       "Invalid version '4294967296.0': the number 4294967296 does not fit into 32 bits"},
      {unit_text(root("properties: {}"), "{A: {type: array, items: {type: B}}}"),
       "Data type 'B' used for the items in the user-defined data type 'A' doesn't exist"},
      {unit_text(root("properties: {}"),
                 "{P: {type: object, properties: {id: {type: string}, owner: {type: Q}}}}"),
       "Data type 'Q' used for field 'owner' in the user-defined data type 'P' doesn't exist"},
      {unit_text(root("properties: {}"), "{N: {type: number, minimum: .nan}}"),
       "Value of 'minimum' in the user-defined data type 'N' is not a finite number"},
      {unit_text(root("properties: {}"),
                 "{A: {type: number, minimum: 0}, N: {type: number, "
                 "minimum: -.inf, maximum: .inf}}"),
       "Value of 'minimum' in the user-defined data type 'N' is not a finite number"},
      {unit_text(root("properties: {}"), "{N: {type: number, maximum: .Inf}}"),
       "Value of 'maximum' in the user-defined data type 'N' is not a finite number"},
      // Where the meta-schema wants an integer, a non-finite number is none.
      {unit_text(root("properties: {}"), "{I: {type: integer, maximum: .inf}}"),
       "Failed to validate CU model"},
      {unit_text(root("properties: {}"), "{S: {type: string, minLength: .nan}}"),
       "Failed to validate CU model"},
      {unit_text(root("properties: {}"),
                 "{L: {type: array, items: {type: string}, maxItems: "
                 "-.inf}}"),
       "Failed to validate CU model"},
      {unit_text(root("properties: {}"), "{S: {type: string, pattern: \"a(\"}}"),
       "Invalid pattern \"a(\" in the user-defined data type 'S': ", true},
      {unit_text("{short_description: r, collection: map, key_property: k, operations: {}, "
                 "properties: {k: " +
                 ro + "}}"),
       "The root entity cannot be a collection"},
      // Key rules.
      {unit_text(
           root("entities: {items: {short_description: i, collection: map, key_property: k, "
                "operations: {}, properties: {k: "
                "{short_description: d, data_type: string, collection: list, operations: {}}}}}")),
       "Key property 'k' is not singleton (entity: net.v1.root.items)"},
      {unit_text(
           root("entities: {items: {short_description: i, collection: map, key_property: k, "
                "operations: {}, properties: {k: "
                "{short_description: d, data_type: string, nullable: true, operations: {}}}}}")),
       "Key property 'k' cannot be nullable (entity: net.v1.root.items)"},
      {unit_text(root("entities: {items: {short_description: i, collection: map, key_property: k, "
                      "operations: {}, properties: {k: "
                      "{short_description: d, data_type: integer, operations: {}}}}}")),
       "Key property 'k' is not of type string (entity: net.v1.root.items)"},
      {unit_text(root("entities: {items: {short_description: i, collection: map, key_property: k, "
                      "operations: {}, properties: {k: "
                      "{short_description: d, data_type: N, operations: {}}}}}"),
                 "{N: {type: number}}"),
       "Key property 'k' is not of type string (entity: net.v1.root.items)"},
      {unit_text(
           root("entities: {items: {short_description: i, collection: map, key_property: sub, "
                "operations: {}, "
                "entities: {sub: {short_description: s, operations: {}}}}}")),
       "Field key_property is set to non-existing property (entity: net.v1.root.items)"},
      {unit_text(
           root("entities: {items: {short_description: i, collection: map, operations: {}}}")),
       "Map collection entity must have field key_property set to a sub-property of type string "
       "(entity: net.v1.root.items)"},
      {unit_text(root("entities: {s: {short_description: s, key_property: k, operations: {}, "
                      "properties: {k: " +
                      ro + "}}}")),
       "Field key_property should only be used for map collection entities (entity: "
       "net.v1.root.s)"},
      // Names.
      {unit_text(root("properties: {eth: " + ro +
                      "}, entities: {eth: {short_description: e, operations: {}}}")),
       "Sub-elements cannot have the same name (entity: net.v1.root, element: eth)"},
      {unit_text(root("properties: {x: {short_description: d, data_type: string, dynamic_support: "
                      "true, operations: {}}, x_supported: " +
                      ro + "}")),
       "Sub-elements cannot have the same name (entity: net.v1.root, element: x_supported)"},
      {unit_text(root("properties: {speed: {short_description: d, data_type: integer, "
                      "dynamic_support: true, operations: {}}}, "
                      "actions: {speed_supported: {short_description: a, operations: {trigger: "
                      "{roles: []}}}}")),
       "Sub-elements cannot have the same name (entity: net.v1.root, element: speed_supported)"},
      {unit_text(root("properties: {x: {short_description: d, data_type: string, dynamic_support: "
                      "true, operations: {}}}, "
                      "entities: {x_supported: {short_description: e, operations: {}}}")),
       "Cannot generate meta property x_supported - an object with this name already exists in "
       "this entity"},
      {unit_text(root(
           "properties: {radio_supported: " + ro +
           "}, entities: {radio: {short_description: e, dynamic_support: true, operations: {}}}")),
       "Sub-elements cannot have the same name (entity: net.v1.root, element: radio_supported)"},
      {unit_text(root("properties: {speed: {short_description: d, data_type: integer, "
                      "dynamic_value_constraints: true, operations: {}}, "
                      "speed_values: " +
                      ro + "}")),
       "Sub-elements cannot have the same name (entity: net.v1.root, element: speed_values)"},
      {unit_text(root("properties: {a: {short_description: d, data_type: integer, "
                      "dynamic_range_constraints: true, operations: {}}, "
                      "b: {short_description: d, data_type: integer, operations: {}}}, entities: "
                      "{a_ranges: {short_description: e, operations: {}}}")),
       "Cannot generate meta property a_ranges - an object with this name already exists in this "
       "entity"},
      // Properties and actions.
      {unit_text(root("properties: {p: {short_description: d, data_type: nope, operations: {}}}")),
       "Data type used for the property doesn't exist (property: net.v1.root.p, data type: nope)"},
      {unit_text(root("properties: {p: {short_description: d, data_type: string, operations: "
                      "{remove: {roles: []}}}}")),
       "Singleton properties cannot have add/remove operations (property: net.v1.root.p)"},
      {unit_text(root("actions: {a: {short_description: a, request_data_type: nope, operations: "
                      "{trigger: {roles: []}}}}")),
       "Data type used for the request data type doesn't exist (action: net.v1.root.a, data type: "
       "nope)"},
      {unit_text(root("actions: {a: {short_description: a, response_data_type: nope, operations: "
                      "{trigger: {roles: []}}}}")),
       "Data type used for the response data type doesn't exist (action: net.v1.root.a, data type: "
       "nope)"},
      // Set fields.
      {unit_text(root_ops("{set: {fields: {optional: [zz]}}}", "properties: {a: " + rw + "}")),
       "Invalid property name used for set operation optional field (entity: net.v1.root, field: "
       "zz)"},
      {unit_text(root_ops("{set: {fields: {optional: [l]}}}", "properties: {l: " + list + "}")),
       "Collection properties cannot be used as settable fields (entity: net.v1.root, field: l)"},
      {unit_text(root_ops("{set: {fields: {optional: [r]}}}", "properties: {r: " + ro + "}")),
       "Non-settable sub-properties cannot be used in entity set operation (entity: net.v1.root, "
       "field: r)"},
      {unit_text(root_ops("{set: {fields: {optional: [m]}}}",
                          "entities: {m: {short_description: m, collection: map, key_property: k, "
                          "operations: {set: {}}, properties: {k: " +
                              ro + "}}}")),
       "Collection entities cannot be used as settable fields (entity: net.v1.root, field: m)"},
      {unit_text(root_ops("{set: {fields: {optional: [s]}}}",
                          "entities: {s: {short_description: s, operations: {}}}")),
       "Non-settable sub-entities cannot be used in entity set operation (entity: net.v1.root, "
       "field: s)"},
      // Add and remove.
      {unit_text(root_ops("{remove: {roles: []}}", "properties: {}")),
       "Singleton entities cannot have add/remove operations (entity: net.v1.root)"},
      {unit_text(items("{add: {roles: [], fields: {required: [zz], optional: []}}}")),
       "Invalid property name used in add operation required field (entity: net.v1.root.items, "
       "field: zz)"},
      {unit_text(items("{add: {roles: [], fields: {required: [k], optional: [zz]}}}")),
       "Invalid property name used in add operation optional field (entity: net.v1.root.items, "
       "field: zz)"},
      {unit_text(items("{add: {roles: [], fields: {required: [k], optional: [l]}}}", "l: " + list)),
       "Collection properties cannot be used as addable fields (entity: net.v1.root.items, field: "
       "l)"},
      {unit_text(items_with("{add: {roles: [], fields: {required: [m], optional: []}}}", "x: " + ro,
                            "{m: {short_description: m, collection: map, key_property: k, "
                            "operations: {set: {}}, properties: {k: " +
                                ro + "}}}")),
       "Collection entities cannot be used as addable fields (entity: net.v1.root.items, field: "
       "m)"},
      {unit_text(items_with("{add: {roles: [], fields: {required: [k], optional: [s]}}}",
                            "x: " + ro, "{s: {short_description: s, operations: {}}}")),
       "Non-settable sub-entities cannot be used in entity add operation (entity: "
       "net.v1.root.items, field: s)"},
      // Order: an entity's key rules come before its sub-entities, a sub-entity's subtree before
      // the entity's properties.
      {unit_text(root(
           "entities: {items: {short_description: i, collection: map, operations: {}, entities: "
           "{deep: {short_description: d, key_property: x, operations: {}}}}}")),
       "Map collection entity must have field key_property set to a sub-property of type string "
       "(entity: net.v1.root.items)"},
      {unit_text(root(
           "properties: {p: {short_description: d, data_type: nope, operations: {}}}, entities: "
           "{s: {short_description: s, operations: {remove: {roles: []}}}}")),
       "Singleton entities cannot have add/remove operations (entity: net.v1.root.s)"},
  };
  // Rows carry no name, so the input text is printed to tell which one loaded or gave another
  // message.
  for (const Row& r : rows) {
    // Lives for one iteration, so the warnings of one row do not gather into the next; nothing is
    // read from it.
    util::LogCapture quiet;
    auto unit = parse_unit_file(r.text, nullptr);
    // Ends the whole test if a row loads, because the lines below read the error, which exists
    // only without a value. They use EXPECT, so one wrong text does not hide the others.
    ASSERT_FALSE(unit.has_value()) << r.text;
    // For the pattern that does not compile, the message goes on with the pattern compiler's own
    // wording, which is left open here.
    if (r.prefix) {
      EXPECT_TRUE(unit.error().text().starts_with(r.error)) << unit.error().text();
    } else {
      EXPECT_EQ(unit.error().text(), r.error) << r.text;
    }
  }
}

// The property lacks its data_type and the version has no minor number. The meta-schema reports
// both in one pass, and the version does not get as far as parse_version, whose message would be a
// different one.
TEST(ParseUnitFile, TwoBrokenRulesLogFourWarnings) {
  util::LogCapture cap;
  auto unit = parse_unit_file(
      unit_text(root("properties: {p: {short_description: d, operations: {}}}"), "{}", "\"1\""),
      nullptr);
  ASSERT_FALSE(unit.has_value());
  EXPECT_EQ(unit.error().text(), "Failed to validate CU model");
  const auto logged = cap.records("vantel_api::cmlparser");
  // Two records for each broken rule make four. The second of a pair, at index 1 and 3, gives the
  // place in the document; the wording of the first is not pinned.
  ASSERT_EQ(logged.size(), 4u);
  // The order is pinned too: the property comes before the version, although the version is
  // written earlier in the text.
  EXPECT_EQ(logged[1].message, "Instance path: /root_entity/properties/p");
  EXPECT_EQ(logged[3].message, "Instance path: /version");
}

// The written version is kept while the names come from the parsed numbers: "01.2" stays as
// `version` but gives net.v1, major 1, minor 2 and the backend version "1".
TEST(ParseUnitFile, VersionNamesAndBackendHandle) {
  // `backendVersion` is text because the handle holds its major version as a string. 4294967295 is
  // 2^32 - 1, the largest number accepted; one more is refused in the table above. "0.000" shows
  // that a run of zeros reads as 0.
  struct Case {
    std::string version;
    std::string unitName;
    uint32_t major, minor;
    std::string backendVersion;
  } cases[] = {
      {"01.2", "net.v1", 1, 2, "1"},
      {"4294967295.0", "net.v4294967295", 4294967295u, 0, "4294967295"},
      {"0.000", "net.v0", 0, 0, "0"},
  };
  const SharedBusConnection connection = testing::test_connection();
  // With a null connection the parser would leave out the handle, so a failed helper is reported
  // here and not as a missing handle further down.
  ASSERT_NE(connection, nullptr);
  for (const auto& c : cases) {
    // The quotes are added here, so the cases can hold the bare version text and compare it with
    // `version` directly.
    auto unit = parse_unit_file(
        unit_text(root("properties: {p: " + ro + "}"), "{}", "\"" + c.version + "\""), connection);
    ASSERT_TRUE(unit.has_value()) << unit.error().text();
    EXPECT_EQ(unit->version, c.version);
    EXPECT_EQ(unit->conf_unit.unit_name, c.unitName);
    EXPECT_EQ(unit->root.name, c.unitName);
    EXPECT_EQ(unit->major, c.major);
    EXPECT_EQ(unit->minor, c.minor);
    // ASSERT, because the next lines dereference the handle.
    ASSERT_NE(unit->backend_handle(), nullptr);
    EXPECT_EQ(unit->backend_handle()->major_version, c.backendVersion);
    EXPECT_EQ(unit->backend_handle()->unit_id, "net");
    EXPECT_EQ(unit->backend_handle()->bus_name, "com.x");
    EXPECT_EQ(unit->backend_handle()->object, "/x");
    EXPECT_EQ(unit->backend_handle()->connection, connection);
    // Compares pointers, not contents: the property node must share the root's handle, not own an
    // equal one.
    EXPECT_EQ(unit->root.properties.at("p").backend_handle, unit->backend_handle());
  }
  // A similar unit without a connection. The version falls back to "1.0", so its unit name is
  // net.v1.
  auto none = parse_unit_file(unit_text(root("properties: {p: " + ro + "}")), nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->backend_handle(), nullptr);
  EXPECT_EQ(none->root.properties.at("p").backend_handle, nullptr);
  // An empty optional does not compare equal to false, so this proves that the parser filled the
  // value in. The next line tests the plain bool of the model.
  EXPECT_EQ(none->conf_unit.backup_restore, false);
  EXPECT_FALSE(none->backup_restore);
  ASSERT_NE(none->schema_store, nullptr);
  // The text does not ask for backup and restore, so no schema may exist under the unit name with
  // "-backup" added.
  EXPECT_FALSE(none->schema_store->schemas().contains("net.v1-backup"));
}

// The size of a file is not limited: only what aliases add to it is (the loader's alias budget).
TEST(ParseUnitFile, LargeFileWithoutAliasesLoads) {
  // A property takes about 125 characters, so 15,500 of them make about 1.9 million, well over the
  // bound asserted below.
  constexpr int count = 15'500;
  std::string body = "{short_description: r, operations: {}, properties: {";
  // Names are padded to five digits, p00000 to p15499, and so are distinct; a repeated one would
  // be refused as a duplicate key. The first property goes without the leading comma.
  for (int i = 0; i < count; ++i) {
    body += fmt::format(
        "{}p{:05}: {{short_description: property {}, data_type: string, operations: {{get: "
        "{{roles: [viewer]}}, set: {{roles: [admin]}}}}}}",
        i == 0 ? "" : ", ", i, i);
  }
  // Closes the properties and the root. This string does not pass through fmt, so the two braces
  // are meant literally.
  body += "}}";
  const std::string text = unit_text(body);
  // Guards the test itself: a shorter snippet or a lower count could otherwise shrink the input
  // unnoticed and leave the large case untested.
  ASSERT_GT(text.size(), 1'500'000u);
  auto unit = parse_unit_file(text, nullptr);
  ASSERT_TRUE(unit.has_value()) << unit.error().text();
  // The count shows that no property was lost on the way, and the last name that the end of the
  // text was read.
  EXPECT_EQ(unit->root.properties.size(), static_cast<std::size_t>(count));
  EXPECT_TRUE(unit->root.properties.contains("p15499"));
}

}  // namespace
}  // namespace vantel_api::model
