#pragma once
// Checking JSON data against a unit's schema store: validation against a named schema, removal of
// members a schema does not declare, the reference inside a nullable "oneOf", and the schema of a
// device-wide body. Every call only reads the store, so any number run at once.

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.hpp"
#include "vantel-api/src/model/schema_store.hpp"

namespace vantel_api::model {

// Validates `value` against the store member `reference` ("/" + name) names. Fails with the
// message of the first violation, followed by " (path: <pointer>)" when the violation is not at
// the top of the value. An unknown reference is such a failure too.
//
// "First" is the validator's fixed walk: within one schema the keywords in the order type, enum,
// the string keywords, the number keywords, required, properties, patternProperties,
// additionalProperties, minProperties, the array keywords, then the combinators; object members
// in key order, array items in index order.
base::Result<void> validate_with_schema(const SchemaStore& store, std::string_view reference,
                                        const json& value);

// Removes from every object of `value` the members that `schema` does not declare, following
// "$ref", nullable "oneOf", "items" and "properties". Each removal appends
// "Field '<name>' has been removed from the request" to `warnings`. Never fails; a reference it
// cannot follow ends the cleaning of that part.
void strip_unknown_fields(const SchemaStore& store, const json& schema, json& value,
                          std::vector<std::string>& warnings);

// The "$ref" text of the non-null alternative of a schema's two-element "oneOf".
base::Result<std::string> oneof_ref_target(const json& schema);

// The schema of a device-wide body: an object whose members are named like unit names and hold
// objects; with `require_member`, at least one member.
json device_schema(bool require_member);

}  // namespace vantel_api::model
