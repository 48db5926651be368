#pragma once
// The unit model document (model.json): a unit's record as the service uses it, members in record
// order, printed with two-space indentation. Also the JSON value form of one operation record,
// which the unit documentation reuses.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.hpp"
#include "vantel-api/src/model/cml.hpp"

namespace vantel_api::model::doc {

// Appends the document to `out`: from the opening "{" to the closing "}", no line break after it.
// Fails (leaving `out` unchanged) when a text of the record is not valid UTF-8.
base::Result<void> write_unit_model_json(const CMLConfUnit& unit, std::string& out);

// Sets obj["roles"] to the role texts in list order. Works on `json` and `ordered_json`.
template <class Json>
void roles_entry(Json& obj, const std::vector<CMLRole>& roles) {
  Json list = Json::array();
  for (CMLRole r : roles) list.push_back(std::string(to_text(r)));
  obj["roles"] = std::move(list);
}

// Sets obj["fields"]: null when absent, else {"required": [...], "optional": [...]} with each list
// only when present.
template <class Json>
void fields_entry(Json& obj, const std::optional<CMLOperationFields>& fields) {
  if (!fields) {
    obj["fields"] = nullptr;
    return;
  }
  Json f = Json::object();
  if (fields->required) f["required"] = *fields->required;
  if (fields->optional) f["optional"] = *fields->optional;
  obj["fields"] = std::move(f);
}

}  // namespace vantel_api::model::doc
