#include "vantel-api/src/notification_handling/filters.hpp"

#include <uuid/uuid.h>

#include "vantel-api/src/jsonschema/validator.hpp"
#include "vantel-api/src/util/json_depth.hpp"
#include "vantel-api/src/util/log.hpp"
#include "vantel-api/src/util/percent.hpp"

namespace vantel_api::notification_handling {
namespace {

using json = nlohmann::json;
constexpr std::string_view kTarget = "vantel_api::notification_handling";
constexpr std::size_t kMaxNesting = 128;

}  // namespace

std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

const json& filter_schema() {
  static const json schema = json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$id": "https://vantel.quarn.com/schemas/vantel-notification-filter-schema",
    "$ref": "#/$defs/filters",
    "$defs": {
      "filters": {
        "oneOf": [
          {"$ref": "#/$defs/single_object_type"},
          {"type": "array", "items": {"$ref": "#/$defs/single_object_type"},
           "minItems": 1, "maxItems": 32}
        ]
      },
      "single_object_type": {
        "type": "object",
        "properties": {
          "pattern": {"$ref": "#/$defs/pattern"},
          "object_type": {"$ref": "#/$defs/object_type"},
          "id": {"$ref": "#/$defs/id"},
          "name": {"$ref": "#/$defs/name"}
        },
        "required": ["pattern"],
        "additionalProperties": false
      },
      "pattern": {"type": "string", "minLength": 4, "maxLength": 65535},
      "object_type": {"type": "string", "enum": ["ALL", "ENT", "PROP"]},
      "id": {"type": "string", "pattern": "^[A-Za-z][A-Za-z0-9_]*$", "minLength": 3,
             "maxLength": 4294967295},
      "name": {"type": "string", "minLength": 1, "maxLength": 1024}
    }
  })");
  return schema;
}

std::optional<std::string> build_subscription_filter(const json& object, Subscriptions& table) {
  SubscriptionFilter filter{*Glob::compile(""), "ALL", new_uuid(), ""};
  for (const auto& [key, value] : object.items()) {
    if (key == "object_type" && value.is_string()) {
      filter.object_type = value.get<std::string>();
    } else if (key == "pattern" && value.is_string()) {
      auto glob = Glob::compile(rewrite_filter_pattern(value.get_ref<const std::string&>()));
      if (!glob) return "Invalid filter pattern";
      filter.pattern = std::move(*glob);
    }
  }
  std::string key = filter.id;
  table.insert_or_assign(std::move(key), std::move(filter));
  return std::nullopt;
}

std::expected<Subscriptions, FilterError> build_filter_table(
    std::optional<std::string_view> query) {
  Subscriptions table;
  if (!query) {
    SubscriptionFilter filter{*Glob::compile("**"), "ALL", new_uuid(), ""};
    std::string key = filter.id;
    table.emplace(std::move(key), std::move(filter));
    return table;
  }
  std::optional<std::string> filters;
  for (auto& [name, value] : util::form_decode(*query)) {
    if (name == "filters") filters = std::move(value);
  }
  if (!filters) return table;
  if (util::json_nested_deeper_than(*filters, kMaxNesting)) {
    return std::unexpected(FilterError{"Invalid JSON data"});
  }
  const json value = json::parse(*filters, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(FilterError{"Invalid JSON data"});
  static const jsonschema::PatternCache patterns;
  const auto errors = jsonschema::validate_node(filter_schema(), filter_schema(), value,
                                                jsonschema::ErrorMode::all, {}, patterns);
  if (!errors.empty()) {
    for (const auto& e : errors) util::log_debug(kTarget, "Validation error: " + e.message);
    return std::unexpected(FilterError{"Failed to validate filters"});
  }
  if (value.is_object()) {
    if (auto failed = build_subscription_filter(value, table)) {
      return std::unexpected(FilterError{*failed});
    }
  } else {
    for (const auto& element : value) {
      if (auto failed = build_subscription_filter(element, table)) {
        return std::unexpected(FilterError{*failed});
      }
    }
  }
  return table;
}

bool filters_pass(const Subscriptions& table, const CuUpdateExtended& update) {
  return filters_pass(table, update.obj_type, update.obj_path);
}

bool filters_pass(const Subscriptions& table, ObjectType kind, std::string_view obj_path) {
  if (table.empty()) return false;
  const std::u32string match_text = glob_code_points(filter_match_text(obj_path));
  for (const auto& [key, filter] : table) {
    if (!filter.pattern.matches(match_text)) continue;
    if (filter.object_type == "ENT") {
      return kind == ObjectType::EntitySingleton || kind == ObjectType::EntityCollection;
    }
    if (filter.object_type == "PROP") {
      return kind == ObjectType::PropertySingleton || kind == ObjectType::PropertyCollection;
    }
    return true;
  }
  return false;
}

}  // namespace vantel_api::notification_handling
