#pragma once
// Reading YAML for the unit model files: exactly one document, bounded nesting and size, and one
// scalar resolver (the YAML 1.2 core schema) shared by the JSON conversion and the typed reader.
//
// yaml-cpp resolves no types itself: a plain scalar carries the tag "?", a quoted one "!", and
// "~"/"null"/"Null"/"NULL"/empty come back as null nodes. Everything above that is done here.

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "libs/base/error.hpp"

namespace vantel_api::cmlparser {

// Mappings and sequences counted together; the top collection of a document is level 1, so 128
// nested collections load and a 129th is refused.
inline constexpr std::size_t max_yaml_depth = 128;
// Aliases are shared nodes that every walk visits again; these bound what they may add to the
// nodes and scalar bytes the text writes out itself, so a small file cannot make the loader build
// an enormous value. A large file without aliases is not limited by them.
inline constexpr std::size_t max_yaml_nodes = 200'000;
inline constexpr std::size_t max_yaml_scalar_bytes = 32u << 20;

// " at line L column C" (1-based) of a node.
std::string position_text(const YAML::Node& node);

// Parses `text`, which must hold exactly one YAML document, and checks its nesting, what its
// aliases expand to and that every mapping key is a scalar. The messages name the position where
// they can.
base::Result<YAML::Node> load_single_document(std::string_view text);

// The JSON value of one scalar (or null) node by the core schema: null, booleans, integers
// (decimal with leading zeros, 0o octal, 0x hex), floats (including 1., .5, 1e3, .inf, .nan),
// otherwise a string. Quoted scalars are strings; the explicit tags !!str, !!int, !!float, !!bool
// and !!null are honoured, other tags refused. A collection node is an error.
base::Result<nlohmann::json> resolve_scalar(const YAML::Node& node);

// The plain-scalar rule alone, for a scalar text that carries no tag.
nlohmann::json resolve_plain(std::string_view text);

// The JSON value of a checked document (from load_single_document): mappings become objects
// (a repeated key: the last one wins), sequences arrays, scalars as resolve_scalar says.
base::Result<nlohmann::json> yaml_to_json(const YAML::Node& node);

}  // namespace vantel_api::cmlparser
