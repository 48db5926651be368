// The walk: a value and a prepared node checked together, keyword by keyword, with a message and
// the JSON Pointer of the value for every violation, in the fixed order of the header; in
// first-error mode it stops at the first one. Every step first asks the one-pass judgement
// (judge.hpp), so a valid part of the value is walked only where that cannot tell.
#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vantel-api/src/jsonschema/judge.hpp"
#include "vantel-api/src/jsonschema/nodes.hpp"
#include "vantel-api/src/jsonschema/validator.hpp"

namespace vantel_api::jsonschema {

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
  bool run(Id id, const json& inst) { return holds(nodes_, id, inst, depth_) || apply(id, inst); }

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

  bool at(const std::string& key, Id id, const json& inst) {
    if (!aborted_ && holds(nodes_, id, inst, depth_)) return true;
    path_.push_back({&key, 0});
    bool ok = apply(id, inst);
    path_.pop_back();
    return ok;
  }

  bool at(std::size_t index, Id id, const json& inst) {
    if (!aborted_ && holds(nodes_, id, inst, depth_)) return true;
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

  // One keyword of a node: each kind of check is a step of its own.
  bool check(const Check& c, const json& inst, std::uint8_t kind, std::size_t& declared) {
    switch (c.op) {
      case Check::Op::bad_schema:
        bad_schema(c.keyword);
        return false;
      case Check::Op::type:
        return check_type(c, inst, kind);
      case Check::Op::enum_:
        return check_enum(c, inst);
      case Check::Op::const_:
        return check_const(c, inst);
      case Check::Op::min_length:
      case Check::Op::max_length:
        return check_length(c, inst);
      case Check::Op::pattern:
        return check_pattern(c, inst);
      case Check::Op::format:
        return check_format(c, inst);
      case Check::Op::minimum:
      case Check::Op::maximum:
        return check_bound(c, inst);
      case Check::Op::required:
        return check_required(c, inst);
      case Check::Op::properties:
        return check_properties(c, inst, declared);
      case Check::Op::other_members:
        if (c.members.empty() && declared == inst.size()) return true;
        return check_other_members(c, inst);
      case Check::Op::min_properties:
      case Check::Op::min_items:
      case Check::Op::max_items:
        return check_count(c, inst);
      case Check::Op::items:
        return check_items(c, inst);
      case Check::Op::all_of:
        return check_all_of(c, inst);
      case Check::Op::any_of:
        return check_any_of(c, inst);
      case Check::Op::one_of:
        return check_one_of(c, inst);
      case Check::Op::not_:
        return check_not(c, inst);
    }
    return false;
  }

  bool check_enum(const Check& c, const json& inst) {
    for (const auto& e : *c.value) {
      if (equal(e, inst)) return true;
    }
    report("enum", [&] { return fmt::format("{} is not one of {}", dump(inst), dump(*c.value)); });
    return false;
  }

  bool check_const(const Check& c, const json& inst) {
    if (equal(*c.value, inst)) return true;
    report("const", [&] { return fmt::format("{} was expected", dump(*c.value)); });
    return false;
  }

  // minLength and maxLength, in characters.
  bool check_length(const Check& c, const json& inst) {
    const std::size_t length = code_points(*inst.get_ptr<const std::string*>());
    if (c.op == Check::Op::min_length) {
      if (length >= c.limit) return true;
      report("minLength", [&] {
        return fmt::format("{} is shorter than {} character{}", dump(inst), dump(*c.value),
                           c.flag ? "" : "s");
      });
      return false;
    }
    if (length <= c.limit) return true;
    report("maxLength", [&] {
      return fmt::format("{} is longer than {} character{}", dump(inst), dump(*c.value),
                         c.flag ? "" : "s");
    });
    return false;
  }

  bool check_pattern(const Check& c, const json& inst) {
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

  // minimum and maximum: NaN on either side meets neither.
  bool check_bound(const Check& c, const json& inst) {
    if (c.op == Check::Op::minimum) {
      if (!is_nan(inst) && !is_nan(*c.value) && compare_numbers(inst, *c.value) >= 0) return true;
      report("minimum", [&] {
        return fmt::format("{} is less than the minimum of {}", dump(inst), dump(*c.value));
      });
      return false;
    }
    if (!is_nan(inst) && !is_nan(*c.value) && compare_numbers(inst, *c.value) <= 0) return true;
    report("maximum", [&] {
      return fmt::format("{} is greater than the maximum of {}", dump(inst), dump(*c.value));
    });
    return false;
  }

  // minProperties, minItems and maxItems: the size of an object or an array.
  bool check_count(const Check& c, const json& inst) {
    switch (c.op) {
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
      default:
        if (inst.size() <= c.limit) return true;
        report("maxItems", [&] {
          return fmt::format("{} has more than {} item{}", dump(inst), dump(*c.value),
                             c.flag ? "" : "s");
        });
        return false;
    }
  }

  bool check_items(const Check& c, const json& inst) {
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

  bool check_all_of(const Check& c, const json& inst) {
    bool ok = true;
    for (Id sub : c.nodes) {
      if (!apply(sub, inst)) {
        ok = false;
        if (!all_) return false;
      }
    }
    return ok;
  }

  bool check_any_of(const Check& c, const json& inst) {
    for (Id sub : c.nodes) {
      if (probe([&] { return apply(sub, inst); })) return true;
    }
    report("anyOf", [&] {
      return fmt::format("{} is not valid under any of the given schemas", dump(inst));
    });
    return false;
  }

  bool check_one_of(const Check& c, const json& inst) {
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

  bool check_not(const Check& c, const json& inst) {
    if (!probe([&] { return apply(c.node, inst); })) return true;
    report("not", [&] {
      return fmt::format("{} should not be valid under {}", dump(inst), dump(*c.value));
    });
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
}  // namespace vantel_api::jsonschema
