/*
 * Turns the YAML text of one unit into a `UnitModel` in two phases: checks that may refuse it,
 * then the build. The text is loaded twice, once as JSON for the meta-schema and once for the
 * typed `CMLConfUnit` that the later steps work on. That object gathers derived values on the way,
 * the version numbers and the unit name first, because the entity checks and the element tree take
 * the name. A failing step hands its error straight back, so later steps can count on what earlier
 * ones accepted.
 */
#include "vantel-api/src/model/unit_parser.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "vantel-api/src/cmlparser/meta_schema.hpp"
#include "vantel-api/src/cmlparser/yaml_json.hpp"
#include "vantel-api/src/jsonschema/validator.hpp"
#include "vantel-api/src/model/checks.hpp"
#include "vantel-api/src/model/cml_reader.hpp"
#include "vantel-api/src/model/element_tree.hpp"
#include "vantel-api/src/model/schema_store.hpp"

namespace vantel_api::model {
namespace {

using nlohmann::json;

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
};

// Reads one number and demands that it fills the whole piece; `version` serves the error text.
base::Result<uint32_t> version_piece(std::string_view piece, std::string_view version) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  // from_chars sets an error code for overflow and for bad syntax alike, so overflow is picked out
  // first: 4294967296 is well-formed but one above the 32-bit maximum.
  if (ec == std::errc::result_out_of_range) {
    return base::failf("Invalid version '{}': the number {} does not fit into 32 bits", version,
                       piece);
  }
  // from_chars stops at the first non-digit without an error, so "2x" yields 2 and is caught by
  // the end pointer. An empty piece, as in "1.", and a leading sign are refused too.
  if (ec != std::errc() || p != piece.data() + piece.size() || piece.empty()) {
    return base::failf("Invalid version '{}': '{}' is not a decimal number", version, piece);
  }
  return v;
}

// "<major>.<minor>", both decimal; leading zeros are accepted.
base::Result<Version> parse_version(std::string_view version) {
  const auto dot = version.find('.');
  if (dot == std::string_view::npos)
    return base::failf("Invalid version '{}': it has no minor number", version);
  auto major = version_piece(version.substr(0, dot), version);
  if (!major) return base::fail(major.error());
  std::string_view rest = version.substr(dot + 1);
  // Cuts at a second dot: "1.2.3" gives major 1 and minor 2. Without one, find returns npos and
  // substr keeps the whole rest.
  rest = rest.substr(0, rest.find('.'));
  auto minor = version_piece(rest, version);
  if (!minor) return base::fail(minor.error());
  return Version{*major, *minor};
}

// YAML writes .nan, .inf and -.inf where the meta-schema wants a number; as a limit they have no
// meaning, no JSON text (they would print as null) and no place in a comparison.
base::Result<void> check_finite_limits(const std::string& name, const json& def) {
  for (const char* keyword :
       {"minimum", "maximum", "minLength", "maxLength", "minItems", "maxItems"}) {
    const auto it = def.find(keyword);
    // The type test has to come before get<double>, which throws on a string; integers need no
    // test.
    if (it != def.end() && it->is_number_float() && !std::isfinite(it->get<double>())) {
      return base::failf("Value of '{}' in the user-defined data type '{}' is not a finite number",
                         keyword, name);
    }
  }
  return {};
}

