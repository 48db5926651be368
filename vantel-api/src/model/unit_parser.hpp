#pragma once
// One unit model file's text into a loaded `UnitModel`: the meta-schema check, the typed read, the
// version numbers and unit name, the data type checks, the root rule, the semantic checks, the
// backend handle, the element tree and the generated schemas. The first failure refuses the file
// with one error text and keeps nothing.

#include <string>

#include "libs/base/error.hpp"
#include "vantel-api/src/model/bus_connection.hpp"
#include "vantel-api/src/model/unit_map.hpp"

namespace vantel_api::model {

// Without a connection the unit loads with no backend handle in any node.
base::Result<UnitModel> parse_unit_file(std::string text, const SharedBusConnection& connection);

}  // namespace vantel_api::model
