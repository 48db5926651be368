#pragma once
// The schema store of a unit: one JSON object holding, under a schema name, a schema for every
// piece of data that crosses the REST interface for the unit (data types, entity and property
// reads, set and add bodies, action requests and responses, the backup). Schemas refer to each
// other with "$ref": "/" + name, read as a JSON Pointer into the same store.
//
// The store and every schema are `json` (members byte-sorted): its printed order is an interface,
// because the unit's OpenAPI document copies it. Built once while the unit loads, then only read,
// from any number of threads at once.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.hpp"
#include "vantel-api/src/jsonschema/validator.hpp"
#include "vantel-api/src/model/cml.hpp"
#include "vantel-api/src/model/element_tree.hpp"
#include "vantel-api/src/model/request_types.hpp"
#include "vantel-api/src/model/strip_plan.hpp"

namespace vantel_api::model {

using json = nlohmann::json;

class SchemaStore {
 public:
  // Takes the generated schemas (a JSON object), compiles every pattern in them and prepares
  // every member for validation and cleaning.
  static base::Result<SchemaStore> create(json schemas);

  // The JSON object of all schemas.
  const json& schemas() const noexcept { return *schemas_; }
  // The compiled patterns of the stored schemas, shared read-only by all validations.
  const jsonschema::PatternCache& patterns() const noexcept { return *patterns_; }
  // Every stored schema prepared for validation (a node per member, references bound to the
  // members they name), and the cleaning plan of every stored schema.
  const jsonschema::PreparedSchemas& prepared() const noexcept { return *prepared_; }
  const StripPlan& strip_plan() const noexcept { return *strip_plan_; }
  // The store member a reference ("/" + name, a JSON Pointer) names. Fails for a text that is no
  // pointer ("~2"), for the empty text (the store itself), and for a pointer that names nothing.
  base::Result<const json*> resolve(std::string_view reference) const;

 private:
  std::shared_ptr<const json> schemas_ = std::make_shared<const json>(json::object());
  std::shared_ptr<jsonschema::PatternCache> patterns_ =
      std::make_shared<jsonschema::PatternCache>();
  std::shared_ptr<const jsonschema::PreparedSchemas> prepared_ =
      std::make_shared<const jsonschema::PreparedSchemas>();
  std::shared_ptr<const StripPlan> strip_plan_ = std::make_shared<const StripPlan>();
};

// Shared between the unit's model and every request that validates against it.
using SharedSchemaStore = std::shared_ptr<const SchemaStore>;

// Generates the whole store of a loaded unit: data types, then the get, set, add and trigger runs
// over `root`, then the backup schema when the unit's backup_restore is true. Fails with
// "Invalid datatype type field" for a data type whose "type" is not a text, or when a pattern does
// not compile.
base::Result<SharedSchemaStore> generate_schema_store(const CMLConfUnit& unit,
                                                      const EntityNode& root);

// ---- the pieces of the generation, also used by the OpenAPI document ----

// "" for plain, "-set", "-add".
std::string_view context_suffix(SchemaContext context) noexcept;

// The seven JSON type names: null, array, number, string, object, boolean, integer.
bool is_json_type_name(std::string_view name) noexcept;

// prefix + "/datatype." + name, + "-set" when the context is set and the store holds
// "datatype." + name + "-set".
std::string datatype_ref(const json& store, std::string_view name, std::string_view prefix,
                         SchemaContext context);

// Appends to `out` the pointer texts (unescaped) of the objects inside `value` that have a member
// `key` (with `arrays_only`, only where that member is an array). Object members are visited in
// key order; arrays are not entered, nor the value below a matching member.
void collect_key_paths(const json& value, std::string_view key, bool arrays_only,
                       const std::string& path, std::vector<std::string>& out);
// The same from the top of `value` (whose own path is ""), as a new list.
std::vector<std::string> collect_key_paths(const json& value, std::string_view key,
                                           bool arrays_only);

// "datatype." + name (and its "-set" variant for object and array types) for every data type.
base::Result<void> generate_datatype_schemas(json& store,
                                             const std::map<std::string, json>& data_types);

// One run over the subtree of `node` (full name `full_name`): get, set and add make the element
// schemas of that variant, trigger the action schemas; remove makes nothing.
void generate_entity_schemas(const EntityNode& node, json& store, const std::string& full_name,
                             ModelOperation op);
void generate_property_schemas(const PropertyNode& node, json& store, const std::string& full_name,
                               ModelOperation op);
void generate_action_schemas(const ActionNode& node, json& store, const std::string& full_name);
// The schema of one value of the property ({"type": ...} or a data type reference; nullable or
// dynamic properties also admit null).
json property_value_schema(const PropertyNode& node, const json& store, SchemaContext context);

// unit name + "-backup": the schema of the unit's backup, {} when no property is marked.
void generate_backup_schema(const EntityNode& root, json& store);

}  // namespace vantel_api::model
