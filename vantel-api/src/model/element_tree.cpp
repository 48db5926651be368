/*
 * Turns the checked records of an entity into a tree of nodes by depth-first recursion, and
 * answers look-ups by name on the result. Each node's path is made by extending its parent's, so a
 * node's own path has to exist before its children are built. Optional record fields are flattened
 * to plain values on the way, so readers of the tree need not tell absent from false.
 */
#include "vantel-api/src/model/element_tree.hpp"

namespace vantel_api::model {
namespace {

template <class Node>
const Node* find_in(const std::map<std::string, Node>& m, const std::string& n) {
  // The pointer leads into the map itself, so it is valid only as long as the node that owns the
  // map stays in place.
  auto it = m.find(n);
  return it == m.end() ? nullptr : &it->second;
}

std::vector<std::string> child_path(const std::vector<std::string>& path, const std::string& name) {
  std::vector<std::string> p = path;
  p.push_back(name);
  return p;
}

}  // namespace

const PropertyNode* EntityNode::find_property(const std::string& n) const {
  return find_in(properties, n);
}
const ActionNode* EntityNode::find_action(const std::string& n) const {
  return find_in(actions, n);
}
const EntityNode* EntityNode::find_entity(const std::string& n) const {
  return find_in(entities, n);
}

EntityNode build_entity_node(std::string name, const std::vector<std::string>& parent_path,
                             const CMLEntity& entity, const SharedBackendHandle& handle) {
  EntityNode node;
  // Set before the loops, which all extend it: parent path {"network.v1"} and name "interfaces"
  // give {"network.v1", "interfaces"}, and the property mtu adds a third part.
  node.path = child_path(parent_path, name);
  for (const auto& [subName, sub] : entity.entities) {
    node.entities.emplace(subName, build_entity_node(subName, node.path, sub, handle));
  }
  for (const auto& [propName, prop] : entity.properties) {
    PropertyNode p;
    p.name = propName;
    p.short_description = prop.short_description;
    p.operations = prop.operations;
    p.data_type = prop.data_type;
    p.path = child_path(node.path, propName);
    p.backend_handle = handle;
    // An absent flag becomes false here, and an absent collection becomes Singleton.
    p.dynamic_support = prop.dynamic_support.value_or(false);
    p.dynamic_range_constraints = prop.dynamic_range_constraints.value_or(false);
    p.dynamic_value_constraints = prop.dynamic_value_constraints.value_or(false);
    p.collection = prop.collection.value_or(CMLCollection::Singleton);
    p.nullable = prop.nullable.value_or(false);
    p.notification = prop.notification.value_or(false);
    p.backup = prop.backup.value_or(false);
    p.deprecated = prop.deprecated.value_or(false);
    p.is_meta_property = prop.is_meta_property;
    node.properties.emplace(propName, std::move(p));
  }
  for (const auto& [actName, act] : entity.actions) {
    ActionNode a;
    a.name = actName;
    a.short_description = act.short_description;
    a.operations = act.operations;
    a.request_data_type = act.request_data_type;
    a.response_data_type = act.response_data_type;
    a.path = child_path(node.path, actName);
    a.backend_handle = handle;
    a.deprecated = act.deprecated.value_or(false);
    node.actions.emplace(actName, std::move(a));
  }
  // Moved only now, because child_path above still had to read it.
  node.name = std::move(name);
  node.short_description = entity.short_description;
  node.key_property = entity.key_property;
  node.operations = entity.operations;
  node.backend_handle = handle;
  node.dynamic_support = entity.dynamic_support.value_or(false);
  node.collection = entity.collection.value_or(CMLCollection::Singleton);
  node.notification = entity.notification.value_or(false);
  node.deprecated = entity.deprecated.value_or(false);
  return node;
}

}  // namespace vantel_api::model
