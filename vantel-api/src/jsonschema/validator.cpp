// The validator: schemas prepared into nodes once, then walked with the instance. A schema is read
// by keyword: a member named "$ref" under "properties", or an object inside "enum", is data and
// never a reference.
#include "vantel-api/src/jsonschema/validator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vantel_api::jsonschema {
namespace {

std::string dump_scalar(const json& v) {
  // A value read from YAML may be NaN or infinite, which JSON has no text for (dump() writes
  // null); these are the names JavaScript gives them.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    const double d = v.get<double>();
    return std::isnan(d) ? "NaN" : (d < 0 ? "-Infinity" : "Infinity");
  }
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The compact JSON text of a value, as dump() writes it, but with a stack of our own: a value
// nested thousands of levels deep (a backend reply, say) must not exhaust the thread's stack.
std::string dump(const json& v) {
  if (!v.is_structured()) return dump_scalar(v);
  std::string out;
  struct Level {
    const json* node;
    json::const_iterator next;
  };
  std::vector<Level> stack;
  auto open = [&](const json& n) {
    if (!n.is_structured()) {
      out += dump_scalar(n);
      return;
    }
    out += n.is_object() ? '{' : '[';
    stack.push_back({&n, n.cbegin()});
  };
  open(v);
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.node->cend()) {
      out += top.node->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (top.next != top.node->cbegin()) out += ',';
    if (top.node->is_object()) out.append(dump_scalar(json(top.next.key()))) += ':';
    const json& child = *top.next++;
    open(child);  // may grow the stack, so `top` is not used after this
  }
  return out;
}

// ---- numbers: exact across int64, uint64 and double ----

int sign(double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// NaN (from YAML) orders above every number here, so it equals none and no cast sees it; the
// minimum and maximum checks refuse it.
bool is_nan(const json& v) { return v.is_number_float() && std::isnan(v.get<double>()); }

int compare_double_int(double d, std::int64_t i) {
  if (std::isnan(d)) return 1;
  if (d < -9223372036854775808.0) return -1;
  if (d >= 9223372036854775808.0) return 1;
  double t = std::trunc(d);
  auto ti = static_cast<std::int64_t>(t);
  if (ti != i) return ti < i ? -1 : 1;
  return sign(d - t);
}

int compare_double_uint(double d, std::uint64_t u) {
  if (std::isnan(d)) return 1;
  if (d < 0) return -1;
  if (d >= 18446744073709551616.0) return 1;
  double t = std::trunc(d);
  auto tu = static_cast<std::uint64_t>(t);
  if (tu != u) return tu < u ? -1 : 1;
  return sign(d - t);
}

int compare_int_uint(std::int64_t i, std::uint64_t u) {
  if (i < 0) return -1;
  auto ui = static_cast<std::uint64_t>(i);
  return ui < u ? -1 : (ui > u ? 1 : 0);
}

// Both are numbers.
int compare_numbers(const json& a, const json& b) {
  if (a.is_number_float()) {
    double d = a.get<double>();
    if (b.is_number_float()) {
      double e = b.get<double>();
      if (std::isnan(d) || std::isnan(e)) return 1;
      return d < e ? -1 : (d > e ? 1 : 0);
    }
    if (b.is_number_unsigned()) return compare_double_uint(d, b.get<std::uint64_t>());
    return compare_double_int(d, b.get<std::int64_t>());
  }
  if (b.is_number_float()) return -compare_numbers(b, a);
  if (a.is_number_unsigned()) {
    if (b.is_number_unsigned()) {
      auto x = a.get<std::uint64_t>();
      auto y = b.get<std::uint64_t>();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    return -compare_int_uint(b.get<std::int64_t>(), a.get<std::uint64_t>());
  }
  if (b.is_number_unsigned())
    return compare_int_uint(a.get<std::int64_t>(), b.get<std::uint64_t>());
  auto x = a.get<std::int64_t>();
  auto y = b.get<std::int64_t>();
  return x < y ? -1 : (x > y ? 1 : 0);
}

// JSON equality with numbers compared by value (1 equals 1.0), booleans never equal to numbers.
bool equal(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
      if (it.key() != jt.key() || !equal(it.value(), jt.value())) return false;
    }
    return true;
  }
  return a == b;
}

bool is_integer(const json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && d == std::trunc(d);
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A limit of the length, item and member keywords: a non-negative integer.
bool is_count(const json& v) { return is_integer(v) && compare_numbers(v, json(0)) >= 0; }

// "#..." fragment: percent-decoded, then a JSON Pointer over the raw document.
const json* resolve_fragment(const json& document, std::string_view fragment) {
  std::string decoded;
  decoded.reserve(fragment.size());
  for (std::size_t i = 0; i < fragment.size(); ++i) {
    char c = fragment[i];
    if (c == '%') {
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      if (i + 2 >= fragment.size()) return nullptr;
      int hi = hex(fragment[i + 1]);
      int lo = hex(fragment[i + 2]);
      if (hi < 0 || lo < 0) return nullptr;
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      decoded.push_back(c);
    }
  }
  if (decoded.empty()) return &document;
  if (decoded.front() != '/') return nullptr;
  const json* node = &document;
  std::size_t pos = 1;
  while (true) {
    std::size_t end = decoded.find('/', pos);
    std::string_view raw = std::string_view(decoded).substr(
        pos, end == std::string::npos ? std::string::npos : end - pos);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token.push_back(raw[i]);
      } else if (i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token.push_back(raw[i + 1] == '1' ? '/' : '~');
        ++i;
      } else {
        return nullptr;
      }
    }
    if (node->is_object()) {
      auto it = node->find(token);
      if (it == node->end()) return nullptr;
      node = &*it;
    } else if (node->is_array()) {
      if (token.empty() || token.size() > 19 || (token.size() > 1 && token[0] == '0')) {
        return nullptr;
      }
      std::size_t index = 0;
      for (char d : token) {
        if (d < '0' || d > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(d - '0');
      }
      if (index >= node->size()) return nullptr;
      node = &(*node)[index];
    } else {
      return nullptr;
    }
    if (end == std::string::npos) return node;
    pos = end + 1;
  }
}

// ---- kinds of instance, as bits, so that a check says at once which kinds it looks at ----

constexpr std::uint8_t kind_null = 1;
constexpr std::uint8_t kind_boolean = 2;
constexpr std::uint8_t kind_object = 4;
constexpr std::uint8_t kind_array = 8;
constexpr std::uint8_t kind_string = 16;
constexpr std::uint8_t kind_integer = 32;  // a signed or unsigned integer
constexpr std::uint8_t kind_float = 64;
constexpr std::uint8_t kind_number = kind_integer | kind_float;
constexpr std::uint8_t kind_any = 127;

std::uint8_t kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return kind_null;
    case json::value_t::boolean:
      return kind_boolean;
    case json::value_t::object:
      return kind_object;
    case json::value_t::array:
      return kind_array;
    case json::value_t::string:
      return kind_string;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return kind_integer;
    case json::value_t::number_float:
      return kind_float;
    default:
      return 0;  // binary and discarded values: no type name admits them
  }
}

// The kinds a type name admits outright ("integer" admits integral floats too, checked apart).
std::uint8_t kinds_of_type(std::string_view type) {
  if (type == "string") return kind_string;
  if (type == "object") return kind_object;
  if (type == "array") return kind_array;
  if (type == "number") return kind_number;
  if (type == "integer") return kind_integer;
  if (type == "boolean") return kind_boolean;
  if (type == "null") return kind_null;
  return 0;
}

