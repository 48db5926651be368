/*
 * Walks an entity tree depth first, rejects contradictory declarations and fills in what was left
 * out, all in place. check_entity drives it: path, flag defaults and key property come first, then
 * sub-entities by recursion, properties, generated meta properties, actions and finally
 * operations, whose default field lists need the members already completed. The data type map is
 * shared by the whole walk, so a type generated in one entity resolves in entities checked later,
 * while the set of used names is separate for each entity. The first failure is passed straight
 * up, leaving the records and data types changed up to that point.
 */
#include "vantel-api/src/model/checks.hpp"

#include <fmt/format.h>

#include <vector>

namespace vantel_api::model {
namespace {

using nlohmann::json;

// An absent collection counts as singleton, so this gives the same answer before and after the
// defaults are filled in.
bool is_singleton(const std::optional<CMLCollection>& c) {
  return c.value_or(CMLCollection::Singleton) == CMLCollection::Singleton;
}

// The collection and the key property, on the values as the file gave them.
base::Result<void> check_key_property(CMLEntity& e, const DataTypes& dataTypes) {
  // This runs before the entity's own properties get their defaults or their data type check, so
  // the lookups below must cope with absent optionals and unknown type names. Meta properties are
  // not inserted yet either, so a key cannot name one.
  const std::string& path = e.element_path;
  if (e.collection == CMLCollection::Map) {
    if (!e.key_property) {
      return base::failf(
          "Map collection entity must have field key_property set to a sub-property of type string "
          "(entity: {})",
          path);
    }
    const std::string& key = *e.key_property;
    auto it = e.properties.find(key);
    if (it == e.properties.end())
      return base::failf("Field key_property is set to non-existing property (entity: {})", path);
    const CMLProperty& kp = it->second;
    if (!is_singleton(kp.collection))
      return base::failf("Key property '{}' is not singleton (entity: {})", key, path);
    if (kp.nullable.value_or(false))
      return base::failf("Key property '{}' cannot be nullable (entity: {})", key, path);
    // The unit's own definitions win over the plain names. A key of type "if_name" passes when
    // data_types defines "if_name" with "type": "string"; a name with no definition passes only if
    // it is literally "string".
    auto dt = dataTypes.find(kp.data_type);
    const bool isString =
        dt != dataTypes.end() ? definition_type(dt->second) == "string" : kp.data_type == "string";
    if (!isString)
      return base::failf("Key property '{}' is not of type string (entity: {})", key, path);
    return {};
  }
  // Singleton and list entities both get here, and neither may have a key property.
  if (!e.collection) e.collection = CMLCollection::Singleton;
  if (e.key_property)
    return base::failf(
        "Field key_property should only be used for map collection entities (entity: {})", path);
  return {};
}

void property_defaults(CMLProperty& p) {
  // The array holds pointers to the members so that the assignment reaches the record itself. Only
  // absent flags change; an explicit true or false stays.
  for (auto* f : {&p.dynamic_support, &p.dynamic_range_constraints, &p.dynamic_value_constraints,
                  &p.nullable, &p.backup, &p.notification, &p.deprecated}) {
    if (!*f) *f = false;
  }
  if (!p.collection) p.collection = CMLCollection::Singleton;
}

base::Result<void> add_name(std::set<std::string>& names, const std::string& name,
                            const std::string& entityPath) {
  // Keys within one map are already unique, so a clash here is between kinds of member or with a
  // generated name: a sub-entity "eth" and an action "eth" fail when the action is added.
  if (!names.insert(name).second) {
    return base::failf("Sub-elements cannot have the same name (entity: {}, element: {})",
                       entityPath, name);
  }
  return {};
}

base::Result<void> add_generated_name(std::set<std::string>& names, const std::string& name) {
  // Fails when the name was taken earlier in the walk, for example by a sub-entity "mtu_supported"
  // before property "mtu" with dynamic support. In the opposite order the declared member arrives
  // second and add_name reports it.
  if (!names.insert(name).second) {
    return base::failf(
        "Cannot generate meta property {} - an object with this name already exists in this entity",
        name);
  }
  return {};
}

// The default optional field list: settable singleton sub-entities, then settable singleton
// properties, each in name order.
std::vector<std::string> settable_members(const CMLEntity& e) {
  std::vector<std::string> out;
  for (const auto& [name, sub] : e.entities) {
    // Sub-entities were checked before their parent, but their set operation comes from the model:
    // the checks complete an existing one and never create one.
    if (sub.operations.set && is_singleton(sub.collection)) out.push_back(name);
  }
  for (const auto& [name, prop] : e.properties) {
    if (prop.operations.set && is_singleton(prop.collection)) out.push_back(name);
  }
  return out;
}

base::Result<void> check_set_fields(const CMLEntity& e, const CMLOperationFields& fields) {
  const std::string& path = e.element_path;
  // An absent list is treated as empty here, so nothing is checked and the record keeps it absent.
  for (const std::string& field : fields.optional.value_or(std::vector<std::string>{})) {
    // Properties are looked up before sub-entities; since a name is unique within the entity by
    // now, the order cannot change which member is found. Generated meta properties are found here
    // too and are refused as non-settable.
    if (auto p = e.properties.find(field); p != e.properties.end()) {
      if (!is_singleton(p->second.collection)) {
        return base::failf(
            "Collection properties cannot be used as settable fields (entity: {}, field: {})", path,
            field);
      }
      if (!p->second.operations.set) {
        return base::failf(
            "Non-settable sub-properties cannot be used in entity set operation (entity: {}, "
            "field: {})",
            path, field);
      }
      continue;
    }
    auto s = e.entities.find(field);
    if (s == e.entities.end()) {
      return base::failf(
          "Invalid property name used for set operation optional field (entity: {}, field: {})",
          path, field);
    }
    if (!is_singleton(s->second.collection)) {
      return base::failf(
          "Collection entities cannot be used as settable fields (entity: {}, field: {})", path,
          field);
    }
    if (!s->second.operations.set) {
      return base::failf(
          "Non-settable sub-entities cannot be used in entity set operation (entity: {}, field: "
          "{})",
          path, field);
    }
  }
  return {};
}

// A property need not be settable to be named here, unlike in check_set_fields, so a key fixed at
// creation can still be given in an add. A sub-entity must have a set operation. The required flag
// only selects the error text.
base::Result<void> check_add_field(const CMLEntity& e, const std::string& field, bool required) {
  const std::string& path = e.element_path;
  if (auto p = e.properties.find(field); p != e.properties.end()) {
    if (!is_singleton(p->second.collection)) {
      return base::failf(
          "Collection properties cannot be used as addable fields (entity: {}, field: {})", path,
          field);
    }
    return {};
  }
  auto s = e.entities.find(field);
  if (s == e.entities.end()) {
    if (required) {
      return base::failf(
          "Invalid property name used in add operation required field (entity: {}, field: {})",
          path, field);
    }
    return base::failf(
        "Invalid property name used in add operation optional field (entity: {}, field: {})", path,
        field);
  }
  if (!is_singleton(s->second.collection)) {
    return base::failf(
        "Collection entities cannot be used as addable fields (entity: {}, field: {})", path,
        field);
  }
  if (!s->second.operations.set) {
    return base::failf(
        "Non-settable sub-entities cannot be used in entity add operation (entity: {}, field: {})",
        path, field);
  }
  return {};
}

}  // namespace

bool is_plain_type_name(std::string_view name) noexcept {
  return name == "integer" || name == "boolean" || name == "string" || name == "number";
}

bool is_known_data_type(std::string_view name, const DataTypes& data_types) {
  // The map uses the default comparison, which has no lookup by string_view, hence the temporary
  // string.
  return is_plain_type_name(name) || data_types.contains(std::string(name));
}

std::string_view definition_type(const json& definition) {
  if (!definition.is_object()) return {};
  auto it = definition.find("type");
  if (it == definition.end() || !it->is_string()) return {};
  // The view points into the definition's own string, so it is valid only while that JSON value
  // lives unchanged. Reading by reference matters: a copied string would be gone on return.
  return it->get_ref<const std::string&>();
}

// Sets the flags itself because generated properties are not passed through property_defaults. The
// callers pass the path of the element described, so "mtu_supported" carries the path ending in
// ".mtu", not one of its own.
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

// Works from the property's name, path and type, so these must be filled in first. One property
// can yield up to three meta properties; on a name clash the ones already generated stay in the
// maps.
base::Result<void> generate_meta_properties(const CMLProperty& q,
                                            std::map<std::string, CMLProperty>& generated,
                                            DataTypes& data_types, std::set<std::string>& names) {
  const std::string& p = q.element_name;
  const std::string& t = q.data_type;
  if (q.dynamic_support.value_or(false)) {
    std::string n = p + "_supported";
    if (auto r = add_generated_name(names, n); !r) return r;
    generated.insert_or_assign(n, meta_property(n, "boolean", q.element_path));
  }
  if (q.dynamic_range_constraints.value_or(false)) {
    // For an integer property "mtu" this gives "mtu_ranges", whose type is an array of
    // "mtu_dynamic_range_constraints_array_data_type_item" objects, each with a nullable integer
    // minValue and maxValue.
    std::string n = p + "_ranges";
    if (auto r = add_generated_name(names, n); !r) return r;
    const std::string a = p + "_dynamic_range_constraints_array_data_type";
    generated.insert_or_assign(n, meta_property(n, a, q.element_path));
    // Named by the property alone: the first property of this name in the walk defines them.
    if (!data_types.contains(a)) {
      const std::string item = a + "_item";
      // The doubled inner braces make "items" an object with one member; with single braces the
      // JSON library would build a two-element array.
      data_types.emplace(a, json{{"type", "array"}, {"items", {{"type", item}}}});
      data_types.insert_or_assign(item, json{{"type", "object"},
                                             {"properties",
                                              {{"maxValue", {{"nullable", true}, {"type", t}}},
                                               {"minValue", {{"nullable", true}, {"type", t}}}}}});
    }
  }
  if (q.dynamic_value_constraints.value_or(false)) {
    // An integer property "mtu" gets "mtu_values", typed as a plain array of integers, so no
    // separate item type is needed.
    std::string n = p + "_values";
    if (auto r = add_generated_name(names, n); !r) return r;
    const std::string v = p + "_dynamic_value_constraints_data_type";
    generated.insert_or_assign(n, meta_property(n, v, q.element_path));
    if (!data_types.contains(v))
      data_types.emplace(v, json{{"type", "array"}, {"items", {{"type", t}}}});
  }
  return {};
}

void insert_meta_properties(std::map<std::string, CMLProperty>& properties,
                            std::map<std::string, CMLProperty>&& generated) {
  // Map keys are const, so the name is copied and only the record is moved. Clearing afterwards
  // drops the moved-from records.
  for (auto& [name, prop] : generated) properties.insert_or_assign(name, std::move(prop));
  generated.clear();
}

namespace {

// The names and the generated meta properties of one entity's members, collected while its
// sub-entities, properties and actions are checked.
struct Members {
  std::set<std::string> names;
  std::map<std::string, CMLProperty> generated;
};

// Each sub-entity's whole subtree is checked before its name enters the set; one with dynamic
// support gives the entity the meta property "<name>_supported".
base::Result<void> check_sub_entities(CMLEntity& e, Members& m, DataTypes& data_types) {
  for (auto& [subName, sub] : e.entities) {
    // The recursion also completes the child: its element_path and defaulted dynamic_support are
    // read below. Types generated in the subtree are in data_types before this entity's properties
    // are checked.
    if (auto r = check_entity(sub, subName, e.element_path, data_types); !r) return r;
    if (auto r = add_name(m.names, subName, e.element_path); !r) return r;
    // The parent generates this meta property, so dynamic support on the root entity, which has no
    // parent here, yields none.
    if (sub.dynamic_support.value_or(false)) {
      std::string n = subName + "_supported";
      if (auto r = add_generated_name(m.names, n); !r) return r;
      m.generated.insert_or_assign(n, meta_property(n, "boolean", sub.element_path));
    }
  }
  return {};
}

base::Result<void> check_properties(CMLEntity& e, Members& m, DataTypes& data_types) {
  for (auto& [propName, prop] : e.properties) {
    prop.element_name = propName;
    // Name, path and defaults must be set before the checks below, which print the path, and
    // before generate_meta_properties, which copies it.
    prop.element_path = fmt::format("{}.{}", e.element_path, propName);
    property_defaults(prop);
    if (!is_known_data_type(prop.data_type, data_types)) {
      return base::failf(
          "Data type used for the property doesn't exist (property: {}, data type: {})",
          prop.element_path, prop.data_type);
    }
    // A property without a collection has just become a singleton, so add or remove needs an
    // explicit map or list.
    if (is_singleton(prop.collection) && (prop.operations.add || prop.operations.remove)) {
      return base::failf("Singleton properties cannot have add/remove operations (property: {})",
                         prop.element_path);
    }
    if (auto r = add_name(m.names, propName, e.element_path); !r) return r;
    if (auto r = generate_meta_properties(prop, m.generated, data_types, m.names); !r) return r;
  }
  return {};
}

base::Result<void> check_actions(CMLEntity& e, Members& m, const DataTypes& data_types) {
  for (auto& [actName, act] : e.actions) {
    act.element_name = actName;
    act.element_path = fmt::format("{}.{}", e.element_path, actName);
    if (!act.deprecated) act.deprecated = false;
    // Both data types are optional and an absent one passes. By now data_types also holds the
    // types generated for this entity's properties, so an action can name those.
    if (act.request_data_type && !is_known_data_type(*act.request_data_type, data_types)) {
      return base::failf(
          "Data type used for the request data type doesn't exist (action: {}, data type: {})",
          act.element_path, *act.request_data_type);
    }
    if (act.response_data_type && !is_known_data_type(*act.response_data_type, data_types)) {
      return base::failf(
          "Data type used for the response data type doesn't exist (action: {}, data type: {})",
          act.element_path, *act.response_data_type);
    }
    if (auto r = add_name(m.names, actName, e.element_path); !r) return r;
  }
  return {};
}

// Every entity can be read (a file cannot give an entity a get operation of its own); set, add
// and remove get their fields checked, or the default fields when the file names none.
base::Result<void> check_operations(CMLEntity& e) {
  // Replaces whatever is there with a get that has an empty role list.
  e.operations.get = CMLGetOperation{};
  if (auto& set = e.operations.set) {
    if (set->fields) {
      if (auto r = check_set_fields(e, *set->fields); !r) return r;
    } else {
      // The first member is `required`, left absent here; the computed list goes into `optional`
      // and may be empty.
      set->fields = CMLOperationFields{std::nullopt, settable_members(e)};
    }
  }
  if (!e.operations.add && !e.operations.remove) return {};
  // The collection has been filled in by check_key_property, so an entity that left it out is
  // refused here as well.
  if (is_singleton(e.collection)) {
    return base::failf("Singleton entities cannot have add/remove operations (entity: {})",
                       e.element_path);
  }
  if (auto& add = e.operations.add) {
    if (add->fields) {
      for (const auto& f : add->fields->required.value_or(std::vector<std::string>{})) {
        if (auto r = check_add_field(e, f, true); !r) return r;
      }
      for (const auto& f : add->fields->optional.value_or(std::vector<std::string>{})) {
        if (auto r = check_add_field(e, f, false); !r) return r;
      }
    } else {
      // A map entity keyed by "name" with a settable property "mtu" gets required ["name"] and
      // optional ["mtu"]. A list entity has no key, so its required list is present but empty.
      std::vector<std::string> required;
      if (e.key_property) required.push_back(*e.key_property);
      add->fields = CMLOperationFields{std::move(required), settable_members(e)};
    }
  }
  return {};
}

}  // namespace

base::Result<void> check_entity(CMLEntity& e, const std::string& name, std::string_view parent_path,
                                DataTypes& data_types) {
  // Where the entity stands, and the defaults of its flags.
  e.element_name = name;
  // The path grows by one name per level: "net.v1" and "root" give "net.v1.root", which becomes
  // the parent path of its sub-entities. It is set first because the error texts print it.
  e.element_path = fmt::format("{}.{}", parent_path, name);
  if (!e.dynamic_support) e.dynamic_support = false;
  if (auto r = check_key_property(e, data_types); !r) return r;
  if (!e.notification) e.notification = false;
  // The one flag here that defaults to true.
  if (!e.global) e.global = true;
  if (!e.deprecated) e.deprecated = false;

  // Its members, each name once, with the meta properties they generate.
  Members members;
  if (auto r = check_sub_entities(e, members, data_types); !r) return r;
  if (auto r = check_properties(e, members, data_types); !r) return r;
  // From here on the entity's properties include the meta properties.
  insert_meta_properties(e.properties, std::move(members.generated));
  if (auto r = check_actions(e, members, data_types); !r) return r;

  // Comes last because field lists are resolved against the full set of properties and
  // sub-entities.
  return check_operations(e);
}

}  // namespace vantel_api::model
