// The preparation of schemas into nodes: each schema reachable from the ones added, through the
// keywords that apply schemas and through "$ref", becomes one node with its keyword checks in walk
// order, its references bound, its patterns compiled and its limits read; then what the walk can
// tell without looking at a value is summarised per node. A schema is read by keyword: a member
// named "$ref" under "properties", or an object inside "enum", is data and never a reference.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vantel-api/src/jsonschema/nodes.hpp"
#include "vantel-api/src/jsonschema/validator.hpp"

namespace vantel_api::jsonschema {
namespace {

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

}  // namespace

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
    // each of those nodes by what it is sure of (Judge::decide).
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

base::Result<void> PatternCache::add_schema(const json& schema) const {
  return add_patterns(*this, schema, 0);
}

PreparedSchemas::Id PreparedSchemas::add(const std::shared_ptr<const json>& document,
                                         const json& schema, const Resolver& resolver,
                                         const PatternCache& patterns) {
  if (document) documents_.push_back(document);
  return Preparer(*this, resolver, patterns).run(*document, schema);
}
}  // namespace vantel_api::jsonschema