// A count limit read once: saturated into 64 bits (a limit beyond them is never reached by a
// length or a size), and whether it is 1 (the singular in messages).
std::uint64_t count_limit(const json& limit) {
  if (limit.is_number_unsigned()) return limit.get<std::uint64_t>();
  if (limit.is_number_integer()) return static_cast<std::uint64_t>(limit.get<std::int64_t>());
  double d = limit.get<double>();
  return d >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                     : static_cast<std::uint64_t>(d);
}

// ---- patterns of the simple shape ----

// A character a pattern may name as itself outside a class: letters, digits and punctuation that
// is no syntax.
bool is_plain_literal(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view(" -_:@,;=!\"#%&'<>~/").find(c) != std::string_view::npos;
}

// A count of a quantifier: digits, at most nine.
bool read_count(std::string_view p, std::size_t& i, std::size_t& out) {
  std::size_t start = i;
  out = 0;
  while (i < p.size() && p[i] >= '0' && p[i] <= '9' && i - start < 9) {
    out = out * 10 + static_cast<std::size_t>(p[i] - '0');
    ++i;
  }
  return i > start && (i == p.size() || p[i] < '0' || p[i] > '9');
}

enum class Format : std::uint8_t { date, time, date_time, other };

Format format_of(std::string_view name) {
  if (name == "date") return Format::date;
  if (name == "time") return Format::time;
  if (name == "date-time") return Format::date_time;
  return Format::other;
}

// a < b in the byte order of object members, with the first bytes compared inline: member names
// are short and mostly differ there.
inline bool key_less(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

constexpr PreparedSchemas::Id no_node = std::numeric_limits<PreparedSchemas::Id>::max();

}  // namespace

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

namespace {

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

}  // namespace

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
  // is a leaf (Run::holds_closed).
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

PreparedSchemas::PreparedSchemas() = default;
PreparedSchemas::PreparedSchemas(PreparedSchemas&&) noexcept = default;
PreparedSchemas& PreparedSchemas::operator=(PreparedSchemas&&) noexcept = default;
PreparedSchemas::~PreparedSchemas() = default;

std::size_t PreparedSchemas::size() const noexcept { return nodes_.size(); }

