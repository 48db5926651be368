/*
 * Turns a parsed YAML tree into a `CMLConfUnit` by walking it with small tables of fields.
 * `read_conf_unit` is the entry point; a record reader builds a local object, binds its members to
 * setters in a `Field` array and passes that array to `read_record`, which matches the keys and
 * calls the setters. Setters call back into the readers for nested records, lists and maps, so
 * control descends with the document. Errors travel up as `Result` values and the first one ends
 * the read, so a caller gets a complete unit or an error, not a half-filled object.
 */
#include "vantel-api/src/model/cml_reader.hpp"

#include <fmt/format.h>

#include <functional>
#include <span>

#include "vantel-api/src/cmlparser/yaml_json.hpp"

namespace vantel_api::model {
namespace {

using cmlparser::position_text;
using cmlparser::resolve_scalar;
using cmlparser::yaml_to_json;
using nlohmann::json;

template <class T>
using Result = base::Result<T>;

// What a node holds, in the words of the shape errors.
std::string found(const YAML::Node& node) {
  // Containers are named by kind alone. Other nodes go through `resolve_scalar`, so the message
  // shows the value with the type the readers judged it by: `5` becomes "integer `5`".
  if (node.IsSequence()) return "sequence";
  if (node.IsMap()) return "map";
  auto v = resolve_scalar(node);
  // The message needs a word even when the scalar does not resolve, so that failure is absorbed
  // here and its own reason is not shown.
  if (!v) return "scalar";
  switch (v->type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v->get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v->dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v->dump());
    default:
      // `dump()` already quotes and escapes a string, so no backticks are added: `yes` is shown as
      // string "yes".
      return fmt::format("string {}", v->dump());
  }
}

base::Error invalid_type(const YAML::Node& node, std::string_view expected) {
  return base::Error(
      fmt::format("invalid type: {}, expected {}{}", found(node), expected, position_text(node)));
}

// A mapping key as text: scalar keys are their text as written (load_single_document has refused
// complex keys); a null key is the empty text.
std::string key_text(const YAML::Node& key) {
  return key.IsScalar() ? key.Scalar() : std::string();
}

// A null may come as a null node or as a scalar that resolves to null, and both count. A scalar
// that fails to resolve is not null here, so `read_record` still passes it to the field's reader,
// which reports the failure.
bool is_null(const YAML::Node& node) {
  if (node.IsNull()) return true;
  if (!node.IsScalar()) return false;
  auto v = resolve_scalar(node);
  return v && v->is_null();
}

// Accepts a scalar only if it resolves to a string; the text of a number or boolean is not taken
// as a substitute. A resolution failure keeps its own error, while a wrong type, a null or a
// container gets the "invalid type" message.
Result<std::string> read_text(const YAML::Node& node) {
  if (node.IsScalar()) {
    auto v = resolve_scalar(node);
    if (!v) return base::fail(v.error());
    if (v->is_string()) return v->get<std::string>();
  }
  return base::fail(invalid_type(node, "a string"));
}

Result<bool> read_flag(const YAML::Node& node) {
  if (node.IsScalar()) {
    auto v = resolve_scalar(node);
    if (!v) return base::fail(v.error());
    if (v->is_boolean()) return v->get<bool>();
  }
  return base::fail(invalid_type(node, "a boolean"));
}

// Keeps the order and the repeats of the sequence: `[viewer, viewer]` gives two elements. The
// first bad element ends the read and its error is returned as is, with nothing of the list kept.
// `T` has to be named at the call, since it cannot be deduced from a plain function passed as
// `std::function`.
template <class T>
Result<std::vector<T>> read_list(const YAML::Node& node,
                                 const std::function<Result<T>(const YAML::Node&)>& item) {
  if (!node.IsSequence()) return base::fail(invalid_type(node, "a sequence"));
  std::vector<T> out;
  for (const auto& n : node) {
    auto v = item(n);
    if (!v) return base::fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

Result<std::vector<std::string>> read_text_list(const YAML::Node& node) {
  return read_list<std::string>(node, read_text);
}

// Works in two stages: the node must be a string, then `fromText` must know that string. The
// stages fail differently: `5` is an "invalid type", while `root` as a role is an "unknown
// variant".
template <class E>
Result<E> read_enum(const YAML::Node& node, std::optional<E> (*fromText)(std::string_view) noexcept,
                    std::string_view variants) {
  auto t = read_text(node);
  // The error of `read_text` is replaced, because "expected a string" would not tell the user
  // which words are allowed.
  if (!t) return base::fail(invalid_type(node, fmt::format("one of {}", variants)));
  if (auto e = fromText(*t)) return *e;
  return base::failf("unknown variant `{}`, expected one of {}{}", *t, variants,
                     position_text(node));
}

// The list of variants here and in the two readers below only feeds the messages; `fromText`
// decides what is accepted. A new enum value needs both changed, or the message will no longer
// match what is accepted.
Result<CMLCollection> read_collection(const YAML::Node& n) {
  return read_enum<CMLCollection>(n, model::collection_from_text, "`singleton`, `map`, `list`");
}
Result<CMLRole> read_role(const YAML::Node& n) {
  return read_enum<CMLRole>(n, model::role_from_text, "`admin`, `operator`, `viewer`, `anonymous`");
}
Result<CMLState> read_state(const YAML::Node& n) {
  return read_enum<CMLState>(n, model::state_from_text,
                             "`alpha`, `beta`, `released`, `deprecated`");
}

// One field of a record: its key, whether the file must give it, and how its value is stored.
// `read` is called for a present, non-null value; a null value of an optional or defaulted field
// counts as absent, while for a required field it is read (and refused as the wrong type).
struct Field {
  // A view, not a copy, so the text must outlive the table; the tables here use string literals.
  std::string_view key;
  bool required;
  std::function<Result<void>(const YAML::Node&)> read;
};

// Goes through the entries in document order and stops at the first failure, then looks for
// missing required fields. A bad value is therefore reported ahead of a missing field, even when
// the missing one is declared earlier in the table.
Result<void> read_record(const YAML::Node& node, std::string_view recordName,
                         std::span<const Field> fields) {
  if (!node.IsMap()) return base::fail(invalid_type(node, fmt::format("struct {}", recordName)));
  // Runs parallel to `fields`: `seen[i]` belongs to `fields[i]`. It serves both the duplicate
  // check and the missing check.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& entry : node) {
    if (!entry.first.IsScalar() && !entry.first.IsNull()) {
      return base::failf("complex mapping keys are not supported{}", position_text(entry.first));
    }
    const std::string key = key_text(entry.first);
    std::size_t i = 0;
    while (i < fields.size() && fields[i].key != key) ++i;
    if (i == fields.size()) continue;  // not a field of this record: skipped
    // Tested before the value is read, so the second value is not looked at and the position is
    // that of the second key. Unknown keys have already been skipped, so repeats of those pass.
    if (seen[i]) return base::failf("duplicate field `{}`{}", key, position_text(entry.first));
    // Marked before the null test, so a null also uses up the key: `nullable: null` followed by
    // `nullable: true` is a duplicate. For a required field it also means that `id: ~` fails as a
    // wrong type, not as missing.
    seen[i] = true;
    if (!fields[i].required && is_null(entry.second)) continue;
    if (auto r = fields[i].read(entry.second); !r) return r;
  }
  // Walks the table instead of the document, which makes the report follow declaration order. With
  // only `id` and `version` given, index 1, `name`, is the first gap.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i])
      return base::failf("missing field `{}`{}", fields[i].key, position_text(node));
  }
  return {};
}

// Setters for the common field kinds.
auto text(std::string& out) {
  // The setters hold a reference to their target, so a `Field` table must not outlive the object
  // it fills. The readers meet this by keeping both as locals of one function and returning the
  // object after `read_record` has finished.
  return [&out](const YAML::Node& n) -> Result<void> {
    auto v = read_text(n);
    if (!v) return base::fail(v.error());
    out = std::move(*v);
    return {};
  };
}
auto opt_text(std::optional<std::string>& out) {
  return [&out](const YAML::Node& n) -> Result<void> {
    auto v = read_text(n);
    if (!v) return base::fail(v.error());
    out = std::move(*v);
    return {};
  };
}
auto flag(std::optional<bool>& out) {
  return [&out](const YAML::Node& n) -> Result<void> {
    auto v = read_flag(n);
    if (!v) return base::fail(v.error());
    // The optional keeps three states apart: unset when the key is absent or null, otherwise true
    // or false as given.
    out = *v;
    return {};
  };
}
auto collection(std::optional<CMLCollection>& out) {
  return [&out](const YAML::Node& n) -> Result<void> {
    auto v = read_collection(n);
    if (!v) return base::fail(v.error());
    out = *v;
    return {};
  };
}
auto roles(std::vector<CMLRole>& out) {
  return [&out](const YAML::Node& n) -> Result<void> {
    auto v = read_list<CMLRole>(n, read_role);
    if (!v) return base::fail(v.error());
    out = std::move(*v);
    return {};
  };
}
auto opt_text_list(std::optional<std::vector<std::string>>& out) {
  return [&out](const YAML::Node& n) -> Result<void> {
    auto v = read_text_list(n);
    if (!v) return base::fail(v.error());
    out = std::move(*v);
    return {};
  };
}

// Both lists are optional in their own right, so an absent list stays distinct from an empty one:
// `{optional: []}` gives an empty `optional` and leaves `required` unset.
Result<CMLOperationFields> read_fields(const YAML::Node& n) {
  CMLOperationFields f;
  const Field fields[] = {{"required", false, opt_text_list(f.required)},
                          {"optional", false, opt_text_list(f.optional)}};
  if (auto r = read_record(n, "CMLOperationFields", fields); !r) return base::fail(r.error());
  return f;
}

auto fields(std::optional<CMLOperationFields>& out) {
  return [&out](const YAML::Node& n) -> Result<void> {
    auto v = read_fields(n);
    if (!v) return base::fail(v.error());
    out = std::move(*v);
    return {};
  };
}

// For operations that carry nothing but roles. Presence of the operation is itself information:
// `trigger: {}` sets `out` to an operation with no roles, while an absent or null `trigger` leaves
// it unset.
template <class Op>
auto roles_only(std::optional<Op>& out, std::string_view recordName) {
  return [&out, recordName](const YAML::Node& n) -> Result<void> {
    // Filled as a local and moved into `out` only after the record has been read, so a failure
    // inside it does not leave `out` set to a partial operation.
    Op op;
    const Field fs[] = {{"roles", false, roles(op.roles)}};
    if (auto r = read_record(n, recordName, fs); !r) return r;
    out = std::move(op);
    return {};
  };
}

// Same scheme as `roles_only` with a `fields` record added. Since `fields` is optional too,
// `{roles: [admin]}` leaves it unset.
template <class Op>
auto roles_and_fields(std::optional<Op>& out, std::string_view recordName) {
  return [&out, recordName](const YAML::Node& n) -> Result<void> {
    Op op;
    const Field fs[] = {{"roles", false, roles(op.roles)}, {"fields", false, fields(op.fields)}};
    if (auto r = read_record(n, recordName, fs); !r) return r;
    out = std::move(op);
    return {};
  };
}

// No operation is required, so `{}` is valid and leaves all five unset. A null is not: the callers
// mark `operations` as required, so null reaches `read_record` and fails for not being a map.
Result<CMLOperations> read_operations(const YAML::Node& n) {
  CMLOperations ops;
  const Field fs[] = {
      {"get", false, roles_only(ops.get, "CMLGetOperation")},
      {"set", false, roles_and_fields(ops.set, "CMLSetOperation")},
      {"add", false, roles_and_fields(ops.add, "CMLAddOperation")},
      {"remove", false, roles_only(ops.remove, "CMLRemoveOperation")},
      {"trigger", false, roles_only(ops.trigger, "CMLTriggerOperation")},
  };
  if (auto r = read_record(n, "CMLOperations", fs); !r) return base::fail(r.error());
  return ops;
}

auto operations(CMLOperations& out) {
  return [&out](const YAML::Node& n) -> Result<void> {
    auto v = read_operations(n);
    if (!v) return base::fail(v.error());
    out = std::move(*v);
    return {};
  };
}

// `data_type` is stored as plain text; nothing here looks it up among the unit's `data_types`. The
// order of the table decides which missing field is named first.
Result<CMLProperty> read_property(const YAML::Node& n) {
  CMLProperty p;
  const Field fs[] = {
      {"short_description", true, text(p.short_description)},
      {"collection", false, collection(p.collection)},
      {"data_type", true, text(p.data_type)},
      {"nullable", false, flag(p.nullable)},
      {"dynamic_support", false, flag(p.dynamic_support)},
      {"dynamic_range_constraints", false, flag(p.dynamic_range_constraints)},
      {"dynamic_value_constraints", false, flag(p.dynamic_value_constraints)},
      {"backup", false, flag(p.backup)},
      {"notification", false, flag(p.notification)},
      {"ref_value_loc", false, opt_text(p.ref_value_loc)},
      {"deprecated", false, flag(p.deprecated)},
      {"operations", true, operations(p.operations)},
  };
  if (auto r = read_record(n, "CMLProperty", fs); !r) return base::fail(r.error());
  return p;
}

Result<CMLAction> read_action(const YAML::Node& n) {
  CMLAction a;
  const Field fs[] = {
      {"short_description", true, text(a.short_description)},
      {"request_data_type", false, opt_text(a.request_data_type)},
      {"response_data_type", false, opt_text(a.response_data_type)},
      {"operations", true, operations(a.operations)},
      {"deprecated", false, flag(a.deprecated)},
  };
  if (auto r = read_record(n, "CMLAction", fs); !r) return base::fail(r.error());
  return a;
}

// Reads a map whose keys are free names, unlike `read_record`, where the keys come from a table.
// The result is a `std::map`, so elements end up sorted by name and document order is lost: `b`,
// `A`, `a` becomes `A`, `a`, `b`.
template <class T>
Result<std::map<std::string, T>> read_element_map(const YAML::Node& node,
                                                  Result<T> (*item)(const YAML::Node&)) {
  if (!node.IsMap()) return base::fail(invalid_type(node, "a map"));
  std::map<std::string, T> out;
  for (const auto& entry : node) {
    // The value is read before its name is checked, so a repeated name with a faulty value reports
    // the fault in the value, not the duplicate.
    auto v = item(entry.second);
    if (!v) return base::fail(v.error());
    // `emplace` does not overwrite: its false result is what reveals the repeat.
    if (!out.emplace(key_text(entry.first), std::move(*v)).second) {
      return base::failf("{}{}", duplicate_key_error().text(), position_text(entry.first));
    }
  }
  return out;
}

Result<CMLEntity> read_entity(const YAML::Node& n);

// Closes the recursion: `read_entities_map` calls `read_entity` for each child, which uses this
// setter for its own children, so the depth follows the nesting of the document.
auto entities(std::map<std::string, CMLEntity>& out) {
  return [&out](const YAML::Node& node) -> Result<void> {
    auto v = read_entities_map(node);
    if (!v) return base::fail(v.error());
    out = std::move(*v);
    return {};
  };
}

// Only `operations` must be given. Unlike in properties and actions, `short_description` may be
// left out and then stays empty text, and the three element maps stay empty when absent or null.
Result<CMLEntity> read_entity(const YAML::Node& n) {
  CMLEntity e;
  const Field fs[] = {
      {"short_description", false, text(e.short_description)},
      {"collection", false, collection(e.collection)},
      {"key_property", false, opt_text(e.key_property)},
      {"notification", false, flag(e.notification)},
      {"dynamic_support", false, flag(e.dynamic_support)},
      {"global", false, flag(e.global)},
      {"deprecated", false, flag(e.deprecated)},
      {"properties", false,
       [&e](const YAML::Node& node) -> Result<void> {
         auto v = read_properties_map(node);
         if (!v) return base::fail(v.error());
         e.properties = std::move(*v);
         return {};
       }},
      {"actions", false,
       [&e](const YAML::Node& node) -> Result<void> {
         auto v = read_actions_map(node);
         if (!v) return base::fail(v.error());
         e.actions = std::move(*v);
         return {};
       }},
      {"entities", false, entities(e.entities)},
      {"operations", true, operations(e.operations)},
  };
  if (auto r = read_record(n, "CMLEntity", fs); !r) return base::fail(r.error());
  return e;
}

Result<CMLBackend> read_backend(const YAML::Node& n) {
  CMLBackend b;
  // The inner table writes straight into `b.dbus`. That is fine on failure too, because `b` is
  // local and is dropped when `read_record` returns an error.
  const Field fs[] = {{"dbus", true, [&b](const YAML::Node& node) -> Result<void> {
                         const Field dfs[] = {{"bus_name", true, text(b.dbus.bus_name)},
                                              {"object", true, text(b.dbus.object)}};
                         return read_record(node, "CMLDBus", dfs);
                       }}};
  if (auto r = read_record(n, "CMLBackend", fs); !r) return base::fail(r.error());
  return b;
}

}  // namespace