// The unit's own data types, in name order: numeric limits must be finite, array items and object
// members must name a known type, and a string type's pattern must compile (request validation
// relies on it).
base::Result<void> check_data_types(const DataTypes& types) {
  for (const auto& [name, def] : types) {
    if (auto r = check_finite_limits(name, def); !r) return r;
    const std::string_view type = definition_type(def);
    if (type == "array") {
      const json* items = def.contains("items") ? &def.at("items") : nullptr;
      // A missing `items` gives an empty type name, which goes through the same lookup as a
      // written one.
      const std::string_view itemType = items ? definition_type(*items) : std::string_view{};
      if (!is_known_data_type(itemType, types)) {
        return base::failf(
            "Data type '{}' used for the items in the user-defined data type '{}' doesn't exist",
            itemType, name);
      }
    } else if (type == "object") {
      const auto props = def.find("properties");
      if (props != def.end() && props->is_object()) {
        for (const auto& [member, memberDef] : props->items()) {
          const std::string_view memberType = definition_type(memberDef);
          if (!is_known_data_type(memberType, types)) {
            return base::failf(
                "Data type '{}' used for field '{}' in the user-defined data type '{}' doesn't "
                "exist",
                memberType, member, name);
          }
        }
      }
    } else if (type == "string") {
      const auto pattern = def.find("pattern");
      if (pattern != def.end() && pattern->is_string()) {
        // Compiled only to see whether it can be; the result is dropped. dump() quotes the pattern
        // as a JSON string, so a( appears as "a(" in the message.
        auto compiled =
            jsonschema::CompiledPattern::compile(pattern->get_ref<const std::string&>());
        if (!compiled) {
          return base::failf("Invalid pattern {} in the user-defined data type '{}': {}",
                             pattern->dump(), name, compiled.error().text());
        }
      }
    }
  }
  return {};
}

// A root that leaves `collection` out counts as a singleton.
bool is_singleton_root(const CMLConfUnit& unit) {
  return unit.root_entity.collection.value_or(CMLCollection::Singleton) == CMLCollection::Singleton;
}

}  // namespace

base::Result<UnitModel> parse_unit_file(std::string text, const SharedBusConnection& connection) {
  // Checking: the document against the meta-schema, then the typed read of the same text.
  auto doc = cmlparser::load_single_document(text);
  if (!doc) return base::fail(doc.error());
  auto value = cmlparser::yaml_to_json(*doc);
  if (!value) return base::fail(value.error());
  if (auto r = cmlparser::validate_unit_document(*value); !r) return base::fail(r.error());

  auto doc2 = cmlparser::load_single_document(text);
  if (!doc2) return base::fail(doc2.error());
  auto read = read_conf_unit(*doc2);
  if (!read) return base::fail(read.error());
  CMLConfUnit unit = std::move(*read);

  auto version = parse_version(unit.version);
  if (!version) return base::fail(version.error());
  unit.version_major = version->major;
  unit.version_minor = version->minor;
  // Built from the parsed number, not the written text: id net with version "01.2" becomes net.v1.
  // It must be set before check_entity, whose messages begin with it, as in net.v1.root.items.
  unit.unit_name = fmt::format("{}.v{}", unit.id, version->major);
  // Makes the default explicit, so the stored `conf_unit` holds false and not an empty optional.
  if (!unit.backup_restore) unit.backup_restore = false;

  if (auto r = check_data_types(unit.data_types); !r) return base::fail(r.error());
  if (!is_singleton_root(unit)) return base::fail("The root entity cannot be a collection");
  if (auto r = check_entity(unit.root_entity, "root", unit.unit_name, unit.data_types); !r)
    return base::fail(r.error());

  // Building.
  SharedBackendHandle handle;
  // Without a connection the handle stays null and is passed on to the tree as such.
  if (connection) {
    handle = std::make_shared<const BackendHandle>(
        BackendHandle{unit.backend.dbus.bus_name, unit.backend.dbus.object, unit.id,
                      fmt::format("{}", version->major), connection});
  }
  UnitModel model;
  model.root = build_entity_node(unit.unit_name, {}, unit.root_entity, handle);
  // Copied, not moved: the schema generation below still takes the whole unit.
  model.data_types.insert(unit.data_types.begin(), unit.data_types.end());
  auto store = generate_schema_store(unit, model.root);
  if (!store) return base::fail(store.error());
  model.schema_store = std::move(*store);
  model.id = unit.id;
  model.name = unit.name;
  model.version = unit.version;
  model.function_team = unit.function_team;
  model.short_description = unit.short_description;
  model.bus_name = unit.backend.dbus.bus_name;
  model.object = unit.backend.dbus.object;
  model.minor = version->minor;
  model.major = version->major;
  model.state = unit.state;
  model.backup_restore = unit.backup_restore.value_or(false);
  // Has to stay last, since the lines above copy their values out of `unit`. `source_dir` is left
  // empty, as only the text is known here and not its path.
  model.conf_unit = std::move(unit);
  return model;
}

}  // namespace vantel_api::model