std::optional<PreparedSchemas::Id> PreparedSchemas::find(const json& document,
                                                         const json& schema) const {
  auto it = index_.find({&document, &schema});
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// Builds the nodes of one add(): a work list instead of recursion, so a schema nested any depth
// is prepared on a bounded stack; each (document, schema) pair becomes one node.
class Preparer {
 public:
  Preparer(PreparedSchemas& out, const Resolver& resolver, const PatternCache& patterns)
      : out_(out), resolver_(resolver), patterns_(patterns) {}

  PreparedSchemas::Id run(const json& document, const json& schema) {
    const std::size_t first = out_.nodes_.size();
    PreparedSchemas::Id root = node_for(document, schema);
    while (!pending_.empty()) {
      Pending p = pending_.back();
      pending_.pop_back();
      PreparedSchemas::Node node = build(*p.document, *p.schema);
      out_.nodes_[p.id] = std::move(node);
    }
    finish(first);
    return root;
  }

 private:
  using Node = PreparedSchemas::Node;
  using Id = PreparedSchemas::Id;
  struct Pending {
    const json* document;
    const json* schema;
    Id id;
  };
  struct Resolved {
    const json* document = nullptr;
    const json* schema = nullptr;
    Node::Kind error = Node::Kind::ref;  // ref: found; else the kind of node it makes
    std::string text;
  };

  Id node_for(const json& document, const json& schema) {
    auto [it, inserted] = out_.index_.try_emplace({&document, &schema}, 0);
    if (!inserted) return it->second;
    if (out_.nodes_.size() >= no_node) throw std::length_error("too many schemas");
    Id id = static_cast<Id>(out_.nodes_.size());
    it->second = id;
    out_.nodes_.emplace_back();
    pending_.push_back({&document, &schema, id});
    return id;
  }

  // Works out what walking needs no look at the value for, once every node of this add() is built
  // (a reference may point to any of them, or to a node of an earlier add()).
  void finish(std::size_t first) {
    auto& nodes = out_.nodes_;
    for (std::size_t i = first; i < nodes.size(); ++i) {
      Node& n = nodes[i];
      if (n.kind == Node::Kind::accept) {
        n.pass = kind_any;
        n.simple = true;
      } else if (n.kind == Node::Kind::reject) {
        n.simple = true;
      } else if (n.kind == Node::Kind::checks) {
        summarize(n);
      }
    }
    copy_to_references(first);
    // A node whose anyOf, oneOf, allOf and not apply only simple nodes is told in one pass too,
    // each of those nodes by what it is sure of (Run::decide).
    bool promoted = false;
    for (std::size_t i = first; i < nodes.size(); ++i) {
      Node& n = nodes[i];
      if (n.kind != Node::Kind::checks || n.simple) continue;
      std::uint8_t deep = 0;
      for (const Check& c : n.checks) {
        if (is_leaf(c.op)) continue;
        bool simple = is_composite(c.op);
        if (c.op == Check::Op::not_) {
          simple = simple && nodes[c.node].simple;
        } else {
          for (Id b : c.nodes) simple = simple && nodes[b].simple;
        }
        if (!simple) deep |= c.applies;
      }
      n.leaf = static_cast<std::uint8_t>(kind_any & ~deep & ~n.pass);
      promoted = promoted || n.leaf != 0;
    }
    if (promoted) copy_to_references(first);
  }

  // What walking a node of checks needs no look at the value for.
  static void summarize(Node& n) {
    std::uint8_t pass = kind_any;
    for (const Check& c : n.checks) {
      // A check passes the kinds it does not look at; a type check also those it admits.
      const auto ignored = static_cast<std::uint8_t>(~c.applies & kind_any);
      pass &= c.op == Check::Op::type ? static_cast<std::uint8_t>(c.accepts | ignored) : ignored;
    }
    n.pass = pass;
    std::uint8_t deep = 0;    // the kinds a check with sub-schemas looks at
    std::uint8_t unsure = 0;  // the kinds a pattern the backtracking engine runs looks at
    std::size_t properties = 0;
    bool closed = true;
    n.simple = true;
    for (std::size_t k = 0; k < n.checks.size(); ++k) {
      const Check& c = n.checks[k];
      if (is_leaf(c.op)) {
        if ((c.applies & kind_object) != 0 &&
            (c.op != Check::Op::type || (c.accepts & kind_object) == 0)) {
          n.object_leaves = true;
        }
        if (c.op == Check::Op::pattern && !c.simple && c.pattern != nullptr &&
            c.pattern->engine() != PatternEngine::linear) {
          unsure |= c.applies;
        }
        continue;
      }
      deep |= c.applies;
      n.simple = n.simple && !is_composite(c.op);
      if (c.op == Check::Op::properties) {
        ++properties;
        n.properties = static_cast<std::uint32_t>(k);
      } else if (c.op != Check::Op::other_members || !c.members.empty()) {
        closed = false;
      }
    }
    n.leaf = static_cast<std::uint8_t>(kind_any & ~deep & ~pass);
    n.exact = static_cast<std::uint8_t>(n.leaf & ~unsure);
    n.closed = closed && properties == 1;
    n.open = true;
    for (const Check& c : n.checks) n.open = n.open && c.op != Check::Op::other_members;
    if (n.closed) {
      for (const Check::Member& m : n.checks[n.properties].members) n.required += m.required;
    }
  }

  // A reference is walked as the end of its chain, at the nesting its references add.
  void copy_to_references(std::size_t first) {
    auto& nodes = out_.nodes_;
    for (std::size_t i = first; i < nodes.size(); ++i) {
      Node& n = nodes[i];
      if (n.kind != Node::Kind::ref) continue;
      Id at = n.target;
      std::uint32_t hops = 1;
      while (nodes[at].kind == Node::Kind::ref && hops <= max_validation_depth) {
        at = nodes[at].target;
        ++hops;
      }
      if (nodes[at].kind == Node::Kind::ref) continue;  // a loop of references
      const Node& e = nodes[at];
      n.end = at;
      n.hops = hops;
      static_cast<NodeSummary&>(n) = e;
    }
  }

  static Check bad(const char* keyword, std::uint8_t applies = kind_any) {
    Check c;
    c.op = Check::Op::bad_schema;
    c.keyword = keyword;
    c.applies = applies;
    return c;
  }

  static Check of(Check::Op op, std::uint8_t applies, const json* value = nullptr) {
    Check c;
    c.op = op;
    c.applies = applies;
    c.value = value;
    return c;
  }

  const json* member(const json& schema, const char* key) {
    auto it = schema.find(key);
    return it == schema.end() ? nullptr : &*it;
  }

  Node build(const json& doc, const json& schema) {
    Node n;
    if (schema.is_boolean()) {
      n.kind = schema.get<bool>() ? Node::Kind::accept : Node::Kind::reject;
      return n;
    }
    if (!schema.is_object()) {
      n.kind = Node::Kind::not_schema;
      return n;
    }
    if (const json* ref = member(schema, "$ref")) return build_ref(doc, *ref);
    n.kind = Node::Kind::checks;
    std::vector<Check>& out = n.checks;
    add_type(schema, out);
    if (const json* e = member(schema, "enum")) {
      out.push_back(e->is_array() ? of(Check::Op::enum_, kind_any, e) : bad("enum"));
    }
    if (const json* c = member(schema, "const")) out.push_back(of(Check::Op::const_, kind_any, c));
    add_count(schema, "minLength", Check::Op::min_length, kind_string, out);
    add_count(schema, "maxLength", Check::Op::max_length, kind_string, out);
    if (const json* p = member(schema, "pattern")) {
      if (!p->is_string()) {
        out.push_back(bad("pattern", kind_string));
      } else {
        Check c = of(Check::Op::pattern, kind_string, p);
        if (auto compiled = patterns_.get(p->get_ref<const std::string&>())) {
          c.pattern = *compiled;
          c.simple = SimplePattern::parse(p->get_ref<const std::string&>());
        }
        out.push_back(std::move(c));
      }
    }
    if (const json* f = member(schema, "format"); f != nullptr && f->is_string()) {
      Check c = of(Check::Op::format, kind_string, f);
      c.format = format_of(f->get_ref<const std::string&>());
      out.push_back(std::move(c));
    }
    for (auto [keyword, op] :
         {std::pair{"minimum", Check::Op::minimum}, std::pair{"maximum", Check::Op::maximum}}) {
      if (const json* limit = member(schema, keyword)) {
        out.push_back(limit->is_number() ? of(op, kind_number, limit) : bad(keyword, kind_number));
      }
    }
    add_object(doc, schema, out);
    add_count(schema, "minItems", Check::Op::min_items, kind_array, out);
    add_count(schema, "maxItems", Check::Op::max_items, kind_array, out);
    // Only the one-schema form of "items" is known; the array form is not used by our schemas.
    if (const json* items = member(schema, "items");
        items != nullptr && (items->is_object() || items->is_boolean())) {
      Check c = of(Check::Op::items, kind_array, items);
      c.node = node_for(doc, *items);
      out.push_back(std::move(c));
    }
    for (auto [keyword, op] :
         {std::pair{"allOf", Check::Op::all_of}, std::pair{"anyOf", Check::Op::any_of},
          std::pair{"oneOf", Check::Op::one_of}}) {
      const json* list = member(schema, keyword);
      if (list == nullptr) continue;
      if (!list->is_array()) {
        out.push_back(bad(keyword));
        continue;
      }
      Check c = of(op, kind_any, list);
      for (const auto& sub : *list) c.nodes.push_back(node_for(doc, sub));
      out.push_back(std::move(c));
    }
    if (const json* sub = member(schema, "not")) {
      Check c = of(Check::Op::not_, kind_any, sub);
      c.node = node_for(doc, *sub);
      out.push_back(std::move(c));
    }
    return n;
  }

  void add_type(const json& schema, std::vector<Check>& out) {
    const json* type = member(schema, "type");
    if (type == nullptr) return;
    if (type->is_string()) {
      Check c = of(Check::Op::type, kind_any, type);
      const auto& name = type->get_ref<const std::string&>();
      c.accepts = kinds_of_type(name);
      c.integral_floats = name == "integer";
      out.push_back(std::move(c));
      return;
    }
    if (!type->is_array()) {
      out.push_back(bad("type"));
      return;
    }
    Check c = of(Check::Op::type, kind_any, type);
    c.flag = true;
    for (const auto& t : *type) {
      if (!t.is_string()) continue;
      const auto& name = t.get_ref<const std::string&>();
      c.accepts |= kinds_of_type(name);
      c.integral_floats = c.integral_floats || name == "integer";
    }
    out.push_back(std::move(c));
  }

  void add_count(const json& schema, const char* keyword, Check::Op op, std::uint8_t applies,
                 std::vector<Check>& out) {
    const json* limit = member(schema, keyword);
    if (limit == nullptr) return;
    if (!is_count(*limit)) {
      out.push_back(bad(keyword, applies));
      return;
    }
    Check c = of(op, applies, limit);
    c.limit = count_limit(*limit);
    c.flag = c.limit == 1;
    out.push_back(std::move(c));
  }

  void add_object(const json& doc, const json& schema, std::vector<Check>& out) {
    const json* required = member(schema, "required");
    if (required != nullptr) {
      if (!required->is_array()) {
        out.push_back(bad("required", kind_object));
        required = nullptr;
      } else {
        Check c = of(Check::Op::required, kind_object, required);
        for (const auto& name : *required) c.names.push_back(&name);
        out.push_back(std::move(c));
      }
    }
    const json* properties = member(schema, "properties");
    if (properties != nullptr && !properties->is_object()) {
      out.push_back(bad("properties", kind_object));
      properties = nullptr;
    } else if (properties != nullptr) {
      Check c = of(Check::Op::properties, kind_object, properties);
      for (auto p = properties->begin(); p != properties->end(); ++p) {
        c.members.push_back({&p.key(), node_for(doc, p.value()), nullptr, std::nullopt});
      }
      if (required != nullptr) fold_required(c, out);
      out.push_back(std::move(c));
    }
    const json* patterns = member(schema, "patternProperties");
    if (patterns != nullptr && !patterns->is_object()) {
      out.push_back(bad("patternProperties", kind_object));
      patterns = nullptr;
    }
    const json* additional = member(schema, "additionalProperties");
    if (patterns != nullptr || additional != nullptr) {
      Check c = of(Check::Op::other_members, kind_object, additional);
      if (patterns != nullptr) {
        for (auto p = patterns->begin(); p != patterns->end(); ++p) {
          auto compiled = patterns_.get(p.key());
          Check::Member m{&p.key(), node_for(doc, p.value()), nullptr, std::nullopt};
          if (compiled) {
            m.pattern = *compiled;
            m.simple = SimplePattern::parse(p.key());
          }
          c.members.push_back(std::move(m));
        }
      }
      if (properties != nullptr) {
        for (auto p = properties->begin(); p != properties->end(); ++p) {
          c.declared.push_back(&p.key());
        }
      }
      if (additional != nullptr) {
        if (additional->is_boolean() && !additional->get<bool>()) {
          c.flag = true;
        } else {
          c.node = node_for(doc, *additional);
        }
      }
      out.push_back(std::move(c));
    }
    add_count(schema, "minProperties", Check::Op::min_properties, kind_object, out);
  }

  // When every required name is one that "properties" declares, the properties pass finds them
  // on its way through the members, instead of a look-up per name before it: the required check
  // (the last one in `out`) moves into `props`, which reports the missing names first, as before.
  static void fold_required(Check& props, std::vector<Check>& out) {
    Check& req = out.back();
    std::vector<std::uint32_t> at;
    for (const json* name : req.names) {
      if (!name->is_string()) return;
      const auto& text = name->get_ref<const std::string&>();
      auto it = std::lower_bound(
          props.members.begin(), props.members.end(), text,
          [](const Check::Member& m, const std::string& t) { return key_less(*m.key, t); });
      if (it == props.members.end() || *it->key != text) return;
      at.push_back(static_cast<std::uint32_t>(it - props.members.begin()));
    }
    for (std::uint32_t i : at) props.members[i].required = true;
    props.names = std::move(req.names);
    props.required_at = std::move(at);
    out.pop_back();
  }

  Node build_ref(const json& doc, const json& ref) {
    Node n;
    if (!ref.is_string()) {
      n.kind = Node::Kind::ref_error;
      n.text = fmt::format("Invalid reference {}", dump(ref));
      return n;
    }
    const auto& text = ref.get_ref<const std::string&>();
    if (!text.empty() && text.front() == '#') {
      const json* target = resolve_fragment(doc, std::string_view(text).substr(1));
      if (target == nullptr) {
        ++out_.unresolved_;
        n.kind = Node::Kind::ref_error;
        n.text = fmt::format("Unresolvable reference {}", dump(ref));
        return n;
      }
      n.kind = Node::Kind::ref;
      n.target = node_for(doc, *target);
      return n;
    }
    auto cached = resolved_.find(text);
    if (cached == resolved_.end()) cached = resolved_.emplace(text, resolve(ref, text)).first;
    const Resolved& r = cached->second;
    if (r.error != Node::Kind::ref) {
      ++out_.unresolved_;
      n.kind = r.error;
      n.text = r.text;
      return n;
    }
    n.kind = Node::Kind::ref;
    n.target = node_for(*r.document, *r.schema);
    return n;
  }

  Resolved resolve(const json& ref, const std::string& text) {
    Resolved out;
    base::Result<ResolvedSchema> r = base::fail("no resolver for references outside the schema");
    try {
      if (resolver_) r = resolver_(text);
    } catch (const std::exception& e) {
      // Thrown again when a validation reaches the reference, as if it were resolved then.
      out.error = Node::Kind::ref_throw;
      out.text = e.what();
      return out;
    }
    if (r && (r->schema == nullptr || r->document == nullptr)) r = base::fail("nothing found");
    if (!r) {
      out.error = Node::Kind::ref_error;
      out.text = fmt::format("Unresolvable reference {}: {}", dump(ref), r.error().text());
      return out;
    }
    out.document = r->document.get();
    out.schema = r->schema;
    out_.documents_.push_back(std::move(r->document));
    return out;
  }

  PreparedSchemas& out_;
  const Resolver& resolver_;
  const PatternCache& patterns_;
  std::vector<Pending> pending_;
  std::map<std::string, Resolved, std::less<>> resolved_;
};

// One validation over prepared nodes.
class Run {
  using Node = PreparedSchemas::Node;
  using Id = PreparedSchemas::Id;

  // One step of the instance path: a member name or an item index.
  struct Step {
    const std::string* key;
    std::size_t index;
  };

 public:
  Run(const PreparedSchemas& schemas, ErrorMode mode, std::size_t depth,
      std::vector<ValidationError>& out)
      : nodes_(schemas.nodes_.data()), all_(mode == ErrorMode::all), depth_(depth), out_(out) {}

  // The whole validation: most valid values of a closed object schema are told without a walk.
  bool run(Id id, const json& inst) { return holds(id, inst, depth_) || apply(id, inst); }

  bool apply(Id id, const json& inst) {
    if (aborted_) return false;
    if (depth_ >= max_validation_depth) {
      // The cut-off ends the whole validation, also inside an anyOf/oneOf/not probe: otherwise
      // branches that recurse without progress would be retried level after level.
      report(
          "depth", [] { return std::string("Maximum validation depth exceeded"); }, true);
      aborted_ = true;
      return false;
    }
    const Node& node = nodes_[id];
    const std::uint8_t kind = kind_of(inst);
    // A value the node passes outright, when the references on the way would not reach the
    // depth cut-off either.
    if ((node.pass & kind) != 0 && depth_ + node.hops < max_validation_depth) return true;
    ++depth_;
    bool ok = walk(node, inst, kind);
    --depth_;
    return ok;
  }

 private:
  // Runs `f` as a yes/no probe: no errors are kept and it stops at the first violation.
  template <class F>
  bool probe(F&& f) {
    bool collect = collect_;
    bool all = all_;
    collect_ = false;
    all_ = false;
    bool ok = f();
    collect_ = collect;
    all_ = all;
    return ok;
  }

  // Kept out of line: the message buffers then live only in this frame, not in every frame of
  // the recursion.
  template <class F>
  [[gnu::noinline]] void report(const char* keyword, F&& message, bool always = false) {
    if ((!collect_ && !always) || aborted_) return;
    std::string pointer;
    for (const Step& s : path_) {
      pointer += '/';
      if (s.key != nullptr) {
        pointer += escape_pointer_token(*s.key);
      } else {
        pointer += std::to_string(s.index);
      }
    }
    out_.push_back(ValidationError{message(), std::move(pointer), keyword});
  }

  [[gnu::noinline]] void bad_schema(const char* keyword) {
    report(keyword, [&] { return fmt::format("Invalid schema: bad value of \"{}\"", keyword); });
  }

  // Whether apply() at nesting `depth` would find `inst` valid, told without a step of the path,
  // a level of nesting or a message: for a value the node passes outright, for one only leaf
  // checks look at, and for an object of a closed schema whose members are each such a value.
  // false is "walk it": the walk finds the violation (or that there is none after all). It looks
  // no deeper than `nested_objects` objects below the node, so a walk that follows a false answer
  // repeats a bounded amount of work, and a pattern the backtracking engine runs is left to the
  // walk.
  bool holds(Id id, const json& inst, std::size_t depth) const {
    const Node& n = nodes_[id];
    if (depth + n.hops >= max_validation_depth) return false;
    const std::uint8_t kind = kind_of(inst);
    if ((n.pass & kind) != 0) return true;
    const bool leaf = (n.leaf & kind) != 0;
    if (!leaf && !(n.closed && kind == kind_object)) return false;
    // For a reference, what is copied from the end of its chain.
    const Node& e = n.kind == Node::Kind::ref ? nodes_[n.end] : n;
    const std::size_t below = depth + n.hops + 1;
    return leaf ? holds_leaf(e, inst, kind, below, nested_objects)
                : holds_closed(e, inst, below, nested_objects);
  }

  // How many objects inside an object holds() looks into: each level of a closed object below
  // the first costs a pass of its own when the walk has to follow.
  static constexpr int nested_objects = 3;

  // holds() for a member of a closed object, which may be a closed object itself while `levels`
  // lasts.
  [[gnu::always_inline]] bool holds_member(Id id, const json& inst, std::size_t depth,
                                           int levels) const {
    const Node& n = nodes_[id];
    if (depth + n.hops >= max_validation_depth) return false;
    const std::uint8_t kind = kind_of(inst);
    if ((n.pass & kind) != 0) return true;
    if ((n.leaf & kind) != 0) {
      return holds_leaf(n.kind == Node::Kind::ref ? nodes_[n.end] : n, inst, kind,
                        depth + n.hops + 1, levels);
    }
    return n.closed && kind == kind_object && levels > 0 &&
           holds_closed(n.kind == Node::Kind::ref ? nodes_[n.end] : n, inst, depth + n.hops + 1,
                        levels - 1);
  }

  // What a node of an anyOf, oneOf, allOf or not is sure of: 1 the value passes it, 0 it does not
  // (and nothing on the way ends the validation), -1 only the walk can tell.
  int decide(Id id, const json& inst, std::uint8_t kind, std::size_t depth, int levels) const {
    const Node& n = nodes_[id];
    if (depth + n.hops >= max_validation_depth) return -1;
    if ((n.pass & kind) != 0) return 1;
    if (n.kind == Node::Kind::ref && n.end == no_node) return -1;
    const Node& e = n.kind == Node::Kind::ref ? nodes_[n.end] : n;
    if (e.kind == Node::Kind::reject) return 0;
    if ((n.leaf & kind) != 0) {
      if (holds_leaf(e, inst, kind, depth + n.hops + 1, levels)) return 1;
      return (n.exact & kind) != 0 ? 0 : -1;
    }
    if (n.closed && kind == kind_object && levels > 0 &&
        holds_closed(e, inst, depth + n.hops + 1, levels - 1)) {
      return 1;
    }
    return -1;
  }

  // The checks of a node walked at nesting `depth`. The type check and a pattern of the simple
  // shape (on strings), the commonest ones, in line; anyOf, oneOf, allOf and not by what their
  // nodes are sure of; the others through holds_check().
  [[gnu::always_inline]] bool holds_leaf(const Node& e, const json& inst, std::uint8_t kind,
                                         std::size_t depth, int levels) const {
    for (const Check& c : e.checks) {
      if ((c.applies & kind) == 0) continue;
      if (c.op == Check::Op::type && (c.accepts & kind) != 0) continue;
      if (c.op == Check::Op::pattern && c.simple) {
        if (c.simple->matches(*inst.get_ptr<const std::string*>())) continue;
        return false;
      }
      if (is_composite(c.op) ? !holds_composite(c, inst, kind, depth, levels)
                             : !holds_check(c, inst, kind)) {
        return false;
      }
    }
    return true;
  }

  // As the walk finds it: anyOf stops at the first node passed, oneOf at the second, and every
  // node before that must be sure.
  [[gnu::noinline]] bool holds_composite(const Check& c, const json& inst, std::uint8_t kind,
                                         std::size_t depth, int levels) const {
    switch (c.op) {
      case Check::Op::not_:
        return decide(c.node, inst, kind, depth, levels) == 0;
      case Check::Op::all_of:
        for (Id b : c.nodes) {
          if (decide(b, inst, kind, depth, levels) != 1) return false;
        }
        return true;
      case Check::Op::any_of:
        for (Id b : c.nodes) {
          const int r = decide(b, inst, kind, depth, levels);
          if (r != 0) return r == 1;
        }
        return false;
      case Check::Op::one_of: {
        int valid = 0;
        for (Id b : c.nodes) {
          const int r = decide(b, inst, kind, depth, levels);
          if (r < 0) return false;
          if ((valid += r) > 1) return false;
        }
        return valid == 1;
      }
      default:
        return false;
    }
  }

  bool holds_closed(const Node& e, const json& inst, std::size_t depth, int levels) const {
    const auto& members = *inst.get_ptr<const json::object_t*>();
    const Check& properties = e.checks[e.properties];
    if (e.object_leaves) {
      for (const Check& c : e.checks) {
        if ((c.applies & kind_object) == 0 || !is_leaf(c.op)) continue;
        if (!holds_check(c, inst, kind_object)) return false;
      }
    }
    if (members.empty()) return e.required == 0;
    const Check::Member* p = properties.members.data();
    const Check::Member* const end = p + properties.members.size();
    auto m = members.begin();
    if (members.size() == properties.members.size()) {
      // Commonly the object has exactly the declared members: they pair up.
      while (same_member_name(m->first, *p->key)) {
        if (!holds_member(p->node, m->second, depth, levels)) return false;
        if (++p == end) return true;
        ++m;
      }
    }
    return holds_some(e, members, properties, depth, levels);
  }

  // holds_closed() for an object that leaves declared members out or has others: both lists are
  // in name order.
  [[gnu::noinline]] bool holds_some(const Node& e, const json::object_t& members,
                                    const Check& properties, std::size_t depth, int levels) const {
    const Check::Member* p = properties.members.data();
    const Check::Member* const end = p + properties.members.size();
    std::uint32_t required = 0;
    auto m = members.begin();
    for (; m != members.end(); ++m) {
      int order = -1;
      while (p != end && (order = compare_member_names(*p->key, m->first)) < 0) ++p;
      if (order != 0) {
        // Not declared: it passes when nothing looks at the others.
        if (!e.open) return false;
        continue;
      }
      if (!holds_member(p->node, m->second, depth, levels)) return false;
      required += p->required;
      ++p;
    }
    return required == e.required;
  }

  // One leaf check, without a message; false for the others.
  static bool holds_check(const Check& c, const json& inst, std::uint8_t kind) {
    switch (c.op) {
      case Check::Op::type:
        return (c.accepts & kind) != 0 ||
               (c.integral_floats && kind == kind_float && is_integer(inst));
      case Check::Op::enum_:
        for (const auto& e : *c.value) {
          if (equal(e, inst)) return true;
        }
        return false;
      case Check::Op::const_:
        return equal(*c.value, inst);
      case Check::Op::min_length:
        return code_points(*inst.get_ptr<const std::string*>()) >= c.limit;
      case Check::Op::max_length:
        return code_points(*inst.get_ptr<const std::string*>()) <= c.limit;
      case Check::Op::pattern:
        return pattern_holds(c, *inst.get_ptr<const std::string*>());
      case Check::Op::format:
        return format_holds(c, *inst.get_ptr<const std::string*>());
      case Check::Op::minimum:
        return !is_nan(inst) && !is_nan(*c.value) && compare_numbers(inst, *c.value) >= 0;
      case Check::Op::maximum:
        return !is_nan(inst) && !is_nan(*c.value) && compare_numbers(inst, *c.value) <= 0;
      case Check::Op::required: {
        const auto& members = *inst.get_ptr<const json::object_t*>();
        for (const json* name : c.names) {
          if (!name->is_string() ||
              members.find(name->get_ref<const std::string&>()) == members.end()) {
            return false;
          }
        }
        return true;
      }
      case Check::Op::min_properties:
      case Check::Op::min_items:
        return inst.size() >= c.limit;
      case Check::Op::max_items:
        return inst.size() <= c.limit;
      default:
        return false;
    }
  }

  // The backtracking engine is left to the walk: a text it gives up on would cost its limit twice.
  static bool pattern_holds(const Check& c, const std::string& text) {
    if (c.simple) return c.simple->matches(text);
    if (c.pattern == nullptr || c.pattern->engine() != PatternEngine::linear) return false;
    base::Result<bool> found = c.pattern->search(text);
    return found && *found;
  }

  static bool format_holds(const Check& c, const std::string& s) {
    switch (c.format) {
      case Format::date:
        return is_valid_date(s);
      case Format::time:
        return is_valid_time(s);
      case Format::date_time:
        return is_valid_date_time(s);
      case Format::other:
        break;
    }
    return is_valid_format(c.value->get_ref<const std::string&>(), s);
  }

  bool at(const std::string& key, Id id, const json& inst) {
    if (!aborted_ && holds(id, inst, depth_)) return true;
    path_.push_back({&key, 0});
    bool ok = apply(id, inst);
    path_.pop_back();
    return ok;
  }

  bool at(std::size_t index, Id id, const json& inst) {
    if (!aborted_ && holds(id, inst, depth_)) return true;
    path_.push_back({nullptr, index});
    bool ok = apply(id, inst);
    path_.pop_back();
    return ok;
  }

  bool walk(const Node& node, const json& inst, std::uint8_t kind) {
    switch (node.kind) {
      case Node::Kind::accept:
        return true;
      case Node::Kind::reject:
        report("false", [&] { return fmt::format("False schema does not allow {}", dump(inst)); });
        return false;
      case Node::Kind::not_schema:
        bad_schema("schema");
        return false;
      case Node::Kind::ref:
        // The chain to its end in one step, when no reference on the way meets the cut-off
        // (each still counts one level).
        if (node.end != no_node && depth_ + node.hops <= max_validation_depth) {
          depth_ += node.hops;
          bool ok = walk(nodes_[node.end], inst, kind);
          depth_ -= node.hops;
          return ok;
        }
        return apply(node.target, inst);
      case Node::Kind::ref_error:
        report("$ref", [&] { return node.text; });
        return false;
      case Node::Kind::ref_throw:
        throw std::runtime_error(node.text);
      case Node::Kind::checks:
        break;
    }
    // Outside all-errors mode the first failed check ends the walk.
    bool ok = true;
    // How many members of an object instance "properties" declares: when that is all of them,
    // additionalProperties has nothing to look at.
    std::size_t declared = 0;
    for (const Check& c : node.checks) {
      if ((c.applies & kind) == 0) continue;
      if (!check(c, inst, kind, declared)) {
        ok = false;
        if (!all_) return false;
      }
    }
    return ok;
  }

  bool check(const Check& c, const json& inst, std::uint8_t kind, std::size_t& declared) {
    switch (c.op) {
      case Check::Op::bad_schema:
        bad_schema(c.keyword);
        return false;
      case Check::Op::type:
        return check_type(c, inst, kind);
      case Check::Op::enum_:
        for (const auto& e : *c.value) {
          if (equal(e, inst)) return true;
        }
        report("enum",
               [&] { return fmt::format("{} is not one of {}", dump(inst), dump(*c.value)); });
        return false;
      case Check::Op::const_:
        if (equal(*c.value, inst)) return true;
        report("const", [&] { return fmt::format("{} was expected", dump(*c.value)); });
        return false;
      case Check::Op::min_length:
        if (code_points(*inst.get_ptr<const std::string*>()) >= c.limit) return true;
        report("minLength", [&] {
          return fmt::format("{} is shorter than {} character{}", dump(inst), dump(*c.value),
                             c.flag ? "" : "s");
        });
        return false;
      case Check::Op::max_length:
        if (code_points(*inst.get_ptr<const std::string*>()) <= c.limit) return true;
        report("maxLength", [&] {
          return fmt::format("{} is longer than {} character{}", dump(inst), dump(*c.value),
                             c.flag ? "" : "s");
        });
        return false;
      case Check::Op::pattern: {
        bool good = false;
        const auto& text = *inst.get_ptr<const std::string*>();
        base::Result<bool> found = true;
        if (c.simple) {
          good = c.simple->matches(text);
        } else if (c.pattern != nullptr) {
          found = c.pattern->search(text);
          good = found && *found;
        }
        if (good) return true;
        report("pattern", [&] {
          if (!found) {
            return fmt::format("{} could not be checked against the pattern \"{}\"", dump(inst),
                               c.value->get_ref<const std::string&>());
          }
          return fmt::format("{} does not match \"{}\"", dump(inst),
                             c.value->get_ref<const std::string&>());
        });
        return false;
      }
      case Check::Op::format:
        return check_format(c, inst);
      case Check::Op::minimum:
        if (!is_nan(inst) && !is_nan(*c.value) && compare_numbers(inst, *c.value) >= 0) return true;
        report("minimum", [&] {
          return fmt::format("{} is less than the minimum of {}", dump(inst), dump(*c.value));
        });
        return false;
      case Check::Op::maximum:
        if (!is_nan(inst) && !is_nan(*c.value) && compare_numbers(inst, *c.value) <= 0) return true;
        report("maximum", [&] {
          return fmt::format("{} is greater than the maximum of {}", dump(inst), dump(*c.value));
        });
        return false;
      case Check::Op::required:
        return check_required(c, inst);
      case Check::Op::properties:
        return check_properties(c, inst, declared);
      case Check::Op::other_members:
        if (c.members.empty() && declared == inst.size()) return true;
        return check_other_members(c, inst);
      case Check::Op::min_properties:
        if (inst.size() >= c.limit) return true;
        report("minProperties", [&] {
          return fmt::format("{} has less than {} propert{}", dump(inst), dump(*c.value),
                             c.flag ? "y" : "ies");
        });
        return false;
      case Check::Op::min_items:
        if (inst.size() >= c.limit) return true;
        report("minItems", [&] {
          return fmt::format("{} has less than {} item{}", dump(inst), dump(*c.value),
                             c.flag ? "" : "s");
        });
        return false;
      case Check::Op::max_items:
        if (inst.size() <= c.limit) return true;
        report("maxItems", [&] {
          return fmt::format("{} has more than {} item{}", dump(inst), dump(*c.value),
                             c.flag ? "" : "s");
        });
        return false;
      case Check::Op::items: {
        bool ok = true;
        const auto& items = *inst.get_ptr<const json::array_t*>();
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (!at(i, c.node, items[i])) {
            ok = false;
            if (!all_) return false;
          }
        }
        return ok;
      }
      case Check::Op::all_of: {
        bool ok = true;
        for (Id sub : c.nodes) {
          if (!apply(sub, inst)) {
            ok = false;
            if (!all_) return false;
          }
        }
        return ok;
      }
      case Check::Op::any_of:
        for (Id sub : c.nodes) {
          if (probe([&] { return apply(sub, inst); })) return true;
        }
        report("anyOf", [&] {
          return fmt::format("{} is not valid under any of the given schemas", dump(inst));
        });
        return false;
      case Check::Op::one_of: {
        std::size_t valid = 0;
        for (Id sub : c.nodes) {
          if (probe([&] { return apply(sub, inst); }) && ++valid > 1) break;
        }
        if (valid == 1) return true;
        report("oneOf", [&] {
          return dump(inst) + (valid == 0 ? " is not valid under any of the given schemas"
                                          : " is valid under more than one of the given schemas");
        });
        return false;
      }
      case Check::Op::not_:
        if (!probe([&] { return apply(c.node, inst); })) return true;
        report("not", [&] {
          return fmt::format("{} should not be valid under {}", dump(inst), dump(*c.value));
        });
        return false;
    }
    return false;
  }

  bool check_type(const Check& c, const json& inst, std::uint8_t kind) {
    if ((c.accepts & kind) != 0) return true;
    if (c.integral_floats && kind == kind_float && is_integer(inst)) return true;
    if (!c.flag) {
      report("type",
             [&] { return fmt::format("{} is not of type {}", dump(inst), dump(*c.value)); });
      return false;
    }
    report("type", [&] {
      std::string names;
      for (const auto& t : *c.value) names.append(names.empty() ? "" : ", ").append(dump(t));
      return fmt::format("{} is not of types {}", dump(inst), names);
    });
    return false;
  }

  bool check_format(const Check& c, const json& inst) {
    if (format_holds(c, *inst.get_ptr<const std::string*>())) return true;
    report("format", [&] {
      return fmt::format("{} is not a \"{}\"", dump(inst), c.value->get_ref<const std::string&>());
    });
    return false;
  }

  bool check_required(const Check& c, const json& inst) {
    const auto& members = *inst.get_ptr<const json::object_t*>();
    bool ok = true;
    for (const json* name : c.names) {
      if (!name->is_string()) {
        bad_schema("required");
      } else if (members.find(name->get_ref<const std::string&>()) == members.end()) {
        report("required", [&] { return fmt::format("{} is a required property", dump(*name)); });
      } else {
        continue;
      }
      ok = false;
      if (!all_) return false;
    }
    return ok;
  }

  // The declared members present in the instance, in name order. Both lists are sorted by the
  // bytes of the names, so one pass over both finds them without a look-up per name.
  bool check_properties(const Check& c, const json& inst, std::size_t& declared) {
    const auto& members = *inst.get_ptr<const json::object_t*>();
    if (!c.names.empty()) return check_properties_required(c, members, declared);
    bool ok = true;
    auto visit = [&](const Check::Member& p, const json::object_t::value_type& m) {
      ++declared;
      if (at(m.first, p.node, m.second)) return true;
      ok = false;
      return all_;
    };
    if (members.size() > 8 * c.members.size()) {
      // A large instance and a few declared names: look them up.
      for (const Check::Member& p : c.members) {
        auto m = members.find(*p.key);
        if (m != members.end() && !visit(p, *m)) return false;
      }
      return ok;
    }
    auto m = members.begin();
    for (const Check::Member& p : c.members) {
      int order = -1;
      while (m != members.end() && (order = compare_member_names(m->first, *p.key)) < 0) ++m;
      if (m == members.end()) break;
      if (order == 0 && !visit(p, *m)) return false;
    }
    return ok;
  }

  // "properties" with the required names folded in: one pass pairs the declared names with the
  // members present, then the missing required names are reported (as the required check would,
  // in its order), then the members present are checked in name order.
  bool check_properties_required(const Check& c, const json::object_t& members,
                                 std::size_t& declared) {
    if (members.size() == c.members.size()) {
      // Commonly an object has every declared member and no other: then nothing required is
      // missing, and the members are checked as they pair up.
      auto m = members.begin();
      std::size_t i = 0;
      while (i < c.members.size() && compare_member_names(m->first, *c.members[i].key) == 0) {
        ++m;
        ++i;
      }
      if (i == c.members.size()) {
        bool ok = true;
        m = members.begin();
        for (const Check::Member& p : c.members) {
          ++declared;
          if (!at(m->first, p.node, m->second)) {
            ok = false;
            if (!all_) return false;
          }
          ++m;
        }
        return ok;
      }
    }
    const std::size_t base = found_.size();
    found_.resize(base + c.members.size(), nullptr);
    if (members.size() > 8 * c.members.size()) {
      for (std::size_t i = 0; i < c.members.size(); ++i) {
        auto m = members.find(*c.members[i].key);
        if (m != members.end()) found_[base + i] = &*m;
      }
    } else {
      auto m = members.begin();
      for (std::size_t i = 0; i < c.members.size() && m != members.end(); ++i) {
        int order = -1;
        while (m != members.end() &&
               (order = compare_member_names(m->first, *c.members[i].key)) < 0)
          ++m;
        if (m != members.end() && order == 0) found_[base + i] = &*m;
      }
    }
    bool ok = true;
    for (std::size_t r = 0; r < c.required_at.size(); ++r) {
      if (found_[base + c.required_at[r]] != nullptr) continue;
      const json* name = c.names[r];
      report("required", [&] { return fmt::format("{} is a required property", dump(*name)); });
      ok = false;
      if (!all_) break;
    }
    for (std::size_t i = 0; ok || all_; ++i) {
      if (i == c.members.size()) break;
      const json::object_t::value_type* m = found_[base + i];
      if (m == nullptr) continue;
      ++declared;
      if (!at(m->first, c.members[i].node, m->second)) ok = false;
    }
    found_.resize(base);
    return ok;
  }

  // The members "properties" does not declare: those matching a patternProperties pattern, and
  // the rest against additionalProperties.
  bool check_other_members(const Check& c, const json& inst) {
    const auto& members = *inst.get_ptr<const json::object_t*>();
    bool ok = true;
    std::vector<const std::string*> extras;
    std::size_t d = 0;
    for (const auto& [key, value] : members) {
      int order = -1;
      while (d < c.declared.size() && (order = compare_member_names(*c.declared[d], key)) < 0) ++d;
      bool matched = d < c.declared.size() && order == 0;
      for (const Check::Member& p : c.members) {
        base::Result<bool> found = p.simple ? base::Result<bool>(p.simple->matches(key))
                                   : p.pattern != nullptr
                                       ? p.pattern->search(key)
                                       : base::Result<bool>(base::fail("invalid"));
        if (!found) {
          // The engine gave up on this name: refuse it rather than let it through unchecked.
          report("patternProperties", [&] {
            return fmt::format("{} could not be checked against the pattern \"{}\"",
                               dump(json(key)), *p.key);
          });
          ok = false;
          if (!all_) return false;
          continue;
        }
        if (!*found) continue;
        matched = true;
        if (!at(key, p.node, value)) {
          ok = false;
          if (!all_) return false;
        }
      }
      if (matched || c.value == nullptr) continue;
      if (c.flag) {
        extras.push_back(&key);
        if (!all_ && !collect_) return false;
      } else if (!at(key, c.node, value)) {
        ok = false;
        if (!all_) return false;
      }
    }
    if (extras.empty()) return ok;
    report("additionalProperties", [&] {
      std::string names;
      for (const std::string* n : extras)
        names.append(names.empty() ? "'" : ", '").append(*n) += '\'';
      return fmt::format("Additional properties are not allowed ({} {} unexpected)", names,
                         extras.size() == 1 ? "was" : "were");
    });
    return false;
  }

  const Node* nodes_;
  bool all_;
  bool collect_ = true;
  bool aborted_ = false;
  std::size_t depth_;
  std::vector<ValidationError>& out_;
  std::vector<Step> path_;
  // The members check_properties_required found, a slice per object being checked.
  std::vector<const json::object_t::value_type*> found_;
};

