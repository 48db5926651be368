#include "vantel-api/src/model/request_validation.hpp"

#include <fmt/format.h>

#include "vantel-api/src/util/log.hpp"

namespace vantel_api::model {
namespace {

using jsonschema::ErrorMode;
using jsonschema::max_validation_depth;
using jsonschema::ResolvedSchema;
using jsonschema::Resolver;
using jsonschema::validate_node;
using jsonschema::ValidationError;

// The target log filters already name for request validation.
constexpr std::string_view kLogTarget = "vantel_api::model::schema";

// References followed in a row before cleaning gives up: store references never chain this far,
// so only a cycle reaches it.
constexpr int kMaxReferenceHops = 64;

void strip(const SchemaStore& store, const json& schema, json& value,
           std::vector<std::string>& warnings, std::size_t depth) {
  // Bodies this deep are refused by validation anyway; stop rather than exhaust the stack.
  if (depth >= max_validation_depth) return;
  const json* s = &schema;
  for (int hops = 0; s->is_object(); ++hops) {
    if (hops > kMaxReferenceHops) return;
    if (auto ref = s->find("$ref"); ref != s->end()) {
      if (!ref->is_string()) return;
      auto target = store.resolve(ref->get_ref<const std::string&>());
      if (!target) return;
      s = *target;
      continue;
    }
    if (s->contains("oneOf")) {
      auto ref = oneof_ref_target(*s);
      if (!ref) return;
      auto target = store.resolve(*ref);
      if (!target) return;
      s = *target;
      continue;
    }
    if (auto items = s->find("items"); items != s->end() && value.is_array()) {
      for (json& element : value) strip(store, *items, element, warnings, depth + 1);
      return;
    }
    break;
  }
  if (!s->is_object() || !value.is_object()) return;
  auto props = s->find("properties");
  if (props == s->end() || !props->is_object()) return;
  // Declared members are cleaned first, in key order; the extras go afterwards, so the removals
  // inside a member come before the parent's own.
  std::vector<std::string> extras;
  for (auto& [name, member] : value.items()) {
    if (auto declared = props->find(name); declared != props->end()) {
      strip(store, *declared, member, warnings, depth + 1);
    } else {
      extras.push_back(name);
    }
  }
  for (const std::string& name : extras) {
    value.erase(name);
    warnings.push_back(fmt::format("Field '{}' has been removed from the request", name));
    util::log_debug(kLogTarget, fmt::format("Removed additional property '{}'", name));
  }
}

const json* member(const json& schema, const char* key) {
  if (!schema.is_object()) return nullptr;
  auto it = schema.find(key);
  return it == schema.end() ? nullptr : &*it;
}

}  // namespace

base::Result<void> validate_with_schema(const SchemaStore& store, std::string_view reference,
                                        const json& value) {
  const json root = json{{"$ref", std::string(reference)}};
  // The store outlives the call, so the resolver hands out non-owning views into it.
  std::shared_ptr<const json> document(std::shared_ptr<const json>(), &store.schemas());
  Resolver resolver = [&store, &document](std::string_view ref) -> base::Result<ResolvedSchema> {
    auto target = store.resolve(ref);
    if (!target) return base::fail(target.error());
    return ResolvedSchema{document, *target};
  };
  std::vector<ValidationError> errors =
      validate_node(root, root, value, ErrorMode::first, resolver, store.patterns());
  if (errors.empty()) return {};
  const ValidationError& first = errors.front();
  if (first.instance_path.empty()) return base::fail(first.message);
  return base::fail(fmt::format("{} (path: {})", first.message, first.instance_path));
}

void strip_unknown_fields(const SchemaStore& store, const json& schema, json& value,
                          std::vector<std::string>& warnings) {
  strip(store, schema, value, warnings, 0);
}

base::Result<std::string> oneof_ref_target(const json& schema) {
  // Only the first two elements count; a missing one (or a "oneOf" that is no array) reads as an
  // element without members, so every broken shape is named by one of the four texts below.
  static const json kMissing;
  const json* one_of = member(schema, "oneOf");
  auto element = [&](std::size_t i) -> const json& {
    return one_of != nullptr && one_of->is_array() && i < one_of->size() ? (*one_of)[i] : kMissing;
  };
  const json& a = element(0);
  const json& b = element(1);
  auto ref_of = [](const json& item, const char* missing) -> base::Result<std::string> {
    const json* ref = member(item, "$ref");
    if (ref == nullptr || !ref->is_string()) return base::fail(missing);
    return ref->get<std::string>();
  };
  if (const json* type = member(a, "type")) {
    if (*type != "null") return base::fail("Type in oneOf array is not 'null'");
    return ref_of(b, "Expected '$ref' in second item in oneOf array");
  }
  const json* type = member(b, "type");
  if (type == nullptr) return base::fail("No type in oneOf array");
  if (*type != "null") return base::fail("Type in oneOf array is not 'null'");
  return ref_of(a, "Expected '$ref' in first item in oneOf array");
}

json device_schema(bool require_member) {
  json s = json::object();
  s["type"] = "object";
  s["patternProperties"] = json{{"^[A-Za-z][A-Za-z0-9_]*\\.v\\d+$", json{{"type", "object"}}}};
  s["additionalProperties"] = false;
  if (require_member) s["minProperties"] = 1;
  return s;
}

}  // namespace vantel_api::model
