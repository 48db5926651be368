/*
 * Builds the JSON schemas of a unit from its data types and element tree, then turns the finished
 * object into a read-only store that can be looked up by reference. Generation starts at
 * generate_schema_store, which writes the data type schemas first and then walks the tree once per
 * operation, with every step adding named members to one shared `json` object. That order matters,
 * because later steps look in the object to see whether a data type has a "-set" form.
 * SchemaStore::create then takes the object over, compiles its patterns, and binds references to
 * addresses inside it, so the schemas must not change afterwards.
 */
#include "vantel-api/src/model/schema_store.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "vantel-api/src/model/model_operations.hpp"

namespace vantel_api::model {
namespace {

constexpr std::string_view kDatatypePrefix = "datatype.";

// An absent list contains no name, so callers need not test for one first.
bool contains_name(const std::optional<std::vector<std::string>>& list, const std::string& name) {
  return list && std::find(list->begin(), list->end(), name) != list->end();
}

// The field lists of the entity's set or add operation; an absent list counts as empty.
struct FieldLists {
  // Both pointers lead into the entity node, so a FieldLists must not outlive the node it was
  // taken from.
  const std::optional<std::vector<std::string>>* required = nullptr;
  const std::optional<std::vector<std::string>>* optional = nullptr;
};

// Only set and add have field lists. For any other operation, or when the entity lacks the
// operation or its fields, both pointers stay null.
FieldLists field_lists(const EntityNode& e, ModelOperation op) {
  const std::optional<CMLOperationFields>* fields = nullptr;
  if (op == ModelOperation::set && e.operations.set) fields = &e.operations.set->fields;
  if (op == ModelOperation::add && e.operations.add) fields = &e.operations.add->fields;
  if (fields == nullptr || !fields->has_value()) return {};
  return FieldLists{&(*fields)->required, &(*fields)->optional};
}

// Whether a member of an entity goes into the entity's own schema of this run.
bool is_member(const FieldLists& lists, ModelOperation op, const std::string& name) {
  // A set body is checked against the optional list alone; names in the required list have no
  // effect here.
  if (op == ModelOperation::set) return lists.optional && contains_name(*lists.optional, name);
  if (op == ModelOperation::add) {
    return (lists.required && contains_name(*lists.required, name)) ||
           (lists.optional && contains_name(*lists.optional, name));
  }
  // A get admits every name at this point. Properties do not rely on this answer in the get run:
  // the caller tests their own get operation instead.
  return true;
}

// Only an add body can demand members. A set body may leave out any of them, so this is false for
// set whatever the lists say.
bool is_required(const FieldLists& lists, ModelOperation op, const std::string& name) {
  return op == ModelOperation::add && lists.required && contains_name(*lists.required, name);
}

// The object is closed: with "additionalProperties" false, a member is accepted only once a caller
// has put it under "properties". Left as built here, the schema admits just the empty object, plus
// null when `nullable` is true.
json object_schema(bool nullable) {
  json s = json::object();
  s["type"] = nullable ? json::array({"object", "null"}) : json("object");
  s["properties"] = json::object();
  s["additionalProperties"] = false;
  return s;
}

json array_schema(bool nullable, json items) {
  json s = json::object();
  s["type"] = nullable ? json::array({"array", "null"}) : json("array");
  s["items"] = std::move(items);
  return s;
}

// The key of one item of a property collection: "id" (text) for a map, "idx" (integer) for a list.
std::pair<const char*, const char*> item_key(CMLCollection c) {
  return c == CMLCollection::List ? std::pair{"idx", "integer"} : std::pair{"id", "string"};
}

// Both members are mandatory and nothing else is admitted. For key "id", key type "string" and an
// integer value, {"id":"a","value":3} matches while {"id":"a"} does not.
json keyed_item_schema(const char* key, const char* key_type, json value) {
  json items = json::object();
  items["type"] = "object";
  items["properties"] =
      json::object({{key, json{{"type", key_type}}}, {"value", std::move(value)}});
  // json::array is spelled out because nlohmann's brace lists can read a pair whose first element
  // is a string as an object member.
  items["required"] = json::array({key, "value"});
  items["additionalProperties"] = false;
  return items;
}

// Looks at the raw definitions and not at the store, because data types are stored in name order:
// when "a" refers to "b", the schema of "b" has not been written yet. An unknown name counts as no
// container, which leaves its reference without a suffix.
bool is_container_definition(const std::map<std::string, json>& data_types,
                             const std::string& name) {
  auto it = data_types.find(name);
  if (it == data_types.end() || !it->second.is_object()) return false;
  auto type = it->second.find("type");
  return type != it->second.end() && type->is_string() && (*type == "object" || *type == "array");
}

// Turns one schema object of a data type definition into its stored form: a user type name
// becomes a reference, and "nullable" becomes a type list or a nullable oneOf.
void convert_type_member(json& o, SchemaContext context,
                         const std::map<std::string, json>& data_types) {
  auto type = o.find("type");
  if (type == o.end() || !type->is_string()) return;
  // The name is copied out because erasing "type" below invalidates the iterator, and both the
  // reference and the nullable branch still need the text.
  std::string y = type->get<std::string>();
  bool reference = !is_json_type_name(y);
  if (reference) {
    // The "-set" variant exists only for object and array types.
    std::string suffix = context == SchemaContext::set && is_container_definition(data_types, y)
                             ? std::string(context_suffix(context))
                             : std::string();
    o.erase("type");
    // In the set context, a member of type "addr" becomes {"$ref":"/datatype.addr-set"} if "addr"
    // is an object or array type, and {"$ref":"/datatype.addr"} otherwise.
    o["$ref"] = "/" + std::string(kDatatypePrefix) + y + suffix;
  }
  auto nullable = o.find("nullable");
  if (nullable == o.end()) return;
  // Anything but a boolean true counts as not nullable. The keyword itself is removed in both
  // cases, so it does not reach the stored schema.
  bool make_nullable = nullable->is_boolean() && nullable->get<bool>();
  o.erase(nullable);
  if (!make_nullable) return;
  // A reference has no "type" to extend, so null is offered as a second alternative:
  // {"$ref":"/datatype.addr"} becomes {"oneOf":[{"$ref":"/datatype.addr"},{"type":"null"}]}. A
  // built-in type simply gets a list such as ["integer","null"].
  if (reference) {
    json ref = o["$ref"];
    o.erase("$ref");
    o["oneOf"] = json::array({json{{"$ref", std::move(ref)}}, json{{"type", "null"}}});
  } else {
    o["type"] = json::array({y, "null"});
  }
}

// A data type definition is walked by its structure (the top level, "items", each member of
// "properties") rather than by every object holding a "type" member: a member that is itself
// named "type" is then converted like any other, instead of leaving a user type name in "type".
void convert_definition(json& s, SchemaContext context,
                        const std::map<std::string, json>& data_types, int depth = 0) {
  // Depths 0 to 32 are converted, which bounds the recursion; anything nested deeper keeps its
  // text as written. Values that are not objects, such as an "items" given as an array, are left
  // alone too.
  if (!s.is_object() || depth > 32) return;
  if (auto items = s.find("items"); items != s.end()) {
    convert_definition(*items, context, data_types, depth + 1);
  }
  if (auto props = s.find("properties"); props != s.end() && props->is_object()) {
    for (auto& [name, member] : props->items()) {
      convert_definition(member, context, data_types, depth + 1);
    }
  }
  convert_type_member(s, context, data_types);
}

}  // namespace

// ---- SchemaStore ----

base::Result<SchemaStore> SchemaStore::create(json schemas) {
  // Works in a fixed order: compile the patterns, freeze the JSON behind a shared pointer, then
  // bind references against it. A pattern that does not compile stops the work, and the error
  // names the schema that holds it.
  if (!schemas.is_object()) return base::fail("The schema store is not a JSON object");
  SchemaStore store;
  for (const auto& [name, schema] : schemas.items()) {
    if (auto r = store.patterns_->add_schema(schema); !r) {
      return base::fail(base::Error::wrap("Invalid pattern in schema '" + name + "'", r.error()));
    }
  }
  // From here on the JSON sits at a fixed heap address and is const. Pointers into it therefore
  // survive moving or copying the SchemaStore, which only passes shared pointers along.
  auto shared = std::make_shared<const json>(std::move(schemas));
  // This has to come before the loop below, since both callbacks go through resolve, which reads
  // schemas_. With the default empty store still in place, no reference would be found.
  store.schemas_ = shared;
  // References are bound once here; one that names nothing stays a violation of whatever value
  // reaches it, as the walk would report it.
  jsonschema::Resolver resolver =
      [&store, &shared](std::string_view ref) -> base::Result<jsonschema::ResolvedSchema> {
    auto target = store.resolve(ref);
    if (!target) return base::fail(target.error());
    return jsonschema::ResolvedSchema{shared, *target};
  };
  auto prepared = std::make_shared<jsonschema::PreparedSchemas>();
  auto plan = std::make_shared<StripPlan>();
  // The callback captures the local store by reference, so it may only be called before this
  // function returns. An unresolved reference is reported as null here, not as an error.
  StripPlan::Lookup lookup = [&store](std::string_view ref) -> const json* {
    auto target = store.resolve(ref);
    return target ? *target : nullptr;
  };
  // The loop walks the shared copy and not the moved-from parameter, so the schemas handed over
  // are the very members that resolve returns.
  for (const auto& [name, schema] : shared->items()) {
    prepared->add(shared, schema, resolver, *store.patterns_);
    plan->add(schema, lookup);
  }
  store.prepared_ = std::move(prepared);
  store.strip_plan_ = std::move(plan);
  return store;
}

// The returned pointer leads into schemas_ and is valid only as long as some SchemaStore still
// shares that JSON. It need not name a whole schema: "/a/type" reaches the "type" text inside
// schema "a".
base::Result<const json*> SchemaStore::resolve(std::string_view reference) const {
  // The empty pointer would name the store itself, which is no schema.
  if (reference.empty()) return base::fail("empty schema reference");
  // "/" + a name without "/" or "~" is one member: no pointer to parse (every request has one).
  if (reference.front() == '/' && reference.find_first_of("/~", 1) == std::string_view::npos) {
    // Names such as "u.v1.e-set" hold dots and dashes but neither "/" nor "~", so they take this
    // short way. The text after the slash is then the member name itself, with nothing to
    // unescape.
    auto it = schemas_->find(reference.substr(1));
    if (it == schemas_->end()) return base::fail("no schema of that name");
    return &*it;
  }
  try {
    json::json_pointer pointer{std::string(reference)};
    // Testing first turns an ordinary miss into a plain failure, without going through the
    // exception that `at` would throw.
    if (!schemas_->contains(pointer)) return base::fail("no schema of that name");
    return &schemas_->at(pointer);
  } catch (const json::exception& e) {
    // A text that is no JSON Pointer ("~2", no leading "/") or an odd array index.
    return base::fail(std::string("not a schema reference: ") + e.what());
  }
}

// ---- the pieces ----

std::string_view context_suffix(SchemaContext context) noexcept {
  switch (context) {
    case SchemaContext::plain:
      return "";
    case SchemaContext::set:
      return "-set";
    case SchemaContext::add:
      return "-add";
  }
  // Reached only by a value outside the three enumerators, which is treated like plain.
  return "";
}

// This test decides between a built-in type and a reference throughout the generation. It is exact
// and case-sensitive, so "int" or "String" is taken for a user data type and becomes a reference
// such as "/datatype.int".
bool is_json_type_name(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 7> kNames{"null",   "array",   "number", "string",
                                                          "object", "boolean", "integer"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// The add context is read as set: a new item carries its values in their set form.
std::string datatype_ref(const json& store, std::string_view name, std::string_view prefix,
                         SchemaContext context) {
  std::string stored = std::string(kDatatypePrefix) + std::string(name);
  std::string out = std::string(prefix) + "/" + stored;
  // The data type schemas must already be in the store when this runs. If they were generated
  // later, the lookup would miss and set bodies would silently refer to the plain form. A name
  // that is missing altogether still gives a reference, which fails only when it is resolved.
  if (context != SchemaContext::plain && store.contains(stored + "-set")) out += "-set";
  return out;
}

void collect_key_paths(const json& value, std::string_view key, bool arrays_only,
                       const std::string& path, std::vector<std::string>& out) {
  if (!value.is_object()) return;
  for (const auto& [name, member] : value.items()) {
    // A matching member ends the search on its branch even when `arrays_only` rejects it. What
    // gets recorded is the path of the object that holds the key, not the path of the key.
    if (name == key) {
      if (!arrays_only || member.is_array()) out.push_back(path);
    } else {
      collect_key_paths(member, key, arrays_only, path + "/" + name, out);
    }
  }
}

std::vector<std::string> collect_key_paths(const json& value, std::string_view key,
                                           bool arrays_only) {
  std::vector<std::string> out;
  collect_key_paths(value, key, arrays_only, "", out);
  return out;
}

// Stores one schema per scalar data type and two per object or array type. On failure the store
// keeps the entries written so far, so the caller has to discard it.
base::Result<void> generate_datatype_schemas(json& store,
                                             const std::map<std::string, json>& data_types) {
  for (const auto& [name, definition] : data_types) {
    for (SchemaContext context : {SchemaContext::plain, SchemaContext::set}) {
      auto type = definition.is_object() ? definition.find("type") : definition.end();
      bool container = definition.is_object() && type != definition.end() && type->is_string() &&
                       (*type == "object" || *type == "array");
      // Scalar types have no "-set" form. This must agree with is_container_definition, or
      // references would name schemas that were never stored.
      if (context == SchemaContext::set && !container) continue;
      // Each variant starts from its own copy, because the original definitions are still
      // consulted while other data types are converted.
      json s = definition;
      // Only the description at the top level is dropped; those of nested members stay.
      if (s.is_object()) s.erase("description");
      convert_definition(s, context, data_types);
      auto top = s.is_object() ? s.find("type") : s.end();
      // The check runs after the conversion, so it sees the converted "type". A definition whose
      // own type is another data type has become a "$ref" by now, and a nullable one has a type
      // list; both are refused along with a missing type.
      if (!s.is_object() || top == s.end() || !top->is_string()) {
        return base::fail("Invalid datatype type field");
      }
      if (*top == "object") {
        s["additionalProperties"] = false;
        // A value that is read must carry every declared member, while the "-set" form gets no
        // generated list, so a partial object can pass. Properties "b" and "a" give "required":
        // ["a","b"], replacing any list in the definition.
        if (context == SchemaContext::plain) {
          json required = json::array();
          if (auto props = s.find("properties"); props != s.end() && props->is_object()) {
            for (const auto& [member, unused] : props->items()) required.push_back(member);
          }
          s["required"] = std::move(required);  // json objects iterate in byte order
        }
      }
      store[std::string(kDatatypePrefix) + name + std::string(context_suffix(context))] =
          std::move(s);
    }
  }
  return {};
}

json property_value_schema(const PropertyNode& node, const json& store, SchemaContext context) {
  // A dynamic property admits null even when it is not declared nullable.
  bool nullable = node.nullable || node.dynamic_support;
  if (is_json_type_name(node.data_type)) {
    return json{{"type", nullable ? json::array({node.data_type, "null"}) : json(node.data_type)}};
  }
  json ref = json{{"$ref", datatype_ref(store, node.data_type, "", context)}};
  if (!nullable) return ref;
  return json{{"oneOf", json::array({std::move(ref), json{{"type", "null"}}})}};
}

// Writes the schemas of the property's own endpoints, whether or not the surrounding entity lists
// it as a member. Operations the property does not have leave no entry.
void generate_property_schemas(const PropertyNode& node, json& store, const std::string& full_name,
                               ModelOperation op) {
  bool collection = node.collection != CMLCollection::Singleton;
  auto [key, key_type] = item_key(node.collection);
  bool read_or_set = (op == ModelOperation::get && node.operations.get) ||
                     (op == ModelOperation::set && node.operations.set);
  if (read_or_set) {
    SchemaContext context = op == ModelOperation::get ? SchemaContext::plain : SchemaContext::set;
    json value = property_value_schema(node, store, context);
    if (op == ModelOperation::get && collection) {
      // `value` is copied here because it is moved into the item schema below. The array as a
      // whole admits null only for a dynamic property, whereas a merely nullable one allows null
      // just inside each item.
      store[full_name] =
          array_schema(node.dynamic_support, keyed_item_schema(key, key_type, value));
    }
    // For a property "u.e.p", a singleton gives "u.e.p" on get and "u.e.p-set" on set; a
    // collection gives "u.e.p-item" and "u.e.p-set-item".
    store[full_name + std::string(context_suffix(context)) + (collection ? "-item" : "")] =
        std::move(value);
  }
  if (op == ModelOperation::add && node.operations.add) {
    // A new item is named by its key text, whatever the collection kind.
    store[full_name + "-add"] =
        keyed_item_schema("id", "string", property_value_schema(node, store, SchemaContext::set));
  }
}

// The request goes under the name with "-set" and the response under the bare name. Both are
// always written, and a missing type becomes a schema that admits only null.
void generate_action_schemas(const ActionNode& node, json& store, const std::string& full_name) {
  auto schema_of = [&](const std::optional<std::string>& type, SchemaContext context) {
    if (!type) return json{{"type", "null"}};
    if (is_json_type_name(*type)) return json{{"type", *type}};
    return json{{"$ref", datatype_ref(store, *type, "", context)}};
  };
  store[full_name + "-set"] = schema_of(node.request_data_type, SchemaContext::set);
  store[full_name] = schema_of(node.response_data_type, SchemaContext::plain);
}

// Makes the schemas of this entity and then of everything below it. Members are linked by name
// while their own schemas may still be missing, so a reference can be written before its target
// exists.
void generate_entity_schemas(const EntityNode& node, json& store, const std::string& full_name,
                             ModelOperation op) {
  if (op == ModelOperation::remove) return;
  if (op == ModelOperation::trigger) {
    // A trigger run descends through the sub-entities and writes only action schemas; it touches
    // neither properties nor entity schemas.
    for (const auto& [name, sub] : node.entities) {
      generate_entity_schemas(sub, store, full_name + "." + name, op);
    }
    for (const auto& [name, action] : node.actions) {
      generate_action_schemas(action, store, full_name + "." + name);
    }
    return;
  }
  SchemaContext context = op == ModelOperation::get   ? SchemaContext::plain
                          : op == ModelOperation::set ? SchemaContext::set
                                                      : SchemaContext::add;
  std::string suffix(context_suffix(context));
  // A new item carries its sub-entities and collection members in their set form.
  std::string member_suffix = op == ModelOperation::add ? "-set" : suffix;
  bool collection = node.collection != CMLCollection::Singleton;
  bool has_subs = !node.entities.empty();
  // For a collection "u.e", the schema of one element is "u.e-item" on get, "u.e-set-item" on set
  // and "u.e-add" on add. A singleton has no "-item" part.
  std::string n = full_name + suffix;
  std::string item = collection && op != ModelOperation::add ? "-item" : "";
  // The get run makes a schema even for an entity without a get operation. Its parent links every
  // sub-entity in that run, and the link would otherwise lead nowhere.
  bool made = op == ModelOperation::get || (op == ModelOperation::set && node.operations.set) ||
              (op == ModelOperation::add && node.operations.add);
  FieldLists lists = field_lists(node, op);

  // References into the store: std::map nodes stay where they are while other names are added.
  json* own = nullptr;
  json* own_nonrec = nullptr;
  json* array = nullptr;
  json* array_nonrec = nullptr;
  if (made) {
    own = &(store[n + item] = object_schema(node.dynamic_support));
    // The copy is taken while "properties" is still empty. Afterwards it is filled separately,
    // with properties but not with sub-entities, which is what sets the "-nonrec" form apart.
    if (op == ModelOperation::get && has_subs) own_nonrec = &(store[n + item + "-nonrec"] = *own);
    if (op == ModelOperation::add) (*own)["required"] = json::array();
    if (op == ModelOperation::get && collection) {
      // Elements of the array never admit null, even when the entity is dynamic; only the array
      // itself and the "-item" schema do.
      json items = object_schema(false);
      if (node.collection == CMLCollection::List) {
        items["properties"]["idx"] = json{{"type", "integer"}};
        items["required"] = json::array({"idx"});
      }
      array = &(store[n] = array_schema(node.dynamic_support, std::move(items)));
      // Copied after "idx" has been added, so that the form without sub-entities demands it too,
      // but before any member is filled in.
      if (has_subs) array_nonrec = &(store[n + "-nonrec"] = *array);
    }
  }

  for (const auto& [name, sub] : node.entities) {
    std::string x = full_name + "." + name;
    if (made && is_member(lists, op, name)) {
      json member = json{{"$ref", "/" + x + member_suffix}};
      // The two "-nonrec" schemas are deliberately left out in this loop.
      if (array != nullptr) (*array)["items"]["properties"][name] = member;
      (*own)["properties"][name] = std::move(member);
      if (is_required(lists, op, name)) (*own)["required"].push_back(name);
    }
    // The descent does not depend on membership: a sub-entity that this entity does not list, or
    // that sits below an entity without the operation, still gets the schemas of its own
    // operations.
    generate_entity_schemas(sub, store, x, op);
  }

  for (const auto& [name, prop] : node.properties) {
    std::string x = full_name + "." + name;
    bool member = made && (op == ModelOperation::get ? prop.operations.get.has_value()
                                                     : is_member(lists, op, name));
    if (member) {
      // A singleton's schema is written in place. In the get run a collection property is
      // referenced instead, because its array schema is stored under its own name.
      json value =
          prop.collection != CMLCollection::Singleton
              ? json{{"$ref", "/" + x + member_suffix}}
              : property_value_schema(prop, store,
                                      context == SchemaContext::add ? SchemaContext::set : context);
      if (array != nullptr) (*array)["items"]["properties"][name] = value;
      if (own_nonrec != nullptr) (*own_nonrec)["properties"][name] = value;
      if (array_nonrec != nullptr) (*array_nonrec)["items"]["properties"][name] = value;
      (*own)["properties"][name] = std::move(value);
      if (is_required(lists, op, name)) (*own)["required"].push_back(name);
    }
    generate_property_schemas(prop, store, x, op);
  }
}

namespace {

// Gives no value for a property that is not marked for backup, so that the caller can leave it
// out.
std::optional<json> backup_property_schema(const PropertyNode& p) {
  if (!p.backup) return std::nullopt;
  // The plain variant never looks into the store.
  static const json kEmptyStore = json::object();
  json value = property_value_schema(p, kEmptyStore, SchemaContext::plain);
  if (p.collection == CMLCollection::Singleton) return value;
  auto [key, key_type] = item_key(p.collection);
  return array_schema(false, keyed_item_schema(key, key_type, std::move(value)));
}

json backup_skeleton(CMLCollection c) {
  if (c == CMLCollection::Singleton) return object_schema(false);
  return array_schema(false, object_schema(false));
}

// The schema comes into being only when a first part is added, so a subtree without marked
// properties yields nothing and its parent omits it. If only "p" in "a.b" is marked, the result
// nests a, b and p, and the closed objects refuse every other member.
std::optional<json> backup_entity_schema(const EntityNode& e) {
  std::optional<json> result;
  auto add_part = [&](const std::string& name, json part) {
    if (!result) result = backup_skeleton(e.collection);
    // For a collection the members describe one element, so they go under "items" and not under
    // the array itself.
    json& target = e.collection == CMLCollection::Singleton ? (*result)["properties"]
                                                            : (*result)["items"]["properties"];
    target[name] = std::move(part);
  };
  for (const auto& [name, p] : e.properties) {
    if (auto part = backup_property_schema(p)) add_part(name, std::move(*part));
  }
  for (const auto& [name, sub] : e.entities) {
    if (auto part = backup_entity_schema(sub)) add_part(name, std::move(*part));
  }
  return result;
}

}  // namespace

void generate_backup_schema(const EntityNode& root, json& store) {
  store[entity_full_name(root) + "-backup"] = backup_entity_schema(root).value_or(json::object());
}

// Ties the generation together. The data types must come first, since the entity runs ask the
// store which of them have a "-set" form.
base::Result<SharedSchemaStore> generate_schema_store(const CMLConfUnit& unit,
                                                      const EntityNode& root) {
  json store = json::object();
  if (auto r = generate_datatype_schemas(store, unit.data_types); !r) return base::fail(r.error());
  // The root's full name is the unit name, as every schema id computes it from the path.
  std::string unit_name = entity_full_name(root);
  for (ModelOperation op :
       {ModelOperation::get, ModelOperation::set, ModelOperation::add, ModelOperation::trigger}) {
    generate_entity_schemas(root, store, unit_name, op);
  }
  // An absent backup_restore counts as false, and the store then has no "-backup" member.
  if (unit.backup_restore.value_or(false)) generate_backup_schema(root, store);
  auto created = SchemaStore::create(std::move(store));
  if (!created) return base::fail(created.error());
  // The generators only refer to schemas they make; a reference left open would fail every
  // request that reaches it, so the unit is refused here instead.
  if (created->prepared().unresolved() != 0) {
    return base::fail("The schema store refers to a schema it does not hold");
  }
  return std::make_shared<const SchemaStore>(std::move(*created));
}

}  // namespace vantel_api::model
