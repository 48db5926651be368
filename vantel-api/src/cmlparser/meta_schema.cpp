/*
 * Validates a document against the built-in schema: the first call parses and compiles the schema
 * text into a function-local static, and every call runs its document through that validator, logs
 * the errors and folds them into one failure. A schema that fails to parse or compile is kept as a
 * failed result, which later calls return again.
 */
#include "vantel-api/src/cmlparser/meta_schema.hpp"

#include <fmt/format.h>

#include "vantel-api/src/cmlparser/meta_schema_json.hpp"
#include "vantel-api/src/jsonschema/validator.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::cmlparser {
namespace {

constexpr std::string_view logTarget = "vantel_api::cmlparser";

const base::Result<jsonschema::Validator>& meta_validator() {
  // Compiled once: the schema is a constant, so every file sees the same validator.
  static const base::Result<jsonschema::Validator> validator =
      []() -> base::Result<jsonschema::Validator> {
    nlohmann::json schema;
    try {
      schema = nlohmann::json::parse(kMetaSchemaJson);
    } catch (const std::exception& e) {
      // Caught inside the initializer: an exception that left it would leave the static
      // uninitialized, and the next call would parse again.
      return base::fail(e.what());
    }
    auto v = jsonschema::Validator::compile(std::move(schema));
    if (!v) return base::fail(base::Error("The schema is not valid", v.error()));
    return v;
  }();
  return validator;
}

}  // namespace

std::string_view meta_schema_text() noexcept { return kMetaSchemaJson; }

base::Result<void> validate_unit_document(const nlohmann::json& document) {
  const auto& validator = meta_validator();
  if (!validator) return base::fail(validator.error());
  const auto errors = validator->validate(document, jsonschema::ErrorMode::all);
  for (const auto& e : errors) {
    util::log_warn(logTarget, fmt::format("Validation error: {}", e.message));
    util::log_warn(logTarget, fmt::format("Instance path: {}", e.instance_path));
  }
  if (!errors.empty()) return base::fail("Failed to validate CU model");
  return {};
}

}  // namespace vantel_api::cmlparser
