#pragma once
// The small value types of a request on an element: which operation it performs, which schema
// variant that selects, and the selector each step of the request path gives.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "libs/base/error.hpp"

namespace vantel_api::model {

// The operation of a request on an element. These values select the operation record of the role
// checks; they are not the numbering of the backend's methods.
enum class ModelOperation : std::uint8_t { get = 0, set = 1, add = 2, remove = 3, trigger = 4 };

// The schema variant: plain (read schema, and an action's response), set (also an action's
// request) and add. Remove and trigger have none, so they cannot be asked for.
enum class SchemaContext : std::uint8_t { plain, set, add };

// get -> plain, set -> set, add -> add; remove and trigger have no schema variant.
inline base::Result<SchemaContext> schema_context(ModelOperation op) {
  switch (op) {
    case ModelOperation::get:
      return SchemaContext::plain;
    case ModelOperation::set:
      return SchemaContext::set;
    case ModelOperation::add:
      return SchemaContext::add;
    case ModelOperation::remove:
    case ModelOperation::trigger:
      break;
  }
  return base::fail("Operation not allowed in this context");
}

// "get", "set", "add", "remove", "trigger".
constexpr std::string_view operation_word(ModelOperation op) noexcept {
  switch (op) {
    case ModelOperation::get:
      return "get";
    case ModelOperation::set:
      return "set";
    case ModelOperation::add:
      return "add";
    case ModelOperation::remove:
      return "remove";
    case ModelOperation::trigger:
      return "trigger";
  }
  return "get";
}

// The selector that a request path gives for one element of the addressed node's path.
struct PathParam {
  struct Key {  // one item of a map collection (percent-decoded)
    std::string text;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Index {  // one item of a list collection
    std::uint32_t value = 0;
    friend bool operator==(const Index&, const Index&) = default;
  };
  struct None {  // the element as a whole
    friend bool operator==(const None&, const None&) = default;
  };

  std::variant<Key, Index, None> value = None{};

  static PathParam key(std::string text) { return PathParam{Key{std::move(text)}}; }
  static PathParam index(std::uint32_t n) { return PathParam{Index{n}}; }
  static PathParam none() { return PathParam{None{}}; }
  // A Key or an Index: the request names one item.
  bool is_item() const noexcept { return !std::holds_alternative<None>(value); }

  friend bool operator==(const PathParam&, const PathParam&) = default;
};

}  // namespace vantel_api::model
