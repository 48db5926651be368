/*
 * Builds OpenAPI 3.0.3 documents as JSON, one from a unit's model tree and stored schemas and a
 * fixed one for the device. For a unit, the shared responses, parameters and datatype schemas go
 * in first; the builder then walks the entities from the root down, adding paths and operations,
 * and brings in other stored schemas the first time an operation needs them. Stored schemas are
 * copied and converted to the 3.0 dialect on the way in, so the store stays unchanged. A path item
 * has to be created before its operations, because creating it replaces what was there.
 */
#include "vantel-api/src/openapi/openapi.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vantel-api/src/model/model_operations.hpp"
#include "vantel-api/src/model/request_validation.hpp"
#include "vantel-api/src/model/schema_store.hpp"

namespace vantel_api::openapi {
namespace {

using model::CMLCollection;
using model::SchemaContext;

// Has no trailing slash because the references appended to it bring their own leading one: "/x"
// gives "#/components/schemas/x".
constexpr std::string_view kSchemas = "#/components/schemas";

json ref_to(std::string text) { return json{{"$ref", std::move(text)}}; }
// The code has to be one of the responses that unit_openapi registers (200, 201, 400, 403, 404,
// 409, 413), otherwise the reference points nowhere.
json response_ref(std::string_view code) {
  return ref_to("#/components/responses/" + std::string(code));
}
json param_ref(std::string_view name) {
  return ref_to("#/components/parameters/" + std::string(name));
}
// A brace means that the path holds an "{idN}" placeholder. Such a path can name an item that does
// not exist, so its operations also document a 404.
bool has_brace(const std::string& path) { return path.find('{') != std::string::npos; }

// Keywords whose value maps names (of properties, of definitions) to schemas: the map itself is
// no schema, and a name in it may well be a keyword's, such as a member named "type".
bool maps_names_to_schemas(std::string_view keyword) {
  return keyword == "properties" || keyword == "patternProperties" || keyword == "definitions" ||
         keyword == "$defs" || keyword == "dependentSchemas";
}
// Keywords whose value is an instance, not a schema.
bool holds_instance(std::string_view keyword) {
  return keyword == "default" || keyword == "const" || keyword == "example";
}

// Calls `visit` on every schema inside `schema` (itself included) that has the keyword `key`
// (with `arrays_only`, one whose value is an array). Members are entered in key order, only when
// they are objects and not the searched keyword itself; arrays are never entered. A map of names
// is entered by its values, which are schemas, never visited as one. The stored schemas put a
// nullable reference's target inside an array ("oneOf"), which is why the rule on arrays matters.
base::Result<void> walk_key(json& schema, std::string_view key, bool arrays_only,
                            const std::function<base::Result<void>(json&)>& visit, int depth = 0) {
  // A schema may also be a plain boolean, which has no keywords to find, so this is a normal end
  // and not an error.
  if (!schema.is_object()) return {};
  // The stored schemas are shallow; the limit only keeps a broken one from exhausting the stack.
  if (depth > 256) return base::fail("Schema nested too deeply");
  // The visit runs before the loop over the members because it may erase or add keys of this
  // object, as the "oneOf" conversion does. The iterator is not used again after the call.
  if (auto it = schema.find(key); it != schema.end() && (!arrays_only || it->is_array())) {
    if (auto r = visit(schema); !r) return r;
  }
  for (auto& [k, member] : schema.items()) {
    // This test applies to keywords, not to the names inside a map. When searching for "type" in
    // {"properties": {"type": {"type": ["string", "null"]}}}, the outer "properties" is entered by
    // its values, so the schema of the member called "type" is still visited.
    if (k == key || !member.is_object() || holds_instance(k)) continue;
    if (maps_names_to_schemas(k)) {
      for (auto& [name, sub] : member.items()) {
        if (auto r = walk_key(sub, key, arrays_only, visit, depth + 1); !r) return r;
      }
      continue;
    }
    if (auto r = walk_key(member, key, arrays_only, visit, depth + 1); !r) return r;
  }
  return {};
}

using Kinds = std::vector<CMLCollection>;

// Adds paths and operations to one unit document. It holds references, so the store and the
// document must outlive it, and it writes straight into the caller's document.
struct Builder {
  const json& store;
  json& doc;

