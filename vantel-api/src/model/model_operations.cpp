#include "vantel-api/src/model/model_operations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "vantel-api/src/model/schema_store.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::model {
namespace {

using json = nlohmann::json;
constexpr std::string_view kLogTarget = "vantel_api::model";

std::string join_path(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i != 0) out += '.';
    out += path[i];
  }
  return out;
}

// Backslash first, then the quote, so the backend can undo it in one pass.
void append_escaped_key(std::string& out, std::string_view key) {
  for (char c : key) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
}

// The element values inside arbitrarily nested arrays, visited in order without recursion, so a
// hostile body cannot exhaust the stack. `f` returning false stops the walk (and gives false).
template <class J, class F>
bool visit_array_leaves(J& value, F&& f) {
  if (!value.is_array()) return f(value);
  std::vector<std::pair<J*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    J* array = stack.back().first;
    std::size_t i = stack.back().second++;
    if (i == array->size()) {
      stack.pop_back();
      continue;
    }
    J& element = (*array)[i];
    if (element.is_array()) {
      stack.emplace_back(&element, 0);
    } else if (!f(element)) {
      return false;
    }
  }
  return true;
}

const std::vector<CMLRole>* operation_roles(ModelOperation op, const CMLOperations& ops) {
  switch (op) {
    case ModelOperation::get:
      return ops.get ? &ops.get->roles : nullptr;
    case ModelOperation::set:
      return ops.set ? &ops.set->roles : nullptr;
    case ModelOperation::add:
      return ops.add ? &ops.add->roles : nullptr;
    case ModelOperation::remove:
      return ops.remove ? &ops.remove->roles : nullptr;
    case ModelOperation::trigger:
      return ops.trigger ? &ops.trigger->roles : nullptr;
  }
  return nullptr;
}

// Walks a Set body; counts the property keys it checked.
bool authorize_value(const EntityNode& node, std::span<const CMLRole> roles, const json& body,
                     std::size_t& checked) {
  return visit_array_leaves(body, [&](const json& value) {
    if (!value.is_object()) return true;
    for (const auto& [key, member] : value.items()) {  // json objects iterate in key order
      if (auto p = node.properties.find(key); p != node.properties.end()) {
        if (!operation_allows_roles(ModelOperation::set, p->second.operations, roles)) {
          util::log_debug(kLogTarget,
                          fmt::format("Authorization failed because of property '{}'", key));
          return false;
        }
        ++checked;
      } else if (auto e = node.entities.find(key); e != node.entities.end()) {
        if (!authorize_value(e->second, roles, member, checked)) return false;
      }
    }
    return true;
  });
}

bool may_set_some_property(const EntityNode& node, std::span<const CMLRole> roles) {
  for (const auto& [name, p] : node.properties) {
    if (operation_allows_roles(ModelOperation::set, p.operations, roles)) return true;
  }
  for (const auto& [name, e] : node.entities) {
    if (may_set_some_property(e, roles)) return true;
  }
  return false;
}

// The key as one path segment of a link: every byte outside the unreserved set is %XX, so the
// REST path parser's decoding gives the key back whatever it holds ("a/b", "x y", "%").
std::string percent_encode(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  for (char ch : key) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

errors::ApiError not_defined(std::string detail) {
  return errors::ApiError{errors::ApiErrorKind::OperationNotDefined, std::move(detail)};
}

}  // namespace

std::string entity_full_name(const EntityNode& node) { return join_path(node.path); }
std::string property_full_name(const PropertyNode& node) { return join_path(node.path); }
std::string action_full_name(const ActionNode& node) { return join_path(node.path); }

std::string path_text(std::span<const std::string> path, std::span<const PathParam> params) {
  std::string out;
  std::size_t n = std::min(path.size(), params.size());
  for (std::size_t i = 1; i < n; ++i) {
    if (i > 1) out += '.';
    out += path[i];
    if (const auto* k = std::get_if<PathParam::Key>(&params[i].value)) {
      out += "['";
      append_escaped_key(out, k->text);
      out += "']";
    } else if (const auto* x = std::get_if<PathParam::Index>(&params[i].value)) {
      out += fmt::format("[{}]", x->value);
    }
  }
  return out;
}

std::string entity_path_text(const EntityNode& node, std::span<const PathParam> params) {
  return path_text(node.path, params);
}
std::string property_path_text(const PropertyNode& node, std::span<const PathParam> params) {
  return path_text(node.path, params);
}

