#pragma once
// Our JSON Schema validator. It applies the meaning of draft 7 to every schema it is given (the
// "$schema" of drafts 4, 6, 7 and of the built-in 2020-12 meta-schema is accepted and ignored).
//
// Keywords: type, enum, const, minLength, maxLength, pattern, format, minimum, maximum, required,
// properties, patternProperties, additionalProperties, minProperties, minItems, maxItems, items
// (one schema), allOf, anyOf, oneOf, not, $ref, and the boolean schemas. Every other member of a
// schema ($id, $defs, definitions, description, default, unknown names) is ignored.
//
// References: "#..." is a fragment of the document the schema came from (percent-decoded, then a
// JSON Pointer over the raw document, so "#/$defs/x" works). Every other reference text is handed
// verbatim to the caller's resolver; "#..." references inside what it returns are read in the
// document it names. A "$ref" replaces its sibling keywords.
//
// Patterns are ECMA-262 regular expressions, searched (not anchored) over the text's code points.
// They are compiled once and shared read-only; a match the engine gives up on (stack or
// complexity limit) counts as a violation, never as a pass.
//
// Error order is fixed: the keywords of one schema in the order of the list above, the members of
// an object in key order, the items of an array in index order. In all-errors mode anyOf, oneOf
// and not give one error each (never the errors of their branches), additionalProperties gives one
// error naming every extra member, and each missing required name gives its own error.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.hpp"

namespace vantel_api::jsonschema {

using json = nlohmann::json;

// One violation: the message text, the JSON Pointer of the offending value (escaped ~0/~1, "" for
// the whole instance) and the keyword that refused it ("type", "required", "$ref", ...).
struct ValidationError {
  std::string message;
  std::string instance_path;
  std::string keyword;

  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

enum class ErrorMode {
  all,    // every violation, in the fixed order
  first,  // stop at the first violation
};

// What a resolver hands back for a reference: the schema node, and the document it lives in
// ("#..." references met inside the node are read there). The node may point into the document
// (an aliasing shared_ptr is fine); both stay alive for as long as the validation runs.
struct ResolvedSchema {
  std::shared_ptr<const json> document;
  const json* schema = nullptr;
};

// Resolves a reference text that does not start with "#" (given verbatim). An error becomes a
// "$ref" violation of the instance, never a stop.
using Resolver = std::function<base::Result<ResolvedSchema>(std::string_view reference)>;

// The nesting depth of schema applications at which validation ends with a violation; it is far
// above the 128 levels of the bodies we accept and keeps the stack bounded for any input.
inline constexpr std::size_t max_validation_depth = 1000;

// One compiled ECMA-262 pattern. Immutable after construction, so it is shared between threads.
class CompiledPattern {
 public:
  // Compiles `pattern`; an invalid one gives an error holding the pattern and the engine's text.
  static base::Result<std::shared_ptr<const CompiledPattern>> compile(std::string_view pattern);

  // Searches the UTF-8 `text` (invalid bytes read as U+FFFD). true/false is found/not found; an
  // error means the engine gave up (stack or complexity limit) and the text counts as not matching.
  base::Result<bool> search(std::string_view text) const;

  const std::string& source() const noexcept { return source_; }

  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;
  ~CompiledPattern();

  struct Impl;
  explicit CompiledPattern(std::string source, std::unique_ptr<Impl> impl);

 private:
  std::string source_;
  std::unique_ptr<Impl> impl_;
};

// A thread-safe map from pattern text to its compiled form, filled at load time and read by any
// number of validations at once. A pattern met later that is missing is compiled and added.
class PatternCache {
 public:
  // Compiles and keeps `pattern` (once); an invalid one gives the compile error.
  base::Result<std::shared_ptr<const CompiledPattern>> get(std::string_view pattern) const;
  // The compiled pattern if it is already present, else nullptr.
  std::shared_ptr<const CompiledPattern> find(std::string_view pattern) const;
  // Compiles every "pattern" and "patternProperties" key met while walking `schema` by keyword
  // (also below $defs/definitions); the first invalid one gives its error.
  base::Result<void> add_schema(const json& schema) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<const CompiledPattern>, std::less<>> patterns_;
};

// Validates `instance` against `schema`, a node of `document`, walking both in place. "#..."
// references are read in `document`, others go to `resolver` (may be empty: then they fail as
// violations). Patterns come from `patterns` (missing ones are compiled and added). Never throws.
std::vector<ValidationError> validate_node(const json& document, const json& schema,
                                           const json& instance, ErrorMode mode,
                                           const Resolver& resolver, const PatternCache& patterns);

// A schema compiled once (its patterns checked and compiled) and validated against many times,
// from any number of threads at once.
class Validator {
 public:
  // Fails when a pattern of the schema does not compile, or the schema is neither an object nor
  // a boolean.
  static base::Result<Validator> compile(json schema, Resolver resolver = {});

  std::vector<ValidationError> validate(const json& instance,
                                        ErrorMode mode = ErrorMode::all) const;
  bool is_valid(const json& instance) const;

  const json& schema() const noexcept { return *schema_; }

 private:
  Validator() = default;
  std::shared_ptr<const json> schema_;
  Resolver resolver_;
  std::shared_ptr<PatternCache> patterns_;
};

// RFC 3339 checks of the "date", "time" and "date-time" formats. Other format names pass.
bool is_valid_date(std::string_view text);
bool is_valid_time(std::string_view text);
bool is_valid_date_time(std::string_view text);
bool is_valid_format(std::string_view format, std::string_view text);

// "/a~1b~0c" from the tokens "a/b~c": one JSON Pointer token, escaped.
std::string escape_pointer_token(std::string_view token);

}  // namespace vantel_api::jsonschema