namespace {

base::Result<void> add_patterns(const PatternCache& cache, const json& schema, std::size_t depth) {
  if (!schema.is_object()) return {};
  if (depth >= max_validation_depth) return base::fail("schema nested too deeply");
  auto each_value = [&](const char* keyword, bool keys_are_patterns) -> base::Result<void> {
    auto it = schema.find(keyword);
    if (it == schema.end() || !it->is_object()) return {};
    for (auto m = it->begin(); m != it->end(); ++m) {
      if (keys_are_patterns) {
        if (auto r = cache.get(m.key()); !r) return base::fail(r.error());
      }
      if (auto r = add_patterns(cache, m.value(), depth + 1); !r) return r;
    }
    return {};
  };
  auto one = [&](const char* keyword) -> base::Result<void> {
    auto it = schema.find(keyword);
    if (it == schema.end()) return {};
    if (it->is_array()) {
      for (const auto& sub : *it) {
        if (auto r = add_patterns(cache, sub, depth + 1); !r) return r;
      }
      return {};
    }
    return add_patterns(cache, *it, depth + 1);
  };
  if (auto it = schema.find("pattern"); it != schema.end() && it->is_string()) {
    if (auto r = cache.get(it->get_ref<const std::string&>()); !r) return base::fail(r.error());
  }
  for (const char* keyword : {"properties", "$defs", "definitions"}) {
    if (auto r = each_value(keyword, false); !r) return r;
  }
  if (auto r = each_value("patternProperties", true); !r) return r;
  for (const char* keyword : {"additionalProperties", "items", "allOf", "anyOf", "oneOf", "not"}) {
    if (auto r = one(keyword); !r) return r;
  }
  return {};
}

}  // namespace