base::Error duplicate_key_error() { return base::Error("invalid entry: found duplicate key"); }

base::Result<std::map<std::string, CMLEntity>> read_entities_map(const YAML::Node& node) {
  return read_element_map<CMLEntity>(node, read_entity);
}
base::Result<std::map<std::string, CMLProperty>> read_properties_map(const YAML::Node& node) {
  return read_element_map<CMLProperty>(node, read_property);
}
base::Result<std::map<std::string, CMLAction>> read_actions_map(const YAML::Node& node) {
  return read_element_map<CMLAction>(node, read_action);
}

// The fields come only from the document; members without an entry in the table, such as
// `unit_name` and `version_major`, keep their initial values.
base::Result<CMLConfUnit> read_conf_unit(const YAML::Node& document) {
  // The nested readers run inside this block, so a `std::exception` thrown at any depth, for
  // instance by yaml-cpp on a bad node access, becomes an error result. Its text is passed on
  // without an added position.
  try {
    CMLConfUnit u;
    const Field fs[] = {
        {"id", true, text(u.id)},
        {"name", true, text(u.name)},
        {"version", true, text(u.version)},
        {"state", true,
         [&u](const YAML::Node& n) -> Result<void> {
           auto v = read_state(n);
           if (!v) return base::fail(v.error());
           u.state = *v;
           return {};
         }},
        {"function_team", true, text(u.function_team)},
        {"short_description", true, text(u.short_description)},
        {"dependencies", true,
         [&u](const YAML::Node& n) -> Result<void> {
           auto v = read_text_list(n);
           if (!v) return base::fail(v.error());
           u.dependencies = std::move(*v);
           return {};
         }},
        {"backup_restore", false, flag(u.backup_restore)},
        {"root_entity", true,
         [&u](const YAML::Node& n) -> Result<void> {
           auto v = read_entity(n);
           if (!v) return base::fail(v.error());
           u.root_entity = std::move(*v);
           return {};
         }},
        {"data_types", true,
         [&u](const YAML::Node& n) -> Result<void> {
           // The definitions have no fixed shape here and are kept as JSON. The map is walked
           // directly because `read_element_map` would refuse a repeated name, which is allowed in
           // this place.
           if (!n.IsMap()) return base::fail(invalid_type(n, "a map"));
           for (const auto& entry : n) {
             auto v = yaml_to_json(entry.second);
             if (!v) return base::fail(v.error());
             u.data_types.insert_or_assign(key_text(entry.first),
                                           std::move(*v));  // a repeated name replaces
           }
           return {};
         }},
        {"backend", true,
         [&u](const YAML::Node& n) -> Result<void> {
           auto v = read_backend(n);
           if (!v) return base::fail(v.error());
           u.backend = std::move(*v);
           return {};
         }},
    };
    if (auto r = read_record(document, "CMLConfUnit", fs); !r) return base::fail(r.error());
    return u;
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

}  // namespace vantel_api::model
