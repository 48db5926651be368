#pragma once
// The element tree of one loaded unit: one node per entity, property and action, as the request
// handlers walk it. Built once at start-up from the checked records and read-only afterwards.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantel-api/src/model/bus_connection.hpp"
#include "vantel-api/src/model/cml.hpp"

namespace vantel_api::model {

// The address of a unit's backend, shared by every node of the unit (or by none of them, when the
// unit was loaded without a bus connection).
struct BackendHandle {
  std::string bus_name;       // D-Bus destination of every backend call
  std::string object;         // object path of every backend call
  std::string unit_id;        // the record's id, first argument of every backend call
  std::string major_version;  // decimal, without leading zeros ("01.2" gives "1")
  std::shared_ptr<BusConnection> connection;
};
using SharedBackendHandle = std::shared_ptr<const BackendHandle>;

struct PropertyNode {
  std::string name;
  std::string short_description;
  CMLOperations operations;
  std::string data_type;
  std::vector<std::string> path;  // owning entity's path + name
  SharedBackendHandle backend_handle;
  bool dynamic_support = false;
  bool dynamic_range_constraints = false;
  bool dynamic_value_constraints = false;
  CMLCollection collection = CMLCollection::Singleton;
  bool nullable = false;
  bool notification = false;
  bool backup = false;
  bool deprecated = false;
  bool is_meta_property = false;
};

struct ActionNode {
  std::string name;
  std::string short_description;
  CMLOperations operations;  // its trigger operation
  std::optional<std::string> request_data_type;
  std::optional<std::string> response_data_type;
  std::vector<std::string> path;
  SharedBackendHandle backend_handle;
  bool deprecated = false;
};

struct EntityNode {
  std::string name;  // the root's name is the unit name (net.v1)
  std::string short_description;
  std::optional<std::string> key_property;
  CMLOperations operations;
  std::map<std::string, PropertyNode> properties;
  std::map<std::string, ActionNode> actions;
  std::map<std::string, EntityNode> entities;
  std::vector<std::string> path;  // from the root's name down to this entity's, both included
  SharedBackendHandle backend_handle;
  bool dynamic_support = false;
  CMLCollection collection = CMLCollection::Singleton;
  bool notification = false;
  bool deprecated = false;

  // Look-ups by exact name; nullptr when there is no such element.
  const PropertyNode* find_property(const std::string& n) const;
  const ActionNode* find_action(const std::string& n) const;
  const EntityNode* find_entity(const std::string& n) const;
};

// The node of `entity` (which the semantic checks have completed) and of its whole subtree. The
// node's path is `parent_path` + `name`; every node takes a reference to `handle`.
EntityNode build_entity_node(std::string name, const std::vector<std::string>& parent_path,
                             const CMLEntity& entity, const SharedBackendHandle& handle);

}  // namespace vantel_api::model
