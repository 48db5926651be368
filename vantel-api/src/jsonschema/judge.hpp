#pragma once
// The one-pass judgement: whether a value is valid under a prepared node, told without a step of
// the instance path, a level of nesting or a message, for a value the node passes outright, for one
// only checks without sub-schemas look at, and for an object of a closed schema whose members are
// each such a value. It answers yes only where the walk would; no is "walk it", and the walk
// (walk.cpp) then finds the violation, or that there is none after all. Only the walk asks it, once
// per step, so it lives in this header, compiled with the walk.
#include <cstdint>
#include <string>

#include "vantel-api/src/jsonschema/nodes.hpp"
#include "vantel-api/src/jsonschema/validator.hpp"

namespace vantel_api::jsonschema {

// The "format" check of a string (the walk reports what it refuses).
inline bool format_holds(const Check& c, const std::string& s) {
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

class Judge {
  using Node = PreparedSchemas::Node;
  using Id = PreparedSchemas::Id;

 public:
  explicit Judge(const Node* nodes) : nodes_(nodes) {}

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

 private:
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

  const Node* nodes_;
};

inline bool holds(const PreparedSchemas::Node* nodes, PreparedSchemas::Id id, const json& inst,
                  std::size_t depth) {
  return Judge(nodes).holds(id, inst, depth);
}

}  // namespace vantel_api::jsonschema
