#pragma once
// What the request handlers apply to the element tree for every REST request: the path text a
// unit backend receives, the schema names a body or reply is checked against, the role checks of
// the authorize mode, the removal of properties the user may not read, and the links to
// sub-entities in a reply. All are stateless and safe to call from any thread.

#include <nlohmann/json.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vantel-api/src/model/cml.hpp"
#include "vantel-api/src/model/element_tree.hpp"
#include "vantel-api/src/model/errors/api_error_code.hpp"
#include "vantel-api/src/model/request_types.hpp"

namespace vantel_api::model {

// The node's path joined by "." (the unit name first); an empty path gives "".
std::string entity_full_name(const EntityNode& node);
std::string property_full_name(const PropertyNode& node);
std::string action_full_name(const ActionNode& node);

// The backend path text: path element i paired with params[i] for i >= 1 (the root is left
// out), "name['key']" (backslash, then quote escaped), "name[n]" or the bare name, joined by ".".
std::string entity_path_text(const EntityNode& node, std::span<const PathParam> params);
std::string property_path_text(const PropertyNode& node, std::span<const PathParam> params);
// The same on a plain list of names (what both of the above do with the node's path).
std::string path_text(std::span<const std::string> path, std::span<const PathParam> params);

// "/" + full name + the variant's suffix: a JSON Pointer into the unit's schema store. For an
// action, set names its request schema and plain its response schema.
std::string entity_schema_id(const EntityNode& node, SchemaContext context);
std::string property_schema_id(const PropertyNode& node, SchemaContext context);
std::string action_schema_id(const ActionNode& node, SchemaContext context);

// True when one of the user's roles is listed by the element's operation `op`. No role implies
// another; no roles, an empty list or a missing operation give false.
bool operation_allows_roles(ModelOperation op, const CMLOperations& operations,
                            std::span<const CMLRole> roles);

// The check of a Set body on an entity: every property key (recursively through sub-entity
// members and arrays) must be settable by the user, and the body must name at least one such
// property unless the user may set some property of the entity (see the .cpp).
bool authorize_request_body(const EntityNode& node, std::span<const CMLRole> roles,
                            const nlohmann::json& body);

// Removes, recursively, every property member the user may not read from Get reply data.
void remove_unreadable_properties(const EntityNode& node, std::span<const CMLRole> roles,
                                  nlohmann::json& data);

// Adds "links" (one {"href","rel"} per sub-entity) to the entity objects of Get reply data; the
// items of a map collection get base + "/" + their percent-encoded key.
void add_links(const EntityNode& node, nlohmann::json& data, std::string_view base);

// The schema name of a request on an element: base, base + "-item", or OperationNotDefined with
// its detail. The last selector decides; an empty list counts as an item selector.
std::expected<std::string, errors::ApiError> request_schema_name(bool is_collection,
                                                                 std::span<const PathParam> params,
                                                                 std::string_view base,
                                                                 ModelOperation op);
// The same with the element's collection kind and the last selector.
std::expected<std::string, errors::ApiError> request_schema_name(CMLCollection collection,
                                                                 const PathParam& last,
                                                                 std::string_view base,
                                                                 ModelOperation op);

}  // namespace vantel_api::model
