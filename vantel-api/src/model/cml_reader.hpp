#pragma once
// The typed reader: one checked YAML document (load_single_document) into a `CMLConfUnit`.
//
// Rules: keys match exactly; a key that names no field is skipped with its value; a field given
// twice in one mapping fails with "duplicate field `<key>`"; a required field left out fails with
// "missing field `<key>`" (the first in declaration order); a repeated name in `properties`,
// `actions` or `entities` fails with "invalid entry: found duplicate key"; a repeated data type
// name replaces the earlier one. Null for an optional or defaulted field counts as absent. Values
// of the wrong shape fail naming what was expected. The reader never throws.

#include <yaml-cpp/yaml.h>

#include "libs/base/error.hpp"
#include "vantel-api/src/model/cml.hpp"

namespace vantel_api::model {

base::Result<CMLConfUnit> read_conf_unit(const YAML::Node& document);

base::Result<std::map<std::string, CMLEntity>> read_entities_map(const YAML::Node& node);
base::Result<std::map<std::string, CMLProperty>> read_properties_map(const YAML::Node& node);
base::Result<std::map<std::string, CMLAction>> read_actions_map(const YAML::Node& node);

// The error of a repeated element name: "invalid entry: found duplicate key".
base::Error duplicate_key_error();

}  // namespace vantel_api::model
