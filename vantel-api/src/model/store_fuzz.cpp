// Fuzz target: a small unit model built from the first input bytes, its generated store, and the
// rest of the input as a JSON body, validated and cleaned against every schema of the store.
// Cleaning must never add a member and must be idempotent; nothing may crash or hang.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "vantel-api/src/model/request_validation.hpp"

namespace {

using vantel_api::model::ActionNode;
using vantel_api::model::CMLAddOperation;
using vantel_api::model::CMLCollection;
using vantel_api::model::CMLConfUnit;
using vantel_api::model::CMLGetOperation;
using vantel_api::model::CMLOperationFields;
using vantel_api::model::CMLSetOperation;
using vantel_api::model::EntityNode;
using vantel_api::model::PropertyNode;
using json = nlohmann::json;
using vantel_api::model::generate_schema_store;
using vantel_api::model::strip_unknown_fields;
using vantel_api::model::validate_with_schema;

// A cursor over the input that turns one byte into one choice: next(7) on byte 10 gives 10 % 7 =
// 3. Once the bytes run out it gives 0 without reading, so counts drawn after that are 0 and
// building ends. The range must not be 0.
struct Bytes {
  const uint8_t* p;
  size_t n;
  unsigned next(unsigned range) {
    if (n == 0) return 0;
    --n;
    return *p++ % range;
  }
};

const char* const kTypes[] = {"integer", "string", "number", "boolean",
                              "dt_obj",  "dt_arr", "dt_str"};

// Builds one entity and, by recursion, its sub-entities. `b` is shared by reference, so a child
// goes on reading where its parent stopped. `path` must not be empty, since its last element
// becomes the name.
EntityNode make_entity(Bytes& b, std::vector<std::string> path, int depth) {
  EntityNode e;
  e.name = path.back();
  e.path = std::move(path);
  // At depth 0 the && stops before drawing, so the root is a Singleton and uses no byte for this
  // choice.
  e.collection = depth > 0 && b.next(2) ? CMLCollection::Map : CMLCollection::Singleton;
  e.dynamic_support = b.next(4) == 0;
  e.operations.get = CMLGetOperation{};
  std::vector<std::string> settable;
  if (e.collection == CMLCollection::Map) {
    e.key_property = "k";
    PropertyNode k;
    k.name = "k";
    k.path = e.path;
    k.path.push_back("k");
    k.data_type = "string";
    k.operations.get = CMLGetOperation{};
    e.properties["k"] = k;
  }
  for (unsigned i = 0, count = b.next(4); i < count; ++i) {
    PropertyNode p;
    p.name = "p" + std::to_string(i);
    p.path = e.path;
    p.path.push_back(p.name);
    p.data_type = kTypes[b.next(7)];
    p.collection = static_cast<CMLCollection>(b.next(3));
    p.nullable = b.next(3) == 0;
    p.dynamic_support = b.next(4) == 0;
    p.backup = b.next(2) == 0;
    // Bits choose the operations: 1 is get, 2 is set, 4 is add. The add bit counts only for a
    // collection, so 6 on a Singleton gives set alone.
    unsigned ops = b.next(8);
    if (ops & 1) p.operations.get = CMLGetOperation{};
    if (ops & 2) p.operations.set = CMLSetOperation{};
    if ((ops & 4) && p.collection != CMLCollection::Singleton) p.operations.add = CMLAddOperation{};
    if (p.operations.set && p.collection == CMLCollection::Singleton) settable.push_back(p.name);
    e.properties[p.name] = std::move(p);
  }
  // Entities nest at depths 0 to 2 with at most two children each, so a model has no more than 1 +
  // 2 + 4 = 7 of them.
  if (depth < 2) {
    for (unsigned i = 0, count = b.next(3); i < count; ++i) {
      std::vector<std::string> sub_path = e.path;
      sub_path.push_back("e" + std::to_string(i));
      EntityNode sub = make_entity(b, sub_path, depth + 1);
      if (sub.operations.set && sub.collection == CMLCollection::Singleton) {
        settable.push_back(sub.name);
      }
      e.entities[sub.name] = std::move(sub);
    }
  }
  for (unsigned i = 0, count = b.next(3); i < count; ++i) {
    ActionNode a;
    a.name = "a" + std::to_string(i);
    a.path = e.path;
    a.path.push_back(a.name);
    // Eight outcomes for seven types: 0 to 6 index kTypes and 7 leaves the type unset.
    if (unsigned t = b.next(8); t < 7) a.request_data_type = kTypes[t];
    if (unsigned t = b.next(8); t < 7) a.response_data_type = kTypes[t];
    e.actions[a.name] = std::move(a);
  }
  // Needs the full `settable` list, so it follows the loops over properties and sub-entities. The
  // parent in turn reads this set operation to decide whether to list the entity.
  if (b.next(2)) e.operations.set = CMLSetOperation{{}, CMLOperationFields{std::nullopt, settable}};
  if (e.collection == CMLCollection::Map && b.next(2)) {
    e.operations.add = CMLAddOperation{{}, CMLOperationFields{{{"k"}}, settable}};
  }
  return e;
}

// Every object member of `after` exists in `before`, recursively; arrays keep their length.
bool only_removed(const json& before, const json& after) {
  // Types are compared as the JSON library stores them, so an integer turned into a float fails
  // even at equal value. Only members of `after` are walked: {"a":1,"x":2} cleaned to {"a":1}
  // passes, the reverse fails.
  if (before.type() != after.type()) return false;
  if (after.is_object()) {
    for (const auto& [k, v] : after.items()) {
      auto it = before.find(k);
      if (it == before.end() || !only_removed(*it, v)) return false;
    }
    return true;
  }
  if (after.is_array()) {
    if (before.size() != after.size()) return false;
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (!only_removed(before[i], after[i])) return false;
    }
    return true;
  }
  return before == after;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes b{data, size};
  unsigned model_bytes = b.next(64);
  // The first byte asks for 0 to 63 model bytes, cut to what is left. With 100 bytes of input and
  // a first byte of 10, the model gets 10 and the body the other 89.
  Bytes model{b.p, std::min<size_t>(model_bytes, b.n)};
  b.p += model.n;
  b.n -= model.n;

  CMLConfUnit unit;
  unit.backup_restore = model.next(2) == 0;
  unit.data_types["dt_str"] = {{"type", "string"}, {"pattern", "^[a-z]*$"}, {"maxLength", 8}};
  unit.data_types["dt_obj"] = json::parse(
      R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"dt_str","nullable":true}}})");
  unit.data_types["dt_arr"] =
      json::parse(R"({"type":"array","items":{"type":"dt_obj","nullable":true}})");
  EntityNode root = make_entity(model, {"fz.v1"}, 0);
  auto store = generate_schema_store(unit, root);
  if (!store) std::abort();  // a generated store always compiles

  json body = json::parse(std::string(reinterpret_cast<const char*>(b.p), b.n), nullptr, false);
  if (body.is_discarded()) return 0;
  std::vector<std::string> warnings;
  for (const auto& [name, s] : (*store)->schemas().items()) {
    (void)validate_with_schema(**store, "/" + name, body);
    json once = body;
    strip_unknown_fields(**store, s, once, warnings);
    if (!only_removed(body, once)) std::abort();
    // The second pass collects into its own list, because `warnings` already holds those of the
    // first pass and of earlier schemas.
    json twice = once;
    std::vector<std::string> more;
    strip_unknown_fields(**store, s, twice, more);
    if (twice != once || !more.empty()) std::abort();
  }
  return 0;
}
