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
// Schemas are prepared once (PreparedSchemas): references bound to nodes, keyword checks as a list
// per node, patterns compiled, limits read. Validation then walks only the prepared nodes and the
// instance, so a Validator, or a store prepared at load, costs nothing per schema at request time.
//
// Patterns are ECMA-262 regular expressions, searched (not anchored) over the text's code points.
// They are compiled once and shared read-only; a match the engine gives up on (stack or
// complexity limit, only where a pattern needs the backtracking engine) counts as a violation,
// never as a pass, and its message says the text could not be checked.
//
// Error order is fixed: the keywords of one schema in the order of the list above, the members of
// an object in key order, the items of an array in index order. In all-errors mode anyOf, oneOf
// and not give one error each (never the errors of their branches), additionalProperties gives one
// error naming every extra member, and each missing required name gives its own error.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

// Which engine runs a pattern: `linear` (RE2: time linear in the text, never gives up) for every
// pattern it reads as ECMA-262 does, `backtracking` (Boost.Regex, with a complexity limit) for the
// rest: look-around, back-references and the like.
enum class PatternEngine {
  automatic,     // compile(): the linear engine where it can, else the backtracking one
  linear,        // compile(): the linear engine or an error
  backtracking,  // compile(): the backtracking engine always
};

// One compiled ECMA-262 pattern. Immutable after construction, so it is shared between threads.
class CompiledPattern {
 public:
  // Compiles `pattern`; an invalid one gives an error holding the pattern and the engine's text.
  // Validity does not depend on `engine`; only `linear` fails for a valid pattern, one that needs
  // the backtracking engine.
  static base::Result<std::shared_ptr<const CompiledPattern>> compile(
      std::string_view pattern, PatternEngine engine = PatternEngine::automatic);

  // Searches the UTF-8 `text` (invalid bytes read as U+FFFD). true/false is found/not found; an
  // error means the backtracking engine gave up (stack or complexity limit): the text could not be
  // checked, which is neither a match nor a mismatch.
  base::Result<bool> search(std::string_view text) const;

  // `linear` or `backtracking`.
  PatternEngine engine() const noexcept;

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

// A pattern of the commonest shape in model files, matched over the bytes of the text without the
// regex engine: "^", then ASCII atoms (a character, a class of ASCII characters and ranges, \d,
// \w), each with a fixed count except the last, which takes any greedy quantifier, then "$". For
// such a pattern the verdict is the ECMA-262 one: a text matches when it splits into runs of the
// atoms' classes of the counts asked. Other patterns have no such form.
class SimplePattern {
 public:
  static std::optional<SimplePattern> parse(std::string_view pattern);
  bool matches(std::string_view text) const noexcept;

 private:
  struct Atom {
    bool ascii[128] = {};  // per ASCII byte value; other bytes are in no class
    std::size_t min = 1;
    std::size_t max = 1;
  };
  std::vector<Atom> atoms_;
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

// Schemas prepared for validation. Every schema reachable from the ones added, through the
// keywords that apply schemas and through "$ref", becomes one node holding its keyword checks in
// the order of the walk. What the walk would only find out when it gets there (a reference that
// names nothing, a pattern that does not compile, a keyword value of the wrong kind) becomes a
// check that fails with the same message. Built by one thread, then read by any number at once.
class PreparedSchemas {
 public:
  using Id = std::uint32_t;

  PreparedSchemas();
  PreparedSchemas(PreparedSchemas&&) noexcept;
  PreparedSchemas& operator=(PreparedSchemas&&) noexcept;
  ~PreparedSchemas();

  // Prepares `schema`, a node of `document`, and all it reaches; the id of its node. "#..."
  // references are read in the document they appear in; the others go to `resolver` now, once per
  // distinct text and call. Patterns come from `patterns` (missing ones are compiled and added).
  Id add(const std::shared_ptr<const json>& document, const json& schema, const Resolver& resolver,
         const PatternCache& patterns);
  // The node of a schema prepared earlier (as a node of `document`), if any.
  std::optional<Id> find(const json& document, const json& schema) const;
  // Validates `instance` against a node. `depth` is the nesting the caller has used already.
  std::vector<ValidationError> validate(Id node, const json& instance, ErrorMode mode,
                                        std::size_t depth = 0) const;
  // References met that name nothing (or whose resolver failed).
  std::size_t unresolved() const noexcept { return unresolved_; }
  std::size_t size() const noexcept;

  struct Node;

 private:
  friend class Preparer;
  friend class Run;
  std::vector<Node> nodes_;
  std::map<std::pair<const json*, const json*>, Id> index_;
  std::vector<std::shared_ptr<const json>> documents_;
  std::size_t unresolved_ = 0;
};

// Validates `instance` against `schema`, a node of `document`, preparing it for this one call.
// "#..." references are read in `document`, others go to `resolver` (may be empty: then they fail
// as violations). Patterns come from `patterns` (missing ones are compiled and added). Never
// throws.
std::vector<ValidationError> validate_node(const json& document, const json& schema,
                                           const json& instance, ErrorMode mode,
                                           const Resolver& resolver, const PatternCache& patterns);

// A schema compiled once (its patterns checked and compiled) and validated against many times,
// from any number of threads at once.
class Validator {
 public:
  // Fails when a pattern of the schema does not compile, or the schema is neither an object nor
  // a boolean. References outside the schema are resolved here, once.
  static base::Result<Validator> compile(json schema, Resolver resolver = {});

  std::vector<ValidationError> validate(const json& instance,
                                        ErrorMode mode = ErrorMode::all) const;
  bool is_valid(const json& instance) const;

  const json& schema() const noexcept { return *schema_; }

 private:
  Validator() = default;
  std::shared_ptr<const json> schema_;
  std::shared_ptr<const PreparedSchemas> prepared_;
  PreparedSchemas::Id root_ = 0;
};

// RFC 3339 checks of the "date", "time" and "date-time" formats. Other format names pass.
bool is_valid_date(std::string_view text);
bool is_valid_time(std::string_view text);
bool is_valid_date_time(std::string_view text);
bool is_valid_format(std::string_view format, std::string_view text);

// The byte order of two member names (the order of a JSON object's members), -1, 0 or 1, compared
// in line: names are a few bytes long, and a library call per pair costs more than comparing them.
inline int compare_member_names(const std::string& a, const std::string& b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const char* x = a.data();
  const char* y = b.data();
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) {
      return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]) ? -1 : 1;
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Whether two member names are the same: eight, four, two and one bytes at a time.
inline bool same_member_name(const std::string& a, const std::string& b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  auto same = [&]<class Word>(std::size_t at, Word) {
    Word u;
    Word v;
    std::memcpy(&u, x + at, sizeof u);
    std::memcpy(&v, y + at, sizeof v);
    return u == v;
  };
  std::size_t i = 0;
  for (; n - i >= 8; i += 8) {
    if (!same(i, std::uint64_t{})) return false;
  }
  if ((n & 4) != 0) {
    if (!same(i, std::uint32_t{})) return false;
    i += 4;
  }
  if ((n & 2) != 0) {
    if (!same(i, std::uint16_t{})) return false;
    i += 2;
  }
  return (n & 1) == 0 || x[i] == y[i];
}

// "/a~1b~0c" from the tokens "a/b~c": one JSON Pointer token, escaped.
std::string escape_pointer_token(std::string_view token);

}  // namespace vantel_api::jsonschema
