#pragma once
// The records of one configuration unit as its model file describes it (CML, the configuration
// model language), and the model's three enums.
//
// A record is filled by the typed reader (cml_reader.hpp), completed by the semantic checks
// (model/checks.hpp), and then lives unchanged inside its `UnitModel`. Optional members are
// `std::optional`: absent, or present with a value; an explicit YAML null reads as absent.
//
// The name-keyed maps are `std::map<std::string, ...>`: std::less on std::string compares through
// char_traits<char>, which orders like memcmp, i.e. byte by byte as unsigned values ("A" < "B" <
// "a" < "\xc3"). Everything that walks a unit meets the elements in that order.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantel_api::model {

// ---- enums: variants in this order; the texts are what model files and model.json hold ----

enum class CMLCollection { Singleton, Map, List };
enum class CMLRole { Admin, Operator, Viewer, Anonymous };
enum class CMLState { Alpha, Beta, Released, Deprecated };

constexpr std::string_view to_text(CMLCollection c) noexcept {
  switch (c) {
    case CMLCollection::Singleton:
      return "singleton";
    case CMLCollection::Map:
      return "map";
    case CMLCollection::List:
      return "list";
  }
  return "singleton";
}
constexpr std::string_view to_text(CMLRole r) noexcept {
  switch (r) {
    case CMLRole::Admin:
      return "admin";
    case CMLRole::Operator:
      return "operator";
    case CMLRole::Viewer:
      return "viewer";
    case CMLRole::Anonymous:
      return "anonymous";
  }
  return "anonymous";
}
constexpr std::string_view to_text(CMLState s) noexcept {
  switch (s) {
    case CMLState::Alpha:
      return "alpha";
    case CMLState::Beta:
      return "beta";
    case CMLState::Released:
      return "released";
    case CMLState::Deprecated:
      return "deprecated";
  }
  return "alpha";
}

// Exactly the lower-case file texts; anything else is nullopt.
constexpr std::optional<CMLCollection> collection_from_text(std::string_view t) noexcept {
  if (t == "singleton") return CMLCollection::Singleton;
  if (t == "map") return CMLCollection::Map;
  if (t == "list") return CMLCollection::List;
  return std::nullopt;
}
constexpr std::optional<CMLRole> role_from_text(std::string_view t) noexcept {
  if (t == "admin") return CMLRole::Admin;
  if (t == "operator") return CMLRole::Operator;
  if (t == "viewer") return CMLRole::Viewer;
  if (t == "anonymous") return CMLRole::Anonymous;
  return std::nullopt;
}
constexpr std::optional<CMLState> state_from_text(std::string_view t) noexcept {
  if (t == "alpha") return CMLState::Alpha;
  if (t == "beta") return CMLState::Beta;
  if (t == "released") return CMLState::Released;
  if (t == "deprecated") return CMLState::Deprecated;
  return std::nullopt;
}

// The display text of a state, printed by the unit documentation.
constexpr std::string_view cml_state_debug(CMLState s) noexcept {
  switch (s) {
    case CMLState::Alpha:
      return "Alpha";
    case CMLState::Beta:
      return "Beta";
    case CMLState::Released:
      return "Released";
    case CMLState::Deprecated:
      return "Deprecated";
  }
  return "Alpha";
}

// ---- operations ----

// The field names a set or add request on an entity may (`optional`) or must (`required`) carry.
// An absent list is not the same as an empty one.
struct CMLOperationFields {
  std::optional<std::vector<std::string>> required;
  std::optional<std::vector<std::string>> optional;
  bool operator==(const CMLOperationFields&) const = default;
};

// In every operation a left-out `roles` is the empty list; a repeated role stays repeated.
struct CMLGetOperation {
  std::vector<CMLRole> roles;
  bool operator==(const CMLGetOperation&) const = default;
};
struct CMLSetOperation {
  std::vector<CMLRole> roles;
  std::optional<CMLOperationFields> fields;
  bool operator==(const CMLSetOperation&) const = default;
};
struct CMLAddOperation {
  std::vector<CMLRole> roles;
  std::optional<CMLOperationFields> fields;
  bool operator==(const CMLAddOperation&) const = default;
};
struct CMLRemoveOperation {
  std::vector<CMLRole> roles;
  bool operator==(const CMLRemoveOperation&) const = default;
};
struct CMLTriggerOperation {
  std::vector<CMLRole> roles;
  bool operator==(const CMLTriggerOperation&) const = default;
};

// One record serves entities, properties and actions; absent means "not offered".
struct CMLOperations {
  std::optional<CMLGetOperation> get;
  std::optional<CMLSetOperation> set;
  std::optional<CMLAddOperation> add;
  std::optional<CMLRemoveOperation> remove;
  std::optional<CMLTriggerOperation> trigger;
  bool operator==(const CMLOperations&) const = default;
};

// ---- elements ----

struct CMLProperty {
  std::string short_description;
  std::optional<CMLCollection> collection;
  std::string data_type;  // a JSON type name or a key of the unit's data_types
  std::optional<bool> nullable;
  std::optional<bool> dynamic_support;
  std::optional<bool> dynamic_range_constraints;
  std::optional<bool> dynamic_value_constraints;
  std::optional<bool> backup;
  std::optional<bool> notification;
  std::optional<std::string> ref_value_loc;
  std::optional<bool> deprecated;
  CMLOperations operations;
  bool is_meta_property = false;  // only the generated meta properties have it

  // Filled by the semantic checks; never read from or written to a file.
  std::string element_name;
  std::string element_path;  // e.g. net.v1.root.eth.mtu
  bool operator==(const CMLProperty&) const = default;
};

struct CMLAction {
  std::string short_description;
  std::optional<std::string> request_data_type;
  std::optional<std::string> response_data_type;
  CMLOperations operations;  // only `trigger`
  std::optional<bool> deprecated;

  std::string element_name;
  std::string element_path;
  bool operator==(const CMLAction&) const = default;
};

struct CMLEntity {
  std::string short_description;  // "" when left out
  std::optional<CMLCollection> collection;
  std::optional<std::string> key_property;
  std::optional<bool> notification;
  std::optional<bool> dynamic_support;
  std::optional<bool> global;
  std::optional<bool> deprecated;
  std::map<std::string, CMLProperty> properties;
  std::map<std::string, CMLAction> actions;
  std::map<std::string, CMLEntity> entities;
  CMLOperations operations;

  std::string element_name;  // "root" for the root entity
  std::string element_path;  // e.g. net.v1.root
  bool operator==(const CMLEntity&) const = default;
};

// ---- unit ----

struct CMLDBus {
  std::string bus_name;
  std::string object;
  bool operator==(const CMLDBus&) const = default;
};

struct CMLBackend {
  CMLDBus dbus;
  bool operator==(const CMLBackend&) const = default;
};

struct CMLConfUnit {
  std::string id;
  std::string name;
  std::string version;  // as written: major, ".", minor
  CMLState state = CMLState::Alpha;
  std::string function_team;
  std::string short_description;
  std::vector<std::string> dependencies;
  std::optional<bool> backup_restore;
  CMLEntity root_entity;
  // Data type name to its definition as the YAML reader made it; a repeated name replaces.
  std::map<std::string, nlohmann::json> data_types;
  CMLBackend backend;

  // Filled by the unit file parser after the read; not part of the file nor of model.json.
  std::string unit_name;  // id + ".v" + major, e.g. net.v1
  uint32_t version_major = 0;
  uint32_t version_minor = 0;
  bool operator==(const CMLConfUnit&) const = default;
};

}  // namespace vantel_api::model