  // Creates the entry if it is missing. The returned reference is used at once by the callers and
  // not kept while other paths are added.
  json& path_item(const std::string& path) { return doc["paths"][path]; }

  // Declares one path parameter per enclosing collection, outermost first. Parameter "idK"
  // describes kinds[K - 1], the same numbering that add_path_items uses for the placeholders, so
  // the two must change together. With kinds holding a single List, the result is one integer
  // parameter "id1". Without collections no "parameters" key is written.
  void add_item_parameters(const std::string& path, const Kinds& kinds) {
    if (kinds.empty()) return;
    json params = json::array();
    for (std::size_t k = 1; k <= kinds.size(); ++k) {
      params.push_back(
          {{"in", "path"},
           {"name", "id" + std::to_string(k)},
           {"required", true},
           {"description", "This parameter specifies an individual item in a collection"},
           {"schema", {{"type", kinds[k - 1] == CMLCollection::List ? "integer" : "string"}}}});
    }
    path_item(path)["parameters"] = std::move(params);
  }

  // Creates the item for the path itself and, for a collection, for one element of it, and returns
  // the path below which children belong. `kinds` is changed: a collection appends itself, so the
  // children see one more parameter. With one kind already present, a collection at
  // "/u/v1/a/{id1}/b" declares id1 there and returns "/u/v1/a/{id1}/b/{id2}", which declares id1
  // and id2. The item path is returned even when `make_item` is false.
  std::string add_path_items(const std::string& path, Kinds& kinds, CMLCollection kind,
                             const std::string& name, const std::string& description,
                             bool make_path, bool make_item) {
    if (make_path) {
      // The assignment replaces the whole entry, so operations and parameters added earlier to the
      // same path would be lost.
      path_item(path) =
          json{{"description", "This is the path for '" + name + "'. Description: " + description}};
      add_item_parameters(path, kinds);
    }
    if (kind == CMLCollection::Singleton) return path;
    kinds.push_back(kind);
    std::string item = path + "/{id" + std::to_string(kinds.size()) + "}";
    if (make_item) {
      path_item(item) =
          json{{"description",
                "This is the path for an individual item in the collection '" + name + "'"}};
      add_item_parameters(item, kinds);
    }
    return item;
  }

  // The data schema is embedded in the 200 response, while the error responses are shared
  // references. A backup has no "recursive" parameter, and its description leaves out `name`,
  // which may then be empty.
  void add_get_operation(const std::string& path, const std::string& tag, const std::string& name,
                         bool item, bool backup, json data) {
    json params = json::array();
    if (!backup) params.push_back(param_ref("recursive"));
    json responses = json::object();
    responses["200"] = openapi_success_response("OK", std::move(data));
    responses["403"] = response_ref("403");
    if (has_brace(path)) responses["404"] = response_ref("404");
    std::string description =
        backup ? std::string("Use this operation to backup this configuration unit")
               : "Use this operation to get the value of " +
                     std::string(item ? "an item in the collection " : "") + "'" + name + "'";
    path_item(path)["get"] = json{{"parameters", std::move(params)},
                                  {"responses", std::move(responses)},
                                  {"description", std::move(description)},
                                  {"tags", json::array({tag})}};
  }

  // The context picks the method and the success code: `set` gives PUT with 200, anything else
  // gives POST with 201 and an extra 409 for a conflict. Adding at "/u/v1/a/{id1}/b" therefore
  // documents 201, 400, 403, 404, 409 and 413. A restore is written as a `set`, hence as a PUT.
  void add_write_operation(SchemaContext context, const std::string& path, const std::string& tag,
                           const std::string& name, bool item, bool restore, json data) {
    const bool put = context == SchemaContext::set;
    json responses = json::object();
    for (std::string_view code : {put ? "200" : "201", "400", "403", "413"})
      responses[std::string(code)] = response_ref(code);
    if (has_brace(path)) responses["404"] = response_ref("404");
    if (!put) responses["409"] = response_ref("409");
    std::string description;
    if (restore)
      description = "Use this operation to restore this configuration unit";
    else if (put)
      description = "Use this operation to set " +
                    std::string(item ? "an item in the collection " : "") + "'" + name +
                    "' to a certain value";
    else
      description = "Use this operation to add an item to the collection '" + name + "'";
    path_item(path)[put ? "put" : "post"] =
        json{{"parameters", json::array({param_ref("strict")})},
             {"requestBody", openapi_request_body(std::move(data))},
             {"responses", std::move(responses)},
             {"description", std::move(description)},
             {"tags", json::array({tag})}};
  }