std::optional<SimplePattern> SimplePattern::parse(std::string_view p) {
  if (p.size() < 2 || p.front() != '^' || p.back() != '$') return std::nullopt;
  SimplePattern out;
  auto add = [](Atom& a, unsigned char c) { a.ascii[c] = true; };
  auto add_range = [&](Atom& a, unsigned char from, unsigned char to) {
    for (unsigned c = from; c <= to; ++c) add(a, static_cast<unsigned char>(c));
  };
  // \d and \w; "\" before punctuation is that character.
  auto escape = [&](Atom& a, char e) {
    if (e == 'd') {
      add_range(a, '0', '9');
    } else if (e == 'w') {
      add_range(a, '0', '9');
      add_range(a, 'A', 'Z');
      add_range(a, 'a', 'z');
      add(a, '_');
    } else if (std::ispunct(static_cast<unsigned char>(e)) != 0) {
      add(a, static_cast<unsigned char>(e));
    } else {
      return false;
    }
    return true;
  };
  const std::size_t end = p.size() - 1;  // the final "$"
  std::size_t i = 1;
  while (i < end) {
    Atom a;
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= end || !escape(a, p[i + 1])) return std::nullopt;
      i += 2;
    } else if (c == '[') {
      ++i;
      if (i < end && p[i] == '^') return std::nullopt;  // a negated class admits non-ASCII text
      bool any = false;
      while (i < end && p[i] != ']') {
        unsigned char from = 0;
        if (p[i] == '\\') {
          if (i + 1 >= end) return std::nullopt;
          char e = p[i + 1];
          if (e == 'd' || e == 'w') {
            if (!escape(a, e)) return std::nullopt;
            i += 2;
            // [\d-z] is no range; leave such classes to the engine.
            if (i + 1 < end && p[i] == '-' && p[i + 1] != ']') return std::nullopt;
            any = true;
            continue;
          }
          if (std::ispunct(static_cast<unsigned char>(e)) == 0) return std::nullopt;
          from = static_cast<unsigned char>(e);
          i += 2;
        } else if (p[i] == '[' || static_cast<unsigned char>(p[i]) < 0x20 ||
                   static_cast<unsigned char>(p[i]) >= 0x7F) {
          return std::nullopt;
        } else {
          from = static_cast<unsigned char>(p[i]);
          ++i;
        }
        // A range "x-y"; a "-" before the closing "]" is itself.
        if (i + 1 < end && p[i] == '-' && p[i + 1] != ']') {
          char to = p[i + 1];
          if (to == '\\' || to == '[' || static_cast<unsigned char>(to) < 0x20 ||
              static_cast<unsigned char>(to) >= 0x7F || static_cast<unsigned char>(to) < from) {
            return std::nullopt;
          }
          add_range(a, from, static_cast<unsigned char>(to));
          i += 2;
        } else {
          add(a, from);
        }
        any = true;
      }
      if (i >= end || !any) return std::nullopt;
      ++i;  // "]"
    } else if (is_plain_literal(c)) {
      add(a, static_cast<unsigned char>(c));
      ++i;
    } else {
      return std::nullopt;
    }
    // The quantifier, greedy only.
    if (i < end) {
      char q = p[i];
      if (q == '*' || q == '+' || q == '?') {
        a.min = q == '+' ? 1 : 0;
        a.max = q == '?' ? 1 : std::numeric_limits<std::size_t>::max();
        ++i;
      } else if (q == '{') {
        ++i;
        if (!read_count(p, i, a.min)) return std::nullopt;
        a.max = a.min;
        if (i < end && p[i] == ',') {
          ++i;
          if (i < end && p[i] == '}') {
            a.max = std::numeric_limits<std::size_t>::max();
          } else if (!read_count(p, i, a.max) || a.max < a.min) {
            return std::nullopt;
          }
        }
        if (i >= end || p[i] != '}') return std::nullopt;
        ++i;
      }
      if (i < end && (p[i] == '?' || p[i] == '+' || p[i] == '*' || p[i] == '{')) {
        return std::nullopt;  // lazy, possessive or stacked quantifiers
      }
    }
    // Only the last atom may vary in count: then matching needs no backtracking.
    if (!out.atoms_.empty() && out.atoms_.back().min != out.atoms_.back().max) return std::nullopt;
    out.atoms_.push_back(a);
  }
  return out;
}

