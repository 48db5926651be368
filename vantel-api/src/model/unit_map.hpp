#pragma once
// The loaded units: `UnitMap` from `UnitKey` (taken from the model file's name) to `UnitModel`
// (built from the file's content), and `ModelState`, the start-up state it lives in.
//
// The map is filled once at start-up and only read afterwards, by any number of threads without a
// lock; the nlohmann values inside are reached through const references only (a non-const
// operator[] would insert).

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "vantel-api/src/model/bus_connection.hpp"
#include "vantel-api/src/model/cml.hpp"
#include "vantel-api/src/model/element_tree.hpp"
#include "vantel-api/src/model/schema_store.hpp"

namespace vantel_api::model {

struct UnitKey {
  std::string id;      // from the file name: cu-<id>-v<major>-model.yaml
  uint32_t major = 0;  // the file name's one digit
  bool operator==(const UnitKey&) const = default;
};

// Hashes with a seed drawn once per process, so nothing can come to rely on the map's order.
struct UnitKeyHash {
  std::size_t operator()(const UnitKey& k) const noexcept;
};

struct UnitModel {
  std::string id;  // as the file content states it
  std::string name;
  std::string version;  // as written, e.g. "01.2"
  std::string function_team;
  std::string short_description;
  EntityNode root;  // named by the unit name
  std::unordered_map<std::string, nlohmann::json> data_types;
  std::string bus_name;
  std::string object;
  CMLConfUnit conf_unit;  // after the defaults of the semantic checks
  SharedSchemaStore schema_store;
  uint32_t minor = 0;
  uint32_t major = 0;
  CMLState state = CMLState::Alpha;
  bool backup_restore = false;
  // The directory the model file was read from; its documentation file is the one beside it.
  // Not part of model.json.
  std::string source_dir;

  // The unit's backend handle (shared by all nodes); null when loaded without a bus connection.
  const SharedBackendHandle& backend_handle() const noexcept { return root.backend_handle; }
};

class UnitMap {
 public:
  using Map = std::unordered_map<UnitKey, UnitModel, UnitKeyHash>;

  // Inserts, or replaces the model stored under the same key.
  void insert(UnitKey key, UnitModel model);
  const UnitModel* find(const UnitKey& key) const;
  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  // Iteration order is unspecified and differs between runs.
  Map::const_iterator begin() const noexcept { return map_.begin(); }
  Map::const_iterator end() const noexcept { return map_.end(); }

 private:
  Map map_;
};

// The shared start-up state of the REST side; the server extends it. Loading fills `units` and
// reads `connection`; after start-up everything here is read-only.
struct ModelState {
  UnitMap units;
  SharedBusConnection connection;
  std::string cu_dir_1;
  std::optional<std::string> cu_dir_2;
};

}  // namespace vantel_api::model