  // Lists the 404 without looking at the path, unlike the other operations. Callers pass the path
  // returned by add_path_items.
  void add_delete_operation(const std::string& path, const std::string& tag,
                            const std::string& name) {
    json responses = json::object();
    for (std::string_view code : {"200", "403", "404"})
      responses[std::string(code)] = response_ref(code);
    path_item(path)["delete"] = json{
        {"responses", std::move(responses)},
        {"description", "Use this operation to remove an item from the collection '" + name + "'"},
        {"tags", json::array({tag})}};
  }

  // A JSON type name is described inline, any other name by a reference. Nothing is added to the
  // components here, so the target must already be in the document; unit_openapi copies the
  // datatype schemas in before it starts the builder for this reason.
  json type_or_datatype(const std::string& type, SchemaContext context) const {
    if (model::is_json_type_name(type)) return json{{"type", type}};
    return ref_to(model::datatype_ref(store, type, kSchemas, context));
  }

  // An action is handled as a singleton, so it gets a single path and adds no placeholder, but
  // still declares those of the collections around it. Without a request type the body is
  // described with no "data" member; without a response type the shared 200 response is used.
  void add_action_operation(const model::ActionNode& action, const std::string& path,
                            const std::string& tag, Kinds kinds) {
    add_path_items(path, kinds, CMLCollection::Singleton, action.name, action.short_description,
                   true, false);
    std::optional<json> request;
    if (action.request_data_type)
      request = type_or_datatype(*action.request_data_type, SchemaContext::set);
    json responses = json::object();
    for (std::string_view code : {"400", "403", "413"})
      responses[std::string(code)] = response_ref(code);
    responses["200"] =
        action.response_data_type
            ? openapi_success_response(
                  "OK", type_or_datatype(*action.response_data_type, SchemaContext::plain))
            : response_ref("200");
    if (has_brace(path)) responses["404"] = response_ref("404");
    path_item(path)["put"] =
        json{{"parameters", json::array({param_ref("strict")})},
             {"requestBody", openapi_request_body(request)},
             {"responses", std::move(responses)},
             {"description", "Use this operation to trigger the action '" + action.name + "'"},
             {"tags", json::array({tag})}};
  }

  // Returns a reference to the entity's schema and makes sure that the schema is in the document.
  // For a collection, `item` selects the separately stored schema of one element, whose id ends in
  // "-item"; for a singleton `item` changes nothing.
  base::Result<json> entity_schema_ref(const model::EntityNode& entity, SchemaContext context,
                                       bool item) {
    const bool collection = entity.collection != CMLCollection::Singleton;
    std::string reference = model::entity_schema_id(entity, context);
    if (collection && item) reference += "-item";
    auto ref = openapi_component_schema(doc, store, reference);
    if (!ref) return ref;
    // A readable entity with sub-entities also gets a "links" member. It is added to the
    // document's copy, not to the store, and a repeated call just writes the same value again.
    if (context == SchemaContext::plain && !entity.entities.empty()) {
      // The first character is the slash that openapi_component_schema has already checked, so
      // what remains is the key of the component that it has just ensured.
      json* target = &doc["components"]["schemas"][reference.substr(1)];
      // The schema of a whole collection describes its elements under "items", so the links belong
      // one level deeper. Both "items" and its "properties" must be inline objects, or the build
      // of the document fails.
      if (collection && !item) {
        auto items = target->find("items");
        if (items == target->end() || !items->is_object())
          return base::fail("Schema '" + reference + "' has no items");
        target = &*items;
      }
      auto props = target->find("properties");
      if (props == target->end() || !props->is_object())
        return base::fail("Schema '" + reference + "' has no properties");
      (*props)["links"] = ref_to(std::string(kSchemas) + "/links");
    }
    return ref;
  }

