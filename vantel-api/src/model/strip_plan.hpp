#pragma once
// How strip_unknown_fields cleans a value for a schema, worked out once: the "$ref" and nullable
// "oneOf" chains followed to the schema they end at, and for that schema the "items" schema and
// the declared member names with the plan of each member's schema. Cleaning then walks only the
// plan and the value.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vantel-api/src/jsonschema/validator.hpp"

namespace vantel_api::model {

using json = nlohmann::json;

class StripPlan {
 public:
  using Id = std::uint32_t;
  // The store member a reference names, or nullptr.
  using Lookup = std::function<const json*(std::string_view reference)>;

  // Plans `schema` and every schema it leads to; the id of its plan. `schema` and the schemas
  // `lookup` returns must outlive the plan.
  Id add(const json& schema, const Lookup& lookup);
  // The plan of a schema added earlier, if any.
  std::optional<Id> find(const json& schema) const;
  // Removes from `value` what the plan does not declare, appending one warning per removal.
  void run(Id plan, json& value, std::vector<std::string>& warnings) const;

 private:
  struct Node {
    bool dead = true;  // a chain that ends nowhere (a cycle, a bad reference): nothing is cleaned
    std::optional<Id> items;
    bool has_properties = false;
    std::vector<std::pair<const std::string*, Id>> properties;  // in byte order of the names
    // Whether the plan removes anything from any value at all.
    bool cleans() const noexcept { return !dead && (items || has_properties); }
  };
  // A member to remove: the object holding it and where.
  struct Removal {
    json::object_t* object;
    json::object_t::iterator member;
  };
  Id node_for(const json& schema, std::vector<std::pair<const json*, Id>>& pending);
  Node build(const json& schema, const Lookup& lookup,
             std::vector<std::pair<const json*, Id>>& pending);
  void collect(Id plan, json& value, std::vector<Removal>& out, std::size_t depth) const;
  void collect_members(const Node& node, json::object_t& members, std::vector<Removal>& out,
                       std::size_t depth) const;

  std::vector<Node> nodes_;
  std::unordered_map<const json*, Id> index_;
};

}  // namespace vantel_api::model