namespace {

// Whether every byte of [p, e) is in the class; four at a time, as texts are mostly a few bytes
// long and one class. A byte outside ASCII is in none.
bool all_in(const bool (&ascii)[128], const unsigned char* p, const unsigned char* e) noexcept {
  for (; e - p >= 4; p += 4) {
    if (((p[0] | p[1] | p[2] | p[3]) & 0x80) != 0 ||
        !(ascii[p[0]] & ascii[p[1]] & ascii[p[2]] & ascii[p[3]])) {
      return false;
    }
  }
  for (; p != e; ++p) {
    if (*p >= 0x80 || !ascii[*p]) return false;
  }
  return true;
}

}  // namespace

bool SimplePattern::matches(std::string_view text) const noexcept {
  if (atoms_.empty()) return text.empty();  // "^$"
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size();
  const Atom* a = atoms_.data();
  const Atom* last = a + atoms_.size() - 1;
  // Every atom but the last takes exactly its count.
  for (; a != last; ++a) {
    if (left < a->min || !all_in(a->ascii, p, p + a->min)) return false;
    p += a->min;
    left -= a->min;
  }
  // The last one takes the rest.
  return left >= a->min && left <= a->max && all_in(a->ascii, p, p + left);
}

std::string escape_pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<void> PatternCache::add_schema(const json& schema) const {
  return add_patterns(*this, schema, 0);
}