  // A single value (a singleton, or one element of a collection) is described from its data type,
  // inline or by reference. A whole collection has a stored schema of its own, which is brought
  // into the components.
  base::Result<json> property_schema_ref(const model::PropertyNode& property, SchemaContext context,
                                         bool item) {
    if (property.collection == CMLCollection::Singleton || item) {
      const std::string& t = property.data_type;
      if (model::is_json_type_name(t)) {
        json s{{"type", t}};
        if (property.nullable) s["nullable"] = true;
        return s;
      }
      json r = ref_to(model::datatype_ref(store, t, kSchemas, context));
      if (!property.nullable) return r;
      // OpenAPI 3.0 ignores members next to a "$ref", so "nullable" would have no effect beside
      // it. Wrapping the reference in "allOf" lets both apply.
      return json{{"allOf", json::array({std::move(r)})}, {"nullable", true}};
    }
    return openapi_component_schema(doc, store, model::property_schema_id(property, context));
  }

  base::Result<void> add_property_paths(const model::PropertyNode& q, const std::string& path,
                                        const std::string& tag, Kinds kinds) {
    const auto& ops = q.operations;
    const bool collection = q.collection != CMLCollection::Singleton;
    // A path item is made just where an operation will use it: the plain path serves GET and, for
    // a collection, POST, or, for a singleton, PUT. A collection that supports nothing but removal
    // gets no plain path, just the item path with its DELETE. For a singleton add_path_items
    // returns before `make_item` matters.
    const bool make_path = ops.get || (collection ? ops.add.has_value() : ops.set.has_value());
    const bool make_item = ops.get || ops.set || ops.remove;
    const std::string item_path = add_path_items(path, kinds, q.collection, q.name,
                                                 q.short_description, make_path, make_item);
    if (ops.get) {
      auto s = property_schema_ref(q, SchemaContext::plain, false);
      if (!s) return std::unexpected(s.error());
      add_get_operation(path, tag, q.name, false, false, std::move(*s));
      if (collection) {
        auto i = property_schema_ref(q, SchemaContext::plain, true);
        if (!i) return std::unexpected(i.error());
        add_get_operation(item_path, tag, q.name, true, false, std::move(*i));
      }
    }
    if (ops.set) {
      // A set writes one value, so even for a collection the body is described by the element's
      // schema and the operation goes on the item path.
      auto s = property_schema_ref(q, SchemaContext::set, true);
      if (!s) return std::unexpected(s.error());
      if (collection)
        add_write_operation(SchemaContext::set, item_path, tag, q.name, true, false, std::move(*s));
      else
        add_write_operation(SchemaContext::set, path, tag, q.name, false, false, std::move(*s));
    }
    if (ops.add) {
      auto s = property_schema_ref(q, SchemaContext::add, false);
      if (!s) return std::unexpected(s.error());
      add_write_operation(SchemaContext::add, path, tag, q.name, false, false, std::move(*s));
    }
    if (ops.remove) add_delete_operation(item_path, tag, q.name);
    return {};
  }

