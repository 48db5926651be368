#pragma once
// The prepared form of schemas: what the preparation (prepare.cpp) builds once and the one-pass
// judgement (judge.hpp) and the walk (walk.cpp) read, from any number of threads at once. Each
// schema is a Node: a boolean, a reference bound to its target, or a list of keyword Checks in
// the order of the walk, with a summary of what can be told of a value without looking at it.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantel-api/src/jsonschema/validator.hpp"
#include "vantel-api/src/jsonschema/values.hpp"

namespace vantel_api::jsonschema {

enum class Format : std::uint8_t { date, time, date_time, other };

constexpr PreparedSchemas::Id no_node = std::numeric_limits<PreparedSchemas::Id>::max();

// One keyword check of a prepared schema.
struct Check {
  enum class Op : std::uint8_t {
    bad_schema,  // a keyword whose value is of the wrong kind
    type,
    enum_,
    const_,
    min_length,
    max_length,
    pattern,
    format,
    minimum,
    maximum,
    required,
    properties,
    other_members,  // patternProperties and additionalProperties
    min_properties,
    min_items,
    max_items,
    items,
    all_of,
    any_of,
    one_of,
    not_,
  };
  // A member schema: of "properties" by name, of "patternProperties" by pattern.
  struct Member {
    const std::string* key = nullptr;
    PreparedSchemas::Id node = no_node;
    std::shared_ptr<const CompiledPattern> pattern;  // patternProperties; null: did not compile
    std::optional<SimplePattern> simple;             // its byte-wise form, if it has one
    bool required = false;  // properties: a required name (the required check folded in)
  };

  Op op = Op::bad_schema;
  std::uint8_t applies = kind_any;  // the instance kinds the check looks at
  std::uint8_t accepts = 0;         // type: the kinds admitted outright
  bool integral_floats = false;     // type: "integer" admits floats without a fraction
  bool flag = false;                // type: the array form; counts: the limit is 1; other_members:
                                    // additionalProperties is false
  Format format = Format::other;
  const char* keyword = nullptr;                   // bad_schema
  const json* value = nullptr;                     // the keyword's value (messages, comparisons)
  std::uint64_t limit = 0;                         // count limits
  PreparedSchemas::Id node = no_node;              // items, not, additionalProperties as a schema
  std::shared_ptr<const CompiledPattern> pattern;  // pattern; null: did not compile
  std::optional<SimplePattern> simple;             // its byte-wise form, if it has one
  std::vector<PreparedSchemas::Id> nodes;          // allOf, anyOf, oneOf
  std::vector<Member> members;  // properties (by name, in byte order), patternProperties
  std::vector<const std::string*> declared;  // other_members: the names "properties" declares
  std::vector<const json*> names;            // required; properties: the required names it checks
  std::vector<std::uint32_t> required_at;  // properties: the index in `members` of each of `names`
};

// A check that looks at the value alone, never at a sub-schema.
constexpr bool is_leaf(Check::Op op) {
  switch (op) {
    case Check::Op::bad_schema:
    case Check::Op::properties:
    case Check::Op::other_members:
    case Check::Op::items:
    case Check::Op::all_of:
    case Check::Op::any_of:
    case Check::Op::one_of:
    case Check::Op::not_:
      return false;
    default:
      return true;
  }
}

// anyOf, oneOf, allOf and not: checks whose sub-schemas say yes or no of the value itself.
constexpr bool is_composite(Check::Op op) {
  return op == Check::Op::any_of || op == Check::Op::one_of || op == Check::Op::all_of ||
         op == Check::Op::not_;
}

// What a node's checks say about the values they look at, worked out at load; a reference
// carries the summary of the end of its chain.
struct NodeSummary {
  // The instance kinds that pass every check of the node (and of the nodes a reference chain
  // leads to) without a look at the value: {"type": "string"} passes any string outright.
  std::uint8_t pass = 0;
  // The instance kinds that only checks without sub-schemas look at: such a value is judged by
  // one pass over the checks, with no path step, no level of nesting and no message built.
  std::uint8_t leaf = 0;
  // Of `leaf`, the kinds for which a no of that one pass is sure: no pattern the backtracking
  // engine runs looks at them, and no check applies other nodes.
  std::uint8_t exact = 0;
  // No anyOf, oneOf, allOf or not: a node such a check of a leaf node may apply.
  bool simple = false;
  // An object schema whose checks with sub-schemas are one "properties" (at `properties`) and
  // at most an additionalProperties without patternProperties: an object whose members are all
  // declared (or, without additionalProperties, any) is judged in one pass over them when each
  // is a leaf (Judge::holds_closed).
  bool closed = false;
  // closed: whether leaf checks other than a type check that admits objects look at objects.
  bool object_leaves = false;
  // closed: whether there is no additionalProperties (so other members pass unchecked), and how
  // many declared members are required.
  bool open = false;
  std::uint32_t properties = 0;
  std::uint32_t required = 0;
};

struct PreparedSchemas::Node : NodeSummary {
  enum class Kind : std::uint8_t {
    checks,      // an object schema: `checks` in walk order
    accept,      // true
    reject,      // false
    not_schema,  // neither an object nor a boolean
    ref,         // "$ref" bound to `target`
    ref_error,   // "$ref" that names nothing: `text` is the message
    ref_throw,   // "$ref" whose resolver threw: `text` is what it said
  };
  Kind kind = Kind::accept;
  // ref: the first node of the chain that is no reference, and how many references lead there
  // (each is one level of nesting); no_node when the chain ends nowhere or loops.
  Id end = no_node;
  std::uint32_t hops = 0;
  Id target = no_node;
  std::string text;
  std::vector<Check> checks;
};

}  // namespace vantel_api::jsonschema
