#include "vantel-api/src/model/request_validation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "vantel-api/src/util/log.hpp"

namespace vantel_api::model {
namespace {

using jsonschema::ErrorMode;
using jsonschema::max_validation_depth;
using jsonschema::PreparedSchemas;
using jsonschema::ResolvedSchema;
using jsonschema::Resolver;
using jsonschema::validate_node;
using jsonschema::ValidationError;

// The target log filters already name for request validation.
constexpr std::string_view kLogTarget = "vantel_api::model::schema";

// References followed in a row before cleaning gives up: store references never chain this far,
// so only a cycle reaches it.
constexpr int kMaxReferenceHops = 64;

const json* member(const json& schema, const char* key) {
  if (!schema.is_object()) return nullptr;
  auto it = schema.find(key);
  return it == schema.end() ? nullptr : &*it;
}

StripPlan::Lookup store_lookup(const SchemaStore& store) {
  return [&store](std::string_view reference) -> const json* {
    auto target = store.resolve(reference);
    return target ? *target : nullptr;
  };
}

}  // namespace

base::Result<void> validate_with_schema(const SchemaStore& store, std::string_view reference,
                                        const json& value) {
  std::vector<ValidationError> errors;
  auto target = store.resolve(reference);
  const auto node = target ? store.prepared().find(store.schemas(), **target)
                           : std::optional<PreparedSchemas::Id>();
  if (node) {
    // As if the walk started at {"$ref": reference}, which is one level of nesting.
    errors = store.prepared().validate(*node, value, ErrorMode::first, 1);
  } else {
    // A reference that names nothing, or a part of a schema that was not prepared on its own:
    // prepared for this call.
    const json root = json{{"$ref", std::string(reference)}};
    std::shared_ptr<const json> document(std::shared_ptr<const json>(), &store.schemas());
    Resolver resolver = [&store, &document](std::string_view ref) -> base::Result<ResolvedSchema> {
      auto found = store.resolve(ref);
      if (!found) return base::fail(found.error());
      return ResolvedSchema{document, *found};
    };
    errors = validate_node(root, root, value, ErrorMode::first, resolver, store.patterns());
  }
  if (errors.empty()) return {};
  const ValidationError& first = errors.front();
  if (first.instance_path.empty()) return base::fail(first.message);
  return base::fail(fmt::format("{} (path: {})", first.message, first.instance_path));
}

void strip_unknown_fields(const SchemaStore& store, const json& schema, json& value,
                          std::vector<std::string>& warnings) {
  if (auto plan = store.strip_plan().find(schema)) {
    store.strip_plan().run(*plan, value, warnings);
    return;
  }
  // A schema that is not part of the store: planned for this call.
  StripPlan plan;
  StripPlan::Id id = plan.add(schema, store_lookup(store));
  plan.run(id, value, warnings);
}

// ---- the plan ----

StripPlan::Id StripPlan::node_for(const json& schema,
                                  std::vector<std::pair<const json*, Id>>& pending) {
  auto [it, inserted] = index_.try_emplace(&schema, static_cast<Id>(nodes_.size()));
  if (inserted) {
    nodes_.emplace_back();
    pending.emplace_back(&schema, it->second);
  }
  return it->second;
}

StripPlan::Id StripPlan::add(const json& schema, const Lookup& lookup) {
  std::vector<std::pair<const json*, Id>> pending;
  Id root = node_for(schema, pending);
  while (!pending.empty()) {
    auto [s, id] = pending.back();
    pending.pop_back();
    Node node = build(*s, lookup, pending);
    nodes_[id] = std::move(node);
  }
  return root;
}

StripPlan::Node StripPlan::build(const json& schema, const Lookup& lookup,
                                 std::vector<std::pair<const json*, Id>>& pending) {
  Node node;
  const json* s = &schema;
  for (int hops = 0; s->is_object(); ++hops) {
    if (hops > kMaxReferenceHops) return node;
    if (auto ref = s->find("$ref"); ref != s->end()) {
      if (!ref->is_string()) return node;
      s = lookup(ref->get_ref<const std::string&>());
      if (s == nullptr) return node;
      continue;
    }
    if (s->contains("oneOf")) {
      auto ref = oneof_ref_target(*s);
      if (!ref) return node;
      s = lookup(*ref);
      if (s == nullptr) return node;
      continue;
    }
    break;
  }
  if (!s->is_object()) return node;
  node.dead = false;
  // "items" for an array value, else "properties" for an object value.
  if (auto items = s->find("items"); items != s->end()) node.items = node_for(*items, pending);
  if (auto props = s->find("properties"); props != s->end() && props->is_object()) {
    node.has_properties = true;
    for (auto p = props->begin(); p != props->end(); ++p) {
      node.properties.emplace_back(&p.key(), node_for(p.value(), pending));
    }
  }
  return node;
}

std::optional<StripPlan::Id> StripPlan::find(const json& schema) const {
  auto it = index_.find(&schema);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

void StripPlan::run(Id plan, json& value, std::vector<std::string>& warnings) const {
  // The members to remove are listed first, in the order of their warnings; the warnings list is
  // then grown once, before the removals give memory back: a large allocation after many small
  // frees makes glibc sort all of them out first, and so does freeing a large block. The list is
  // therefore kept per thread for the next call, up to 65536 entries (1 MiB); only a longer one
  // is let go.
  thread_local std::vector<Removal> removals;
  removals.clear();
  collect(plan, value, removals, 0);
  if (!removals.empty()) {
    const std::size_t needed = warnings.size() + removals.size();
    if (warnings.capacity() < needed) warnings.reserve(std::max(needed, 2 * warnings.capacity()));
    const bool log = util::log_wanted(util::LogLevel::Debug);
    constexpr std::string_view head = "Field '";
    constexpr std::string_view tail = "' has been removed from the request";
    // Each warning is allocated with the size of a member's tree node (its colour and three
    // links, then the name and the value), just before the member is erased. Allocators keep
    // just-freed blocks per size, last in first out, so every warning but the first gets the
    // block of the member removed before it: memory that is mapped and in the cache. Sized to
    // its text, each took fresh memory from the top of the heap instead, a page fault every few
    // dozen warnings on a large body.
    constexpr std::size_t node_bytes = 4 * sizeof(void*) + sizeof(json::object_t::value_type);
    for (const Removal& r : removals) {
      const std::string& name = r.member->first;
      const std::size_t length = head.size() + name.size() + tail.size();
      warnings.emplace_back().resize_and_overwrite(
          std::max(length, node_bytes - 1), [&](char* out, std::size_t) {
            std::memcpy(out, head.data(), head.size());
            std::memcpy(out + head.size(), name.data(), name.size());
            std::memcpy(out + head.size() + name.size(), tail.data(), tail.size());
            return length;
          });
      if (log) util::log_debug(kLogTarget, "Removed additional property '" + name + "'");
      r.object->erase(r.member);
    }
  }
  constexpr std::size_t kept_removals = 65536;
  if (removals.capacity() > kept_removals) {
    std::vector<Removal>().swap(removals);
  } else {
    removals.clear();
  }
}

void StripPlan::collect(Id plan, json& value, std::vector<Removal>& out, std::size_t depth) const {
  // Bodies this deep are refused by validation anyway; stop rather than exhaust the stack.
  if (depth >= max_validation_depth) return;
  const Node& node = nodes_[plan];
  if (node.dead) return;
  if (node.items && value.is_array()) {
    const Node& item = nodes_[*node.items];
    if (!item.cleans()) return;
    for (json& element : value.get_ref<json::array_t&>()) {
      // The usual item, an object, is walked here rather than through a call per item.
      if (element.is_object() && item.has_properties && depth + 1 < max_validation_depth) {
        collect_members(item, element.get_ref<json::object_t&>(), out, depth + 1);
      } else {
        collect(*node.items, element, out, depth + 1);
      }
    }
    return;
  }
  if (!node.has_properties || !value.is_object()) return;
  collect_members(node, value.get_ref<json::object_t&>(), out, depth);
}

void StripPlan::collect_members(const Node& node, json::object_t& members,
                                std::vector<Removal>& out, std::size_t depth) const {
  // Declared members are cleaned first, in name order; the extras go afterwards, so the removals
  // inside a member come before the parent's own. Both the members and the declared names are in
  // byte order, so one pass over both pairs them. The extras are listed as they are met, from
  // `mine` on; removals a later member adds are moved in front of them (at most once per declared
  // member, so the moves stay linear in the body).
  const auto declared_end = node.properties.end();
  auto declared = node.properties.begin();
  std::size_t mine = out.size();
  for (auto m = members.begin(); m != members.end(); ++m) {
    const std::string& name = m->first;
    bool found = false;
    while (declared != declared_end) {
      if (jsonschema::same_member_name(*declared->first, name)) {
        found = true;
        break;
      }
      if (jsonschema::compare_member_names(*declared->first, name) > 0) break;
      ++declared;
    }
    if (!found) {
      out.push_back({&members, m});
      continue;
    }
    const Id member_plan = declared->second;
    ++declared;
    if (!nodes_[member_plan].cleans()) continue;
    const std::size_t before = out.size();
    collect(member_plan, m->second, out, depth + 1);
    if (out.size() > before && before > mine) {
      std::rotate(out.begin() + static_cast<std::ptrdiff_t>(mine),
                  out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
    }
    mine += out.size() - before;
  }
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
