#include "vantel-api/src/model/checks.hpp"

#include <fmt/format.h>

#include <vector>

namespace vantel_api::model {
namespace {

using nlohmann::json;

bool isSingleton(const std::optional<CMLCollection>& c) { return c.value_or(CMLCollection::Singleton) == CMLCollection::Singleton; }

// Step 3: collection and key property, on the values as the file gave them.
base::Result<void> checkKeyProperty(CMLEntity& e, const DataTypes& dataTypes) {
  const std::string& path = e.element_path;
  if (e.collection == CMLCollection::Map) {
    if (!e.key_property) {
      return base::failf("Map collection entity must have field key_property set to a sub-property of type string (entity: {})", path);
    }
    const std::string& key = *e.key_property;
    auto it = e.properties.find(key);
    if (it == e.properties.end()) return base::failf("Field key_property is set to non-existing property (entity: {})", path);
    const CMLProperty& kp = it->second;
    if (!isSingleton(kp.collection)) return base::failf("Key property '{}' is not singleton (entity: {})", key, path);
    if (kp.nullable.value_or(false)) return base::failf("Key property '{}' cannot be nullable (entity: {})", key, path);
    auto dt = dataTypes.find(kp.data_type);
    const bool isString = dt != dataTypes.end() ? definition_type(dt->second) == "string" : kp.data_type == "string";
    if (!isString) return base::failf("Key property '{}' is not of type string (entity: {})", key, path);
    return {};
  }
  if (!e.collection) e.collection = CMLCollection::Singleton;
  if (e.key_property) return base::failf("Field key_property should only be used for map collection entities (entity: {})", path);
  return {};
}

void propertyDefaults(CMLProperty& p) {
  for (auto* f : {&p.dynamic_support, &p.dynamic_range_constraints, &p.dynamic_value_constraints, &p.nullable, &p.backup,
                  &p.notification, &p.deprecated}) {
    if (!*f) *f = false;
  }
  if (!p.collection) p.collection = CMLCollection::Singleton;
}

base::Result<void> addName(std::set<std::string>& names, const std::string& name, const std::string& entityPath) {
  if (!names.insert(name).second) {
    return base::failf("Sub-elements cannot have the same name (entity: {}, element: {})", entityPath, name);
  }
  return {};
}

base::Result<void> addGeneratedName(std::set<std::string>& names, const std::string& name) {
  if (!names.insert(name).second) {
    return base::failf("Cannot generate meta property {} - an object with this name already exists in this entity", name);
  }
  return {};
}

// The default optional field list: settable singleton sub-entities, then settable singleton
// properties, each in name order.
std::vector<std::string> settableMembers(const CMLEntity& e) {
  std::vector<std::string> out;
  for (const auto& [name, sub] : e.entities) {
    if (sub.operations.set && isSingleton(sub.collection)) out.push_back(name);
  }
  for (const auto& [name, prop] : e.properties) {
    if (prop.operations.set && isSingleton(prop.collection)) out.push_back(name);
  }
  return out;
}

base::Result<void> checkSetFields(const CMLEntity& e, const CMLOperationFields& fields) {
  const std::string& path = e.element_path;
  for (const std::string& field : fields.optional.value_or(std::vector<std::string>{})) {
    if (auto p = e.properties.find(field); p != e.properties.end()) {
      if (!isSingleton(p->second.collection)) {
        return base::failf("Collection properties cannot be used as settable fields (entity: {}, field: {})", path, field);
      }
      if (!p->second.operations.set) {
        return base::failf("Non-settable sub-properties cannot be used in entity set operation (entity: {}, field: {})", path, field);
      }
      continue;
    }
    auto s = e.entities.find(field);
    if (s == e.entities.end()) {
      return base::failf("Invalid property name used for set operation optional field (entity: {}, field: {})", path, field);
    }
    if (!isSingleton(s->second.collection)) {
      return base::failf("Collection entities cannot be used as settable fields (entity: {}, field: {})", path, field);
    }
    if (!s->second.operations.set) {
      return base::failf("Non-settable sub-entities cannot be used in entity set operation (entity: {}, field: {})", path, field);
    }
  }
  return {};
}

base::Result<void> checkAddField(const CMLEntity& e, const std::string& field, bool required) {
  const std::string& path = e.element_path;
  if (auto p = e.properties.find(field); p != e.properties.end()) {
    if (!isSingleton(p->second.collection)) {
      return base::failf("Collection properties cannot be used as addable fields (entity: {}, field: {})", path, field);
    }
    return {};
  }
  auto s = e.entities.find(field);
  if (s == e.entities.end()) {
    if (required) {
      return base::failf("Invalid property name used in add operation required field (entity: {}, field: {})", path, field);
    }
    return base::failf("Invalid property name used in add operation optional field (entity: {}, field: {})", path, field);
  }
  if (!isSingleton(s->second.collection)) {
    return base::failf("Collection entities cannot be used as addable fields (entity: {}, field: {})", path, field);
  }
  if (!s->second.operations.set) {
    return base::failf("Non-settable sub-entities cannot be used in entity add operation (entity: {}, field: {})", path, field);
  }
  return {};
}

}  // namespace

bool is_plain_type_name(std::string_view name) noexcept {
  return name == "integer" || name == "boolean" || name == "string" || name == "number";
}

bool is_known_data_type(std::string_view name, const DataTypes& data_types) {
  return is_plain_type_name(name) || data_types.contains(std::string(name));
}

std::string_view definition_type(const json& definition) {
  if (!definition.is_object()) return {};
  auto it = definition.find("type");
  if (it == definition.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

CMLProperty meta_property(std::string name, std::string data_type, std::string element_path) {
  CMLProperty p;
  p.short_description = "";
  p.collection = CMLCollection::Singleton;
  p.data_type = std::move(data_type);
  p.nullable = true;
  p.dynamic_support = false;
  p.dynamic_range_constraints = false;
  p.dynamic_value_constraints = false;
  p.backup = false;
  p.notification = false;
  p.deprecated = false;
  p.operations.get = CMLGetOperation{};
  p.is_meta_property = true;
  p.element_name = std::move(name);
  p.element_path = std::move(element_path);
  return p;
}

base::Result<void> generate_meta_properties(const CMLProperty& q, std::map<std::string, CMLProperty>& generated,
                                            DataTypes& data_types, std::set<std::string>& names) {
  const std::string& p = q.element_name;
  const std::string& t = q.data_type;
  if (q.dynamic_support.value_or(false)) {
    std::string n = p + "_supported";
    if (auto r = addGeneratedName(names, n); !r) return r;
    generated.insert_or_assign(n, meta_property(n, "boolean", q.element_path));
  }
  if (q.dynamic_range_constraints.value_or(false)) {
    std::string n = p + "_ranges";
    if (auto r = addGeneratedName(names, n); !r) return r;
    const std::string a = p + "_dynamic_range_constraints_array_data_type";
    generated.insert_or_assign(n, meta_property(n, a, q.element_path));
    // Named by the property alone: the first property of this name in the walk defines them.
    if (!data_types.contains(a)) {
      const std::string item = a + "_item";
      data_types.emplace(a, json{{"type", "array"}, {"items", {{"type", item}}}});
      data_types.insert_or_assign(
          item, json{{"type", "object"},
                     {"properties", {{"maxValue", {{"nullable", true}, {"type", t}}}, {"minValue", {{"nullable", true}, {"type", t}}}}}});
    }
  }
  if (q.dynamic_value_constraints.value_or(false)) {
    std::string n = p + "_values";
    if (auto r = addGeneratedName(names, n); !r) return r;
    const std::string v = p + "_dynamic_value_constraints_data_type";
    generated.insert_or_assign(n, meta_property(n, v, q.element_path));
    if (!data_types.contains(v)) data_types.emplace(v, json{{"type", "array"}, {"items", {{"type", t}}}});
  }
  return {};
}

void insert_meta_properties(std::map<std::string, CMLProperty>& properties, std::map<std::string, CMLProperty>&& generated) {
  for (auto& [name, prop] : generated) properties.insert_or_assign(name, std::move(prop));
  generated.clear();
}

base::Result<void> check_entity(CMLEntity& e, const std::string& name, std::string_view parent_path, DataTypes& data_types) {
  // 1-2: name, path, dynamic_support.
  e.element_name = name;
  e.element_path = fmt::format("{}.{}", parent_path, name);
  const std::string& path = e.element_path;
  if (!e.dynamic_support) e.dynamic_support = false;

  // 3: collection and key property.
  if (auto r = checkKeyProperty(e, data_types); !r) return r;

  // 4: flags; a fresh name set and generated map for this entity.
  if (!e.notification) e.notification = false;
  if (!e.global) e.global = true;
  if (!e.deprecated) e.deprecated = false;
  std::set<std::string> names;
  std::map<std::string, CMLProperty> generated;

  // 5: sub-entities, each whole subtree before its name enters the set.
  for (auto& [subName, sub] : e.entities) {
    if (auto r = check_entity(sub, subName, path, data_types); !r) return r;
    if (auto r = addName(names, subName, path); !r) return r;
    if (sub.dynamic_support.value_or(false)) {
      std::string n = subName + "_supported";
      if (auto r = addGeneratedName(names, n); !r) return r;
      generated.insert_or_assign(n, meta_property(n, "boolean", sub.element_path));
    }
  }

  // 6: properties.
  for (auto& [propName, prop] : e.properties) {
    prop.element_name = propName;
    prop.element_path = fmt::format("{}.{}", path, propName);
    propertyDefaults(prop);
    if (!is_known_data_type(prop.data_type, data_types)) {
      return base::failf("Data type used for the property doesn't exist (property: {}, data type: {})", prop.element_path,
                         prop.data_type);
    }
    if (isSingleton(prop.collection) && (prop.operations.add || prop.operations.remove)) {
      return base::failf("Singleton properties cannot have add/remove operations (property: {})", prop.element_path);
    }
    if (auto r = addName(names, propName, path); !r) return r;
    if (auto r = generate_meta_properties(prop, generated, data_types, names); !r) return r;
  }

  // 7: from here on the entity's properties include the meta properties.
  insert_meta_properties(e.properties, std::move(generated));

  // 8: actions.
  for (auto& [actName, act] : e.actions) {
    act.element_name = actName;
    act.element_path = fmt::format("{}.{}", path, actName);
    if (!act.deprecated) act.deprecated = false;
    if (act.request_data_type && !is_known_data_type(*act.request_data_type, data_types)) {
      return base::failf("Data type used for the request data type doesn't exist (action: {}, data type: {})",
                         act.element_path, *act.request_data_type);
    }
    if (act.response_data_type && !is_known_data_type(*act.response_data_type, data_types)) {
      return base::failf("Data type used for the response data type doesn't exist (action: {}, data type: {})",
                         act.element_path, *act.response_data_type);
    }
    if (auto r = addName(names, actName, path); !r) return r;
  }

  // 9: every entity can be read; files cannot give an entity a get operation.
  e.operations.get = CMLGetOperation{};

  // 10: set.
  if (auto& set = e.operations.set) {
    if (set->fields) {
      if (auto r = checkSetFields(e, *set->fields); !r) return r;
    } else {
      set->fields = CMLOperationFields{std::nullopt, settableMembers(e)};
    }
  }

  // 11: add and remove.
  if (!e.operations.add && !e.operations.remove) return {};
  if (isSingleton(e.collection)) return base::failf("Singleton entities cannot have add/remove operations (entity: {})", path);
  if (auto& add = e.operations.add) {
    if (add->fields) {
      for (const auto& f : add->fields->required.value_or(std::vector<std::string>{})) {
        if (auto r = checkAddField(e, f, true); !r) return r;
      }
      for (const auto& f : add->fields->optional.value_or(std::vector<std::string>{})) {
        if (auto r = checkAddField(e, f, false); !r) return r;
      }
    } else {
      std::vector<std::string> required;
      if (e.key_property) required.push_back(*e.key_property);
      add->fields = CMLOperationFields{std::move(required), settableMembers(e)};
    }
  }
  return {};
}

}  // namespace vantel_api::model