PreparedSchemas::Id PreparedSchemas::add(const std::shared_ptr<const json>& document,
                                         const json& schema, const Resolver& resolver,
                                         const PatternCache& patterns) {
  if (document) documents_.push_back(document);
  return Preparer(*this, resolver, patterns).run(*document, schema);
}

std::vector<ValidationError> PreparedSchemas::validate(Id node, const json& instance,
                                                       ErrorMode mode, std::size_t depth) const {
  std::vector<ValidationError> errors;
  try {
    Run(*this, mode, depth, errors).run(node, instance);
  } catch (const std::exception& e) {
    // Only allocation failures and a throwing resolver can get here; report, never stop.
    errors.push_back(ValidationError{fmt::format("Validation failed: {}", e.what()), "", ""});
  }
  return errors;
}

std::vector<ValidationError> validate_node(const json& document, const json& schema,
                                           const json& instance, ErrorMode mode,
                                           const Resolver& resolver, const PatternCache& patterns) {
  PreparedSchemas prepared;
  PreparedSchemas::Id root = 0;
  try {
    // The caller keeps the document alive for the call: a view, not a copy.
    root = prepared.add(std::shared_ptr<const json>(std::shared_ptr<const json>(), &document),
                        schema, resolver, patterns);
  } catch (const std::exception& e) {
    return {ValidationError{fmt::format("Validation failed: {}", e.what()), "", ""}};
  }
  return prepared.validate(root, instance, mode);
}

base::Result<Validator> Validator::compile(json schema, Resolver resolver) {
  if (!schema.is_object() && !schema.is_boolean()) {
    return base::fail("The schema is not valid: a schema is an object or a boolean");
  }
  Validator v;
  v.schema_ = std::make_shared<const json>(std::move(schema));
  PatternCache patterns;
  if (auto r = patterns.add_schema(*v.schema_); !r) {
    return base::fail(base::Error::wrap("The schema is not valid", r.error()));
  }
  auto prepared = std::make_shared<PreparedSchemas>();
  v.root_ = prepared->add(v.schema_, *v.schema_, resolver, patterns);
  v.prepared_ = std::move(prepared);
  return v;
}

std::vector<ValidationError> Validator::validate(const json& instance, ErrorMode mode) const {
  return prepared_->validate(root_, instance, mode);
}

bool Validator::is_valid(const json& instance) const {
  return validate(instance, ErrorMode::first).empty();
}

}  // namespace vantel_api::jsonschema
