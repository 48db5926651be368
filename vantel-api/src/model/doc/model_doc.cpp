/*
 * Turns one unit record into indented JSON text. write_unit_model_json calls unit_object, which
 * builds the whole tree as an ordered_json value and reaches the properties, actions and nested
 * entities through the other helpers. The ordered type keeps keys in insertion order, so the order
 * of the assignments here is the member order of the document and moving one changes the output.
 * Nothing reaches the caller's buffer until the complete text has been produced.
 */
#include "vantel-api/src/model/doc/model_doc.hpp"

namespace vantel_api::model::doc {
namespace {

using ojson = nlohmann::ordered_json;

// An absent flag becomes null and keeps its key, so a reader can tell "not stated" from false.
ojson optional_flag(const std::optional<bool>& v) { return v ? ojson(*v) : ojson(nullptr); }

ojson optional_text(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

// The explicit std::string copies the text of the enum value into the JSON node, so the node owns
// it.
ojson collection_value(const std::optional<CMLCollection>& c) {
  return c ? ojson(std::string(to_text(*c))) : ojson(nullptr);
}

// Only operations that are present get a key, so a record without any gives {} rather than five
// nulls. The order get, set, add, remove, trigger is fixed by the code below.
ojson operations_object(const CMLOperations& ops) {
  ojson o = ojson::object();
  if (ops.get) {
    ojson g = ojson::object();
    roles_entry(g, ops.get->roles);
    o["get"] = std::move(g);
  }
  if (ops.set) {
    ojson s = ojson::object();
    roles_entry(s, ops.set->roles);
    // A set without fields shows none; an add always shows them (null when absent).
    if (ops.set->fields) fields_entry(s, ops.set->fields);
    o["set"] = std::move(s);
  }
  if (ops.add) {
    ojson a = ojson::object();
    roles_entry(a, ops.add->roles);
    fields_entry(a, ops.add->fields);
    o["add"] = std::move(a);
  }
  if (ops.remove) {
    ojson r = ojson::object();
    roles_entry(r, ops.remove->roles);
    o["remove"] = std::move(r);
  }
  if (ops.trigger) {
    ojson t = ojson::object();
    roles_entry(t, ops.trigger->roles);
    o["trigger"] = std::move(t);
  }
  return o;
}

ojson property_object(const CMLProperty& p) {
  ojson o = ojson::object();
  o["short_description"] = p.short_description;
  o["collection"] = collection_value(p.collection);
  o["data_type"] = p.data_type;
  o["nullable"] = optional_flag(p.nullable);
  o["dynamic_support"] = optional_flag(p.dynamic_support);
  o["dynamic_range_constraints"] = optional_flag(p.dynamic_range_constraints);
  o["dynamic_value_constraints"] = optional_flag(p.dynamic_value_constraints);
  o["backup"] = optional_flag(p.backup);
  o["notification"] = optional_flag(p.notification);
  // Unlike the flags around it, this key is left out when absent instead of being written as null.
  // key_property of an entity is treated the same way.
  if (p.ref_value_loc) o["ref_value_loc"] = *p.ref_value_loc;
  o["deprecated"] = optional_flag(p.deprecated);
  o["operations"] = operations_object(p.operations);
  o["is_meta_property"] = p.is_meta_property;
  return o;
}

ojson action_object(const CMLAction& a) {
  ojson o = ojson::object();
  o["short_description"] = a.short_description;
  o["request_data_type"] = optional_text(a.request_data_type);
  o["response_data_type"] = optional_text(a.response_data_type);
  o["operations"] = operations_object(a.operations);
  o["deprecated"] = optional_flag(a.deprecated);
  return o;
}

// Recursion follows the entity tree, whose depth the YAML reader already bounds.
ojson entity_object(const CMLEntity& e) {
  ojson o = ojson::object();
  o["short_description"] = e.short_description;
  o["collection"] = collection_value(e.collection);
  if (e.key_property) o["key_property"] = *e.key_property;
  o["notification"] = optional_flag(e.notification);
  o["dynamic_support"] = optional_flag(e.dynamic_support);
  o["global"] = optional_flag(e.global);
  o["deprecated"] = optional_flag(e.deprecated);
  // The three child tables are written even when empty, as {}, so a reader can rely on the keys
  // being there.
  ojson props = ojson::object();
  for (const auto& [name, p] : e.properties) props[name] = property_object(p);
  o["properties"] = std::move(props);
  ojson actions = ojson::object();
  for (const auto& [name, a] : e.actions) actions[name] = action_object(a);
  o["actions"] = std::move(actions);
  ojson subs = ojson::object();
  for (const auto& [name, s] : e.entities) subs[name] = entity_object(s);
  o["entities"] = std::move(subs);
  o["operations"] = operations_object(e.operations);
  return o;
}

ojson unit_object(const CMLConfUnit& u) {
  ojson o = ojson::object();
  o["id"] = u.id;
  o["name"] = u.name;
  o["version"] = u.version;
  o["state"] = std::string(to_text(u.state));
  o["function_team"] = u.function_team;
  o["short_description"] = u.short_description;
  o["dependencies"] = u.dependencies;
  o["backup_restore"] = optional_flag(u.backup_restore);
  o["root_entity"] = entity_object(u.root_entity);
  ojson types = ojson::object();
  // Each definition keeps the byte-sorted member order it has as a `json` value.
  for (const auto& [name, def] : u.data_types) types[name] = ojson(def);
  o["data_types"] = std::move(types);
  ojson dbus = ojson::object();
  dbus["bus_name"] = u.backend.dbus.bus_name;
  dbus["object"] = u.backend.dbus.object;
  ojson backend = ojson::object();
  backend["dbus"] = std::move(dbus);
  o["backend"] = std::move(backend);
  return o;
}

}  // namespace

base::Result<void> write_unit_model_json(const CMLConfUnit& unit, std::string& out) {
  std::string text;
  try {
    // The default dump mode is strict and throws on malformed UTF-8 in any string of the tree.
    // Dumping into a local keeps a failure from leaving half a document in the caller's buffer.
    text = unit_object(unit).dump(2);
  } catch (const nlohmann::json::exception& e) {
    // dump refuses texts that are not valid UTF-8.
    return base::fail(std::string("model document: ") + e.what());
  }
  // Appending, not assigning, keeps what the caller has already written: "prefix" becomes
  // "prefix{...".
  out.append(text);
  return {};
}

}  // namespace vantel_api::model::doc
