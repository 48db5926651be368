/*
 * Checks the reader from YAML text to finished unit or exact error message. `unit_text` builds a
 * complete document around a root entity, and `read` loads it and passes it to `read_conf_unit`,
 * so a case only spells out the part it is about. One table covers refused documents; the other
 * tests look at stored values, defaults and the difference between absent and empty.
 */
#include "vantel-api/src/model/cml_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vantel-api/src/cmlparser/yaml_json.hpp"

namespace vantel_api::model {
namespace {

using cmlparser::load_single_document;

// A unit whose root entity body and data types are filled in per case (flow style keeps the
// cases short). The reader runs on its own here, without the meta-schema in front of it.
std::string unit_text(const std::string& root, const std::string& dataTypes = "{}",
                      const std::string& extra = "") {
  return fmt::format(
      "id: net\nname: Net\nversion: \"1.0\"\nstate: released\nfunction_team: T\nshort_description: "
      "S\n"
      "dependencies: [a, b]\n{}backend: {{dbus: {{bus_name: com.x, object: /x}}}}\ndata_types: "
      "{}\nroot_entity: {}\n",
      extra, dataTypes, root);
}

// A load error is returned the same way as a reader error, so only the message tells which stage
// refused the text.
base::Result<CMLConfUnit> read(const std::string& text) {
  auto doc = load_single_document(text);
  if (!doc) return base::fail(doc.error());
  return read_conf_unit(*doc);
}

// Each case has one fault and the full message, position included. The columns can be recomputed
// from the layout of `unit_text`: in `{operations: {}, operations: {}}` the second key comes after
// 17 characters, and 14 + 17 gives column 31. Changing a line or the spacing in `unit_text` shifts
// these numbers. Two cases patch the finished text by length: 15 characters for "state: released"
// and 7 for "id: net".
TEST(Reader, RefusedDocuments) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {unit_text("{operations: {}, properties: {p: {short_description: d, data_type: string, "
                 "data_type: integer, operations: {}}}}"),
       "duplicate field `data_type` at line 10 column 89"},
      // The first occurrence is read before the second is seen: a shape error.
      {unit_text("{operations: {}, properties: {p: {short_description: d, data_type: [x], "
                 "data_type: string, operations: {}}}}"),
       "invalid type: sequence, expected a string at line 10 column 81"},
      {unit_text("{operations: {}, properties: {p: {short_description: d, data_type: string, "
                 "operations: {}}, p: {short_description: e, data_type: string, operations: {}}}}"),
       "invalid entry: found duplicate key at line 10 column 106"},
      {unit_text("{operations: {}, actions: {a: {short_description: d, operations: {}}, a: "
                 "{short_description: d, operations: {}}}}"),
       "invalid entry: found duplicate key at line 10 column 84"},
      {unit_text("{operations: {}, entities: {e: {operations: {}}, e: {operations: {}}}}"),
       "invalid entry: found duplicate key at line 10 column 63"},
      {unit_text("{operations: {}, operations: {}}"),
       "duplicate field `operations` at line 10 column 31"},
      {unit_text("{operations: {set: {roles: [admin, root]}}}"),
       "unknown variant `root`, expected one of `admin`, `operator`, `viewer`, `anonymous` at line "
       "10 column 49"},
      {unit_text("{collection: 5, operations: {}}"),
       "invalid type: integer `5`, expected one of `singleton`, `map`, `list` at line 10 column "
       "27"},
      {unit_text("{operations: {}, properties: {p: {short_description: d, data_type: string, "
                 "nullable: yes, operations: {}}}}"),
       "invalid type: string \"yes\", expected a boolean at line 10 column 99"},
      {unit_text("{operations: {}, properties: [x]}"),
       "invalid type: sequence, expected a map at line 10 column 43"},
      {unit_text("{operations: {}, properties: {p: {data_type: string, operations: {}}}}"),
       "missing field `short_description` at line 10 column 47"},
      {unit_text("[x]"), "invalid type: sequence, expected struct CMLEntity at line 10 column 14"},
      {unit_text("{properties: {}}"), "missing field `operations` at line 10 column 14"},
      // Required fields are reported in declaration order: name before state.
      {"id: x\nversion: \"1.0\"\n", "missing field `name` at line 1 column 1"},
      {unit_text("{operations: {}}")
           .replace(unit_text("{operations: {}}").find("state: released"), 15, "state: Released"),
       "unknown variant `Released`, expected one of `alpha`, `beta`, `released`, `deprecated` at "
       "line 4 column 8"},
      {unit_text("{operations: {}}", "{}", "name: again\n"),
       "duplicate field `name` at line 8 column 1"},
      {unit_text("{operations: {}}").replace(0, 7, "id: ~\n"),
       "invalid type: null, expected a string at line 1 column 5"},
  };
  // The input is streamed into both checks because the cases share one loop; without it a failure
  // would not show which document caused it.
  for (const auto& c : cases) {
    auto r = read(c.text);
    // Must be an ASSERT: `error()` on the next line is only meaningful when the read has failed.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

// One large document that has to be accepted, with an unknown key holding nested values, nulls for
// optional fields, an out-of-order property map and both empty and absent parts. `global` inside
// property `b` is a field of entities only, so there it is skipped as unknown.
TEST(Reader, ValuesDefaultsAndOrder) {
  const std::string root =
      "{operations: {add: {roles: [admin]}, set: {fields: {optional: []}}},"
      " unknown_key: [whatever, {a: 1}],"
      " properties: {b: {short_description: x, data_type: string, global: true, operations: {get: "
      "{roles: [viewer, viewer]}}},"
      "  A: {short_description: x, data_type: string, nullable: null, operations: {}},"
      "  a: {short_description: x, data_type: string, collection: list, ref_value_loc: /r, "
      "operations: {set: {}}}},"
      " actions: {go: {short_description: g, request_data_type: null, operations: {trigger: "
      "{roles: [operator]}}},"
      "  stop: {short_description: s, response_data_type: t, deprecated: false, operations: "
      "{trigger: {}}}}}";
  // `t` is defined twice with different types, so the checks below can tell replacing from keeping
  // the first.
  auto r = read(unit_text(root, "{t: {type: integer}, s: {type: string}, t: {type: number}}"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const CMLConfUnit& u = *r;
  EXPECT_EQ(u.state, CMLState::Released);
  EXPECT_EQ(cml_state_debug(u.state), "Released");
  EXPECT_EQ(u.dependencies, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(u.backup_restore.has_value());
  // `unit_name` and `version_major` have no key in the document; the reader must leave them
  // untouched although `name` and `version` are given.
  EXPECT_TRUE(u.unit_name.empty());
  EXPECT_EQ(u.version_major, 0u);
  // data_types: a repeated name replaces the earlier definition.
  EXPECT_EQ(u.data_types.at("t"), nlohmann::json::parse(R"({"type":"number"})"));
  // Two and not three: the second `t` took the place of the first.
  EXPECT_EQ(u.data_types.size(), 2u);

  const CMLEntity& e = u.root_entity;
  // The root gives no `short_description`, which is allowed for an entity and reads as empty text.
  EXPECT_EQ(e.short_description, "");
  EXPECT_FALSE(e.collection.has_value());
  std::vector<std::string> names;
  for (const auto& [n, p] : e.properties) names.push_back(n);
  // The document lists `b`, `A`, `a`. The map sorts by character code, which puts upper case ahead
  // of lower case.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b"}));
  EXPECT_FALSE(e.properties.at("A").nullable.has_value());  // null reads as absent
  EXPECT_FALSE(e.properties.at("A").is_meta_property);
  EXPECT_EQ(e.properties.at("a").collection, CMLCollection::List);
  EXPECT_EQ(e.properties.at("a").ref_value_loc, "/r");
  // `set: {}` must give an operation that is present but empty; an unset optional would not
  // compare equal here.
  EXPECT_EQ(e.properties.at("a").operations.set, CMLSetOperation{});  // roles [] and no fields
  // Repeated roles are kept as written; the reader does not merge them.
  EXPECT_EQ(e.properties.at("b").operations.get->roles,
            (std::vector<CMLRole>{CMLRole::Viewer, CMLRole::Viewer}));
  EXPECT_FALSE(e.properties.at("b").operations.set.has_value());

  // The two type names of `go` reach the same result by different routes: the request type is
  // given as null, the response type is left out.
  EXPECT_FALSE(e.actions.at("go").request_data_type.has_value());
  EXPECT_FALSE(e.actions.at("go").response_data_type.has_value());
  EXPECT_EQ(e.actions.at("stop").response_data_type, "t");
  // An explicit false has to stay apart from the unset value of `go` on the next line, so the
  // optional itself is compared.
  EXPECT_EQ(e.actions.at("stop").deprecated, false);
  EXPECT_FALSE(e.actions.at("go").deprecated.has_value());

  // fields: absent versus an empty optional list with an absent required list.
  EXPECT_FALSE(e.operations.add->fields.has_value());
  // Asserted first because the next two lines dereference `fields`.
  ASSERT_TRUE(e.operations.set->fields.has_value());
  EXPECT_EQ(e.operations.set->fields->optional, std::vector<std::string>{});
  EXPECT_FALSE(e.operations.set->fields->required.has_value());
  EXPECT_EQ(u.backend.dbus, (CMLDBus{"com.x", "/x"}));
}

// The smallest accepted entity body, with `operations` alone. The unit also gives
// `backup_restore`, the counterpart of the previous test, where it is absent and must stay unset.
TEST(Reader, EmptyEntityHasThreeEmptyMaps) {
  auto r = read(unit_text("{operations: {}}", "{}", "backup_restore: true\n"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->root_entity.properties.empty());
  EXPECT_TRUE(r->root_entity.actions.empty());
  EXPECT_TRUE(r->root_entity.entities.empty());
  EXPECT_EQ(r->backup_restore, true);
}

}  // namespace
}  // namespace vantel_api::model
