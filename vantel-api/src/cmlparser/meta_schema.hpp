#pragma once
// The built-in meta-schema: the rules of a well-formed unit model file.

#include <nlohmann/json.hpp>

#include <string_view>

#include "libs/base/error.hpp"

namespace vantel_api::cmlparser {

// The schema's JSON text.
std::string_view meta_schema_text() noexcept;

// Validates the JSON value of a model document against the meta-schema, collecting every error.
// Each error logs, at warn level under "vantel_api::cmlparser", "Validation error: <message>" and
// then "Instance path: <pointer>"; with at least one error the result is "Failed to validate CU
// model".
base::Result<void> validate_unit_document(const nlohmann::json& document);

}  // namespace vantel_api::cmlparser
