#pragma once
// The semantic checks of a unit's entity tree: what the meta-schema cannot express. They also
// complete the records (element names and paths, defaults, an entity's get operation, the default
// field lists of set and add) and add the generated meta properties with their data types.

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "libs/base/error.hpp"
#include "vantel-api/src/model/cml.hpp"

namespace vantel_api::model {

using DataTypes = std::map<std::string, nlohmann::json>;

// Checks `entity` (named `name`, inside the path `parent_path`; for the root: "root" and the unit
// name) and its whole subtree, in place. The first violation ends the walk with its text.
base::Result<void> check_entity(CMLEntity& entity, const std::string& name,
                                std::string_view parent_path, DataTypes& data_types);

// The meta properties of one property (after its defaults) into the entity's `generated` map;
// their data types into `data_types` (an existing definition stays); every generated name into
// `names`, where a name already present fails the unit.
base::Result<void> generate_meta_properties(const CMLProperty& property,
                                            std::map<std::string, CMLProperty>& generated,
                                            DataTypes& data_types, std::set<std::string>& names);

// Moves every generated property into `properties` (replacing one of the same name).
void insert_meta_properties(std::map<std::string, CMLProperty>& properties,
                            std::map<std::string, CMLProperty>&& generated);

// A generated read-only property: nullable, singleton, a get without roles, every flag false.
CMLProperty meta_property(std::string name, std::string data_type, std::string element_path);

// "integer", "boolean", "string", "number": the JSON type names a property, an action or a data
// type member may name directly.
bool is_plain_type_name(std::string_view name) noexcept;

// A data type name that resolves: one of those four names or a key of `data_types`.
bool is_known_data_type(std::string_view name, const DataTypes& data_types);

// The "type" text of a data type definition (or of an item or member definition inside one); ""
// when it has none.
std::string_view definition_type(const nlohmann::json& definition);

}  // namespace vantel_api::model