  // Documents an entity and then everything below it, recursively. GET is present for every
  // entity; the other methods depend on its operations. `kinds` is taken by value, so a collection
  // added here reaches the children but not the siblings of this entity.
  base::Result<void> add_entity_paths(const model::EntityNode& e, const std::string& path,
                                      const std::string& tag, Kinds kinds) {
    const bool collection = e.collection != CMLCollection::Singleton;
    const std::string item_path =
        add_path_items(path, kinds, e.collection, e.name, e.short_description, true, true);
    auto get = entity_schema_ref(e, SchemaContext::plain, false);
    if (!get) return std::unexpected(get.error());
    add_get_operation(path, tag, e.name, false, false, std::move(*get));
    if (collection) {
      auto item = entity_schema_ref(e, SchemaContext::plain, true);
      if (!item) return std::unexpected(item.error());
      add_get_operation(item_path, tag, e.name, true, false, std::move(*item));
    }
    if (e.operations.set) {
      auto s = entity_schema_ref(e, SchemaContext::set, true);
      if (!s) return std::unexpected(s.error());
      add_write_operation(SchemaContext::set, collection ? item_path : path, tag, e.name,
                          collection, false, std::move(*s));
    }
    if (e.operations.add) {
      auto s = entity_schema_ref(e, SchemaContext::add, false);
      if (!s) return std::unexpected(s.error());
      add_write_operation(SchemaContext::add, path, tag, e.name, false, false, std::move(*s));
    }
    if (e.operations.remove) add_delete_operation(item_path, tag, e.name);
    // Children belong to one element, not to the collection: property "p" of a collection at
    // "/u/v1/a" is found at "/u/v1/a/{id1}/p".
    const std::string& base = collection ? item_path : path;
    // Each nested entity extends the tag with its name, such as "root.sub", while properties and
    // actions stay under the tag of the entity that owns them.
    for (const auto& [name, sub] : e.entities) {
      if (auto r = add_entity_paths(sub, base + "/" + name, tag + "." + name, kinds); !r) return r;
    }
    for (const auto& [name, q] : e.properties) {
      if (auto r = add_property_paths(q, base + "/" + name, tag, kinds); !r) return r;
    }
    for (const auto& [name, a] : e.actions) add_action_operation(a, base + "/" + name, tag, kinds);
    return {};
  }
};

// The copy of a stored schema as the document holds it.
base::Result<void> convert_copy(json& copy) {
  // To be run once per fresh copy: a second run would put the prefix in front of the references
  // again.
  if (auto r = rewrite_schema_refs(copy); !r) return r;
  if (auto r = convert_nullable_types(copy); !r) return r;
  drop_empty_required(copy);
  return {};
}

json error_schema() {
  return json{
      {"type", "object"},
      {"properties",
       {{"status", {{"type", "string"}}},
        {"error",
         {{"type", "object"},
          {"properties", {{"code", {{"type", "integer"}}}, {"message", {{"type", "string"}}}}}}}}}};
}

json links_schema() {
  return json{{"type", "array"},
              {"items",
               {{"type", "object"},
                {"properties", {{"rel", {{"type", "string"}}}, {"href", {{"type", "string"}}}}}}}};
}

// The device body: one object member per unit. OpenAPI 3.0 has no patternProperties, so the
// member names are not described here (the request validation still checks them).
json device_data_schema(bool require_member) {
  json s{{"type", "object"}, {"additionalProperties", {{"type", "object"}}}};
  // A restore needs at least one unit in its body, while the answer to a GET may be an empty
  // object.
  if (require_member) s["minProperties"] = 1;
  return s;
}

// The 200 response is written inline because the device document registers no shared responses.
json device_get_path_item(std::string_view text) {
  json responses = json::object();
  responses["200"] = openapi_success_response("OK", device_data_schema(false));
  return json{{"get",
               {{"description", "Use this operation to " + std::string(text) + " this device"},
                {"responses", std::move(responses)}}}};
}

}  // namespace

// Describes the envelope around every successful answer. Without `data` the schema has no "data"
// member at all, which suits operations that return nothing but a status.
json openapi_success_response(std::string_view description, const std::optional<json>& data) {
  json props{{"status", {{"type", "string"}}},
             {"information", {{"type", "array"}, {"items", {{"type", "string"}}}}},
             {"warnings", {{"type", "array"}, {"items", {{"type", "string"}}}}}};
  if (data) props["data"] = *data;
  json schema{{"type", "object"}, {"properties", std::move(props)}};
  return json{{"description", description},
              {"content", {{"application/json", {{"schema", std::move(schema)}}}}}};
}

// Refers to the "error" component, so a document that uses this must define it, as unit_openapi
// does.
json openapi_error_response(std::string_view description) {
  return json{
      {"description", description},
      {"content", {{"application/json", {{"schema", ref_to(std::string(kSchemas) + "/error")}}}}}};
}

// The keys are what param_ref refers to, so renaming one means changing the operations that use
// it. Unit and device documents share this set.
json openapi_parameters() {
  return json{
      {"strict",
       {{"in", "query"},
        {"name", "strict"},
        {"description", "This option determines if additional properties are allowed"},
        {"schema", {{"type", "boolean"}}}}},
      {"recursive",
       {{"in", "query"},
        {"name", "recursive"},
        {"description", "This option determines if the sub-entities shall be fetched recursively"},
        {"schema", {{"type", "boolean"}}}}}};
}

// The body is marked as required even without `data`; its schema is then an object with no
// described members.
json openapi_request_body(const std::optional<json>& data) {
  json props = json::object();
  if (data) props["data"] = *data;
  return json{{"description", "The request body has to be specified in JSON format"},
              {"required", true},
              {"content",
               {{"application/json",
                 {{"schema", {{"type", "object"}, {"properties", std::move(props)}}}}}}}};
}

// Prefixes each reference that the walk reaches, so "/x" becomes "#/components/schemas/x".
// References inside arrays are not reached, so those in a "oneOf" keep their stored form until
// convert_nullable_types handles them.
base::Result<void> rewrite_schema_refs(json& schema) {
  return walk_key(schema, "$ref", false, [](json& o) -> base::Result<void> {
    json& ref = o["$ref"];
    if (!ref.is_string()) return base::fail("Reference is not a text");
    ref = std::string(kSchemas) + ref.get<std::string>();
    return {};
  });
}

// OpenAPI 3.0 has no "null" type, so nullability moves into the "nullable" keyword. {"type":
// ["null", "integer"]} becomes {"type": "integer", "nullable": true}, while ["string", "integer"]
// is an error. A second pass does the same for nullable references.
base::Result<void> convert_nullable_types(json& schema) {
  auto types = walk_key(schema, "type", true, [](json& o) -> base::Result<void> {
    const json& list = o["type"];
    // A type name and "null", in either order.
    const json* pick = nullptr;
    if (!list.empty() && list[0] != "null") {
      if (list.size() < 2 || list[1] == "null") pick = &list[0];
    } else if (list.size() > 1 && list[1] != "null") {
      pick = &list[1];
    }
    if (pick == nullptr || !pick->is_string()) return base::fail("Type array without 'null' type");
    // Copied out first because `pick` points into the very array that the assignment replaces.
    json chosen = *pick;
    o["type"] = std::move(chosen);
    o["nullable"] = true;
    return {};
  });
  if (!types) return types;
  return walk_key(schema, "oneOf", true, [](json& o) -> base::Result<void> {
    // The target is read before "oneOf" is erased. It still lacks the component prefix, as the
    // reference rewriting does not enter arrays, so the prefix is added here exactly once.
    auto target = model::oneof_ref_target(o);
    if (!target) return std::unexpected(target.error());
    o.erase("oneOf");
    o["allOf"] = json::array({ref_to(std::string(kSchemas) + *target)});
    o["nullable"] = true;
    return {};
  });
}

// OpenAPI 3.0 demands at least one entry in a "required" list. Unlike walk_key this enters arrays
// too, and it goes by the key alone.
void drop_empty_required(json& schema) {
  if (schema.is_array()) {
    for (json& element : schema) drop_empty_required(element);
    return;
  }
  if (!schema.is_object()) return;
  // The array test spares a property that happens to be named "required", whose value is a schema
  // object. Erasing comes before the loop so that no iteration is under way.
  if (auto it = schema.find("required"); it != schema.end() && it->is_array() && it->empty())
    schema.erase(it);
  for (auto& [k, member] : schema.items()) drop_empty_required(member);
}

// Returns a reference to the stored schema and copies it into the components on first use. The
// reference must start with a slash: "/x" looks up "x" in the store. Schemas that the copy refers
// to are not followed.
base::Result<json> openapi_component_schema(json& document, const json& store,
                                            std::string_view reference) {
  if (reference.empty() || reference[0] != '/')
    return base::fail("Invalid schema reference '" + std::string(reference) + "'");
  const std::string name(reference.substr(1));
  json& schemas = document["components"]["schemas"];
  // A schema already present is left as it is, which keeps it from being converted twice and
  // preserves any "links" member added since.
  if (!schemas.contains(name)) {
    auto stored = store.find(name);
    if (stored == store.end())
      return base::fail("Schema '" + std::string(reference) + "' is not in the schema store");
    // The copy is stored after the conversion has succeeded, so a failure leaves no half-converted
    // schema in the document.
    json copy = *stored;
    if (auto r = convert_copy(copy); !r) return std::unexpected(r.error());
    schemas[name] = std::move(copy);
  }
  return ref_to(std::string(kSchemas) + "/" + name);
}

// Returns the complete document or the first error; on an error the partly built document is
// dropped. A unit without a schema store is refused at once.
base::Result<json> unit_openapi(const model::UnitModel& unit) {
  if (!unit.schema_store) return base::fail("The unit has no schema store");
  const json& store = unit.schema_store->schemas();
  json doc = json::object();
  doc["openapi"] = "3.0.3";
  doc["info"] = {
      {"title", unit.id}, {"version", unit.version}, {"description", unit.short_description}};
  doc["servers"] = json::array({{{"url", "/config/rest"}}});

  json responses = json::object();
  responses["200"] = openapi_success_response("OK", std::nullopt);
  responses["201"] = openapi_success_response("Created", std::nullopt);
  for (const auto& [code, text] : {std::pair{"400", "Bad Request"},
                                   {"403", "Forbidden"},
                                   {"404", "Not Found"},
                                   {"409", "Conflict"},
                                   {"413", "Payload Too Large"}})
    responses[code] = openapi_error_response(text);
  // Replaces the whole "components" object, so it has to come before any schema is added or a
  // reference to its members is taken.
  doc["components"] = {{"schemas", {{"error", error_schema()}, {"links", links_schema()}}},
                       {"responses", std::move(responses)},
                       {"parameters", openapi_parameters()}};
  doc["paths"] = json::object();

  json& schemas = doc["components"]["schemas"];
  for (const auto& [name, value] : store.items()) {
    // Takes in every datatype schema, used or not, because the builder refers to datatypes without
    // adding them. Other stored schemas wait until an operation asks for them.
    if (name.size() < 8 || name.compare(0, 8, "datatype") != 0) continue;
    json copy = value;
    if (auto r = convert_copy(copy); !r) return std::unexpected(r.error());
    schemas[name] = std::move(copy);
  }

  Builder b{store, doc};
  const std::string tag = unit.root.name;
  // A unit with id "net" and major version 1 is placed under "/net/v1".
  const std::string unit_path = "/" + unit.id + "/v" + std::to_string(unit.major);
  if (unit.backup_restore) {
    const std::string backup = unit_path + "/$backup";
    const std::string restore = unit_path + "/$restore";
    b.path_item(backup) = json::object();
    // Backup and restore share one schema, so the data that a backup returns has the form that a
    // restore accepts.
    auto ref = openapi_component_schema(doc, store, "/" + unit.root.name + "-backup");
    if (!ref) return std::unexpected(ref.error());
    b.add_get_operation(backup, tag, "", false, true, *ref);
    b.path_item(restore) = json::object();
    b.add_write_operation(SchemaContext::set, restore, tag, "", false, true, *ref);
  }
  // The root starts without enclosing collections, so the numbering of placeholders begins at id1
  // with the first collection met.
  if (auto r = b.add_entity_paths(unit.root, unit_path, tag, {}); !r)
    return std::unexpected(r.error());
  return doc;
}

// Needs no model or store and reports no errors, since its content is fixed. Its operations
// describe just the 200 response, so it defines no schemas or shared responses, only the
// parameters that "$restore" refers to.
json device_openapi() {
  json doc = json::object();
  doc["openapi"] = "3.0.3";
  doc["info"] = {{"title", "Device"}, {"version", "0.1"}};
  doc["servers"] = json::array({{{"url", "/config/rest"}}});
  doc["components"] = {{"parameters", openapi_parameters()}};
  json paths = json::object();
  paths["/$all"] = device_get_path_item("get all the configuration units in");
  paths["/$backup"] = device_get_path_item("backup");
  json responses = json::object();
  responses["200"] = openapi_success_response("OK", std::nullopt);
  paths["/$restore"] = {{"put",
                         {{"parameters", json::array({param_ref("strict")})},
                          {"requestBody", openapi_request_body(device_data_schema(true))},
                          {"responses", std::move(responses)},
                          {"description", "Use this operation to restore this device"}}}};
  doc["paths"] = std::move(paths);
  return doc;
}

}  // namespace vantel_api::openapi
