// The entry points of the validator: a schema compiled once (Validator) or prepared for one call
// (validate_node). Preparation is in prepare.cpp, the one-pass judgement in judge.hpp, the walk
// with its messages in walk.cpp, and the byte-wise patterns in simple_pattern.cpp.
#include "vantel-api/src/jsonschema/validator.hpp"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vantel_api::jsonschema {

std::vector<ValidationError> validate_node(const json& document, const json& schema,
                                           const json& instance, ErrorMode mode,
                                           const Resolver& resolver, const PatternCache& patterns) {
  PreparedSchemas prepared;
  PreparedSchemas::Id root = 0;
  try {
    // The caller keeps the document alive for the call: a view, not a copy.
    root = prepared.add(std::shared_ptr<const json>(std::shared_ptr<const json>(), &document),
                        schema, resolver, patterns);
  } catch (const std::exception& e) {
    return {ValidationError{fmt::format("Validation failed: {}", e.what()), "", ""}};
  }
  return prepared.validate(root, instance, mode);
}

base::Result<Validator> Validator::compile(json schema, Resolver resolver) {
  if (!schema.is_object() && !schema.is_boolean()) {
    return base::fail("The schema is not valid: a schema is an object or a boolean");
  }
  Validator v;
  v.schema_ = std::make_shared<const json>(std::move(schema));
  PatternCache patterns;
  if (auto r = patterns.add_schema(*v.schema_); !r) {
    return base::fail(base::Error::wrap("The schema is not valid", r.error()));
  }
  auto prepared = std::make_shared<PreparedSchemas>();
  v.root_ = prepared->add(v.schema_, *v.schema_, resolver, patterns);
  v.prepared_ = std::move(prepared);
  return v;
}

std::vector<ValidationError> Validator::validate(const json& instance, ErrorMode mode) const {
  return prepared_->validate(root_, instance, mode);
}

bool Validator::is_valid(const json& instance) const {
  return validate(instance, ErrorMode::first).empty();
}
}  // namespace vantel_api::jsonschema
