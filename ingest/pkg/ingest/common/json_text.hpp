#pragma once
// The JSON kelv-ingest writes and the way it reads objects into records.
//
// Writing: no white space, object members of maps in sorted key order (nlohmann::json) and of
// records in field order (ordered_json), and "<", ">", "&" inside strings as \u003c, \u003e,
// \u0026, so that a text is safe to embed in HTML.
//
// Reading a JSON object into a record: each key goes to the field of exactly that JSON key, else
// to the one whose key is equal up to case; keys the record lacks are ignored, absent keys leave
// the field as it is, and null leaves a field as it is. Members are taken in the object's order,
// so when two keys name one field (say "ID" and "id") the later one wins; for a sorted map that
// is the one greater in byte order ("id").

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "libs/base/error.hpp"

namespace kelv::ingest {

// The compact text; an invalid UTF-8 string gives an error instead of an exception.
base::Result<std::string> CompactJson(const nlohmann::json& value);
base::Result<std::string> CompactJson(const nlohmann::ordered_json& value);

// Escapes "<", ">" and "&" of a JSON text written by nlohmann (they can only occur in strings).
std::string EscapeHtmlInJson(std::string_view text);

struct FieldBinding {
  std::string_view key;
  std::variant<std::string*, std::int64_t*> target;
};

// Reads `object` into the fields. A JSON object is required; a member whose type does not fit its
// field (a number for a text, a text or fraction for an integer) fails with the field's key.
base::Result<void> BindRecord(const nlohmann::json& object,
                              std::initializer_list<FieldBinding> fields);

}  // namespace kelv::ingest
