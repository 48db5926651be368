#pragma once
// The OpenAPI 3.0.3 descriptions served by the discovery route: one per loaded unit (its REST
// paths, operations and schemas) and one of the device-wide requests.
//
// A unit's document copies the schemas of the unit's schema store into "components"/"schemas"
// and converts the copies to OpenAPI's dialect ("#/components/schemas/..." references,
// "nullable": true instead of type lists and null alternatives). The store is shared and
// read-only; only the copies change.

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "libs/base/error.hpp"
#include "vantel-api/src/model/unit_map.hpp"

namespace vantel_api::openapi {

using nlohmann::json;

// The document of one unit. Fails only when the unit's schema store lacks a schema a path needs
// or holds a shape the conversion cannot read (a type list without "null", a broken "oneOf").
base::Result<json> unit_openapi(const model::UnitModel& unit);

// The document of "$all", "$backup" and "$restore" below "/config/rest"; always the same.
json device_openapi();

// The building blocks shared by both documents.
json openapi_success_response(std::string_view description, const std::optional<json>& data);
json openapi_error_response(std::string_view description);
json openapi_parameters();
json openapi_request_body(const std::optional<json>& data);

// {"$ref": "#/components/schemas/" + name} for `reference` ("/" + a store name), copying and
// converting the stored schema into `document` the first time it is asked for.
base::Result<json> openapi_component_schema(json& document, const json& store,
                                            std::string_view reference);

// Prefixes every "$ref" text with "#/components/schemas"; arrays are not entered.
base::Result<void> rewrite_schema_refs(json& schema);
// Type lists and null alternatives ("oneOf" with {"type": "null"}) become "nullable": true.
// Applied after `rewrite_schema_refs`.
base::Result<void> convert_nullable_types(json& schema);
// Removes every "required" member that is an empty array, at any depth: OpenAPI 3.0 requires a
// non-empty list there.
void drop_empty_required(json& schema);

}  // namespace vantel_api::openapi