namespace {
// "/" + name + suffix, built in place (g++ 12 warns falsely on `"/" + name`).
std::string schema_id(const std::string& full_name, SchemaContext context) {
  const std::string_view suffix = context_suffix(context);
  std::string id;
  id.reserve(1 + full_name.size() + suffix.size());
  id.append("/").append(full_name).append(suffix);
  return id;
}
}  // namespace

std::string entity_schema_id(const EntityNode& node, SchemaContext context) {
  return schema_id(entity_full_name(node), context);
}
std::string property_schema_id(const PropertyNode& node, SchemaContext context) {
  return schema_id(property_full_name(node), context);
}
std::string action_schema_id(const ActionNode& node, SchemaContext context) {
  return schema_id(action_full_name(node), context);
}

bool operation_allows_roles(ModelOperation op, const CMLOperations& operations,
                            std::span<const CMLRole> roles) {
  const std::vector<CMLRole>* allowed = operation_roles(op, operations);
  if (allowed == nullptr) return false;
  return std::any_of(roles.begin(), roles.end(), [&](CMLRole r) {
    return std::find(allowed->begin(), allowed->end(), r) != allowed->end();
  });
}

// A body that names no property the check covers ({}, [], only unknown or action names, or one
// that stripping emptied) would otherwise reach the backend as a Set from a user who may set
// nothing at all; it passes only for a user who may set some property of the entity.
bool authorize_request_body(const EntityNode& node, std::span<const CMLRole> roles,
                            const nlohmann::json& body) {
  std::size_t checked = 0;
  if (!authorize_value(node, roles, body, checked)) return false;
  return checked > 0 || may_set_some_property(node, roles);
}

void remove_unreadable_properties(const EntityNode& node, std::span<const CMLRole> roles,
                                  nlohmann::json& data) {
  visit_array_leaves(data, [&](json& value) {
    if (!value.is_object()) return true;
    std::vector<std::string> marked;
    for (auto& [key, member] : value.items()) {
      if (auto p = node.properties.find(key); p != node.properties.end()) {
        if (!operation_allows_roles(ModelOperation::get, p->second.operations, roles)) {
          marked.push_back(key);
        }
      } else if (auto e = node.entities.find(key); e != node.entities.end()) {
        remove_unreadable_properties(e->second, roles, member);
      }
    }
    for (const std::string& key : marked) {
      value.erase(key);
      util::log_debug(kLogTarget, fmt::format("Removed unauthorized property '{}'", key));
    }
    return true;
  });
}

void add_links(const EntityNode& node, nlohmann::json& data, std::string_view base) {
  if (data.is_array()) {
    if (!node.key_property) return;
    for (json& element : data) {
      if (!element.is_object()) continue;
      auto key = element.find(*node.key_property);
      if (key == element.end() || !key->is_string()) continue;
      std::string item_base =
          fmt::format("{}/{}", base, percent_encode(key->get_ref<const std::string&>()));
      add_links(node, element, item_base);
    }
    return;
  }
  if (node.entities.empty() || !data.is_object()) return;
  json links = json::array();
  for (const auto& [name, sub] : node.entities) {
    links.push_back(json{{"href", fmt::format("{}/{}", base, name)}, {"rel", name}});
  }
  data["links"] = std::move(links);
}

std::expected<std::string, errors::ApiError> request_schema_name(bool is_collection,
                                                                 std::span<const PathParam> params,
                                                                 std::string_view base,
                                                                 ModelOperation op) {
  bool item = params.empty() || params.back().is_item();
  if (is_collection) {
    if (item) {
      if (op == ModelOperation::add) {
        return std::unexpected(not_defined("Cannot add to an individual item in a collection"));
      }
      return std::string(base) + "-item";
    }
    if (op == ModelOperation::set || op == ModelOperation::remove) {
      return std::unexpected(
          not_defined(fmt::format("Cannot {} a collection", operation_word(op))));
    }
    return std::string(base);
  }
  if (item) {
    // The path parser never gives an item selector to a singleton; answer, never stop.
    return std::unexpected(
        errors::ApiError{errors::ApiErrorKind::InternalError,
                         "This entity/property is singleton but the last PathParam is not None"});
  }
  return std::string(base);
}

std::expected<std::string, errors::ApiError> request_schema_name(CMLCollection collection,
                                                                 const PathParam& last,
                                                                 std::string_view base,
                                                                 ModelOperation op) {
  return request_schema_name(collection != CMLCollection::Singleton, std::span(&last, 1), base, op);
}

}  // namespace vantel_api::model
