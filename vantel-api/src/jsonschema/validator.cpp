// The keyword walk of the validator. Schemas are read in place, by keyword: a member named "$ref"
// under "properties", or an object inside "enum", is data and never a reference.
#include "vantel-api/src/jsonschema/validator.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vantel_api::jsonschema {
namespace {

std::string dump_scalar(const json& v) {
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

int compare_double_int(double d, std::int64_t i) {
  if (d < -9223372036854775808.0) return -1;
  if (d >= 9223372036854775808.0) return 1;
  double t = std::trunc(d);
  auto ti = static_cast<std::int64_t>(t);
  if (ti != i) return ti < i ? -1 : 1;
  return sign(d - t);
}

int compare_double_uint(double d, std::uint64_t u) {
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

bool has_type(const json& v, std::string_view type) {
  if (type == "string") return v.is_string();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "number") return v.is_number();
  if (type == "integer") return is_integer(v);
  if (type == "boolean") return v.is_boolean();
  if (type == "null") return v.is_null();
  return false;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A limit of the length, item and member keywords: a non-negative integer.
bool is_count(const json& v) { return is_integer(v) && compare_numbers(v, json(0)) >= 0; }

const char* plural(const json& limit, const char* one, const char* many) {
  return compare_numbers(limit, json(1)) == 0 ? one : many;
}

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

class Walker {
  // The verdict of a check of several steps: a failed step makes it false, and outside
  // all-errors mode ends the check (the call answers false: stop).
  class Steps {
   public:
    explicit Steps(bool all) : all_(all) {}
    bool operator()(bool good) {
      if (!good) ok_ = false;
      return good || all_;
    }
    bool ok() const { return ok_; }

   private:
    bool all_;
    bool ok_ = true;
  };

 public:
  Walker(ErrorMode mode, const Resolver& resolver, const PatternCache& patterns,
         std::vector<ValidationError>& out)
      : all_(mode == ErrorMode::all), resolver_(resolver), patterns_(patterns), out_(out) {}

  bool apply(const json& doc, const json& schema, const json& inst) {
    if (aborted_) return false;
    if (depth_ >= max_validation_depth) {
      // The cut-off ends the whole validation, also inside an anyOf/oneOf/not probe: otherwise
      // branches that recurse without progress would be retried level after level.
      report(
          "depth", [] { return std::string("Maximum validation depth exceeded"); }, true);
      aborted_ = true;
      return false;
    }
    ++depth_;
    bool ok = walk(doc, schema, inst);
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
    for (const auto& token : path_) pointer.append("/").append(escape_pointer_token(token));
    out_.push_back(ValidationError{message(), std::move(pointer), keyword});
  }

  [[gnu::noinline]] void bad_schema(const char* keyword) {
    report(keyword, [&] { return fmt::format("Invalid schema: bad value of \"{}\"", keyword); });
  }

  template <class F>
  bool at(std::string token, F&& f) {
    path_.push_back(std::move(token));
    bool ok = f();
    path_.pop_back();
    return ok;
  }

  bool walk(const json& doc, const json& schema, const json& inst) {
    if (schema.is_boolean()) {
      if (schema.get<bool>()) return true;
      report("false", [&] { return fmt::format("False schema does not allow {}", dump(inst)); });
      return false;
    }
    if (!schema.is_object()) {
      bad_schema("schema");
      return false;
    }
    if (auto ref = schema.find("$ref"); ref != schema.end()) return apply_ref(doc, *ref, inst);

    // Each check records its own errors; outside all-errors mode the first failure ends the walk.
    Steps step(all_);
    if (!step(check_type(schema, inst))) return false;
    if (!step(check_enum(schema, inst))) return false;
    if (inst.is_string() && !step(check_string(schema, inst))) return false;
    if (inst.is_number() && !step(check_number(schema, inst))) return false;
    if (inst.is_object() && !step(check_object(doc, schema, inst))) return false;
    if (inst.is_array() && !step(check_array(doc, schema, inst))) return false;
    if (!step(check_combinators(doc, schema, inst))) return false;
    return step.ok();
  }

  bool apply_ref(const json& doc, const json& ref, const json& inst) {
    if (!ref.is_string()) {
      report("$ref", [&] { return fmt::format("Invalid reference {}", dump(ref)); });
      return false;
    }
    const auto& text = ref.get_ref<const std::string&>();
    if (!text.empty() && text.front() == '#') {
      const json* target = resolve_fragment(doc, std::string_view(text).substr(1));
      if (target == nullptr) {
        report("$ref", [&] { return fmt::format("Unresolvable reference {}", dump(ref)); });
        return false;
      }
      return apply(doc, *target, inst);
    }
    auto cached = resolved_.find(text);
    if (cached == resolved_.end()) {
      base::Result<ResolvedSchema> r = base::fail("no resolver for references outside the schema");
      if (resolver_) r = resolver_(text);
      if (r && (r->schema == nullptr || r->document == nullptr)) r = base::fail("nothing found");
      if (!r) {
        report("$ref", [&] {
          return fmt::format("Unresolvable reference {}: {}", dump(ref), r.error().text());
        });
        return false;
      }
      cached = resolved_.emplace(text, std::move(*r)).first;
    }
    return apply(*cached->second.document, *cached->second.schema, inst);
  }

  bool check_type(const json& schema, const json& inst) {
    auto it = schema.find("type");
    if (it == schema.end()) return true;
    if (it->is_string()) {
      if (has_type(inst, it->get_ref<const std::string&>())) return true;
      report("type", [&] { return fmt::format("{} is not of type {}", dump(inst), dump(*it)); });
      return false;
    }
    if (!it->is_array()) {
      bad_schema("type");
      return false;
    }
    for (const auto& t : *it) {
      if (t.is_string() && has_type(inst, t.get_ref<const std::string&>())) return true;
    }
    report("type", [&] {
      std::string names;
      for (const auto& t : *it) names.append(names.empty() ? "" : ", ").append(dump(t));
      return fmt::format("{} is not of types {}", dump(inst), names);
    });
    return false;
  }

  bool check_enum(const json& schema, const json& inst) {
    bool ok = true;
    if (auto it = schema.find("enum"); it != schema.end()) {
      if (!it->is_array()) {
        bad_schema("enum");
        ok = false;
      } else {
        bool found = false;
        for (const auto& e : *it) {
          if (equal(e, inst)) {
            found = true;
            break;
          }
        }
        if (!found) {
          report("enum", [&] { return fmt::format("{} is not one of {}", dump(inst), dump(*it)); });
          ok = false;
        }
      }
      if (!ok && !all_) return false;
    }
    if (auto it = schema.find("const"); it != schema.end() && !equal(*it, inst)) {
      report("const", [&] { return fmt::format("{} was expected", dump(*it)); });
      ok = false;
    }
    return ok;
  }

  // A count limit (length, items, members) as a JSON number; `fails` says whether `value` breaks
  // it.
  template <class Fails, class Message>
  bool check_count(const json& schema, const char* keyword, std::size_t value, Fails&& fails,
                   Message&& message) {
    auto it = schema.find(keyword);
    if (it == schema.end()) return true;
    if (!is_count(*it)) {
      bad_schema(keyword);
      return false;
    }
    if (!fails(compare_numbers(json(value), *it))) return true;
    report(keyword, [&] { return message(*it); });
    return false;
  }

  bool check_string(const json& schema, const json& inst) {
    const auto& s = inst.get_ref<const std::string&>();
    Steps step(all_);
    std::size_t length = 0;
    if (schema.contains("minLength") || schema.contains("maxLength")) length = code_points(s);
    if (!step(check_count(
            schema, "minLength", length, [](int c) { return c < 0; },
            [&](const json& limit) {
              return fmt::format("{} is shorter than {} character{}", dump(inst), dump(limit),
                                 plural(limit, "", "s"));
            }))) {
      return false;
    }
    if (!step(check_count(
            schema, "maxLength", length, [](int c) { return c > 0; },
            [&](const json& limit) {
              return fmt::format("{} is longer than {} character{}", dump(inst), dump(limit),
                                 plural(limit, "", "s"));
            }))) {
      return false;
    }
    if (auto it = schema.find("pattern"); it != schema.end()) {
      bool good = false;
      if (!it->is_string()) {
        bad_schema("pattern");
        if (!step(false)) return false;
      } else {
        const auto& source = it->get_ref<const std::string&>();
        auto compiled = patterns_.get(source);
        if (compiled) {
          auto found = (*compiled)->search(s);
          good = found && *found;
        }
        if (!good) {
          report("pattern",
                 [&] { return fmt::format("{} does not match \"{}\"", dump(inst), source); });
        }
        if (!step(good)) return false;
      }
    }
    if (auto it = schema.find("format"); it != schema.end() && it->is_string()) {
      const auto& name = it->get_ref<const std::string&>();
      if (!is_valid_format(name, s)) {
        report("format", [&] { return fmt::format("{} is not a \"{}\"", dump(inst), name); });
        step(false);
      }
    }
    return step.ok();
  }

  bool check_number(const json& schema, const json& inst) {
    Steps step(all_);
    for (const char* keyword : {"minimum", "maximum"}) {
      auto it = schema.find(keyword);
      if (it == schema.end()) continue;
      bool good = true;
      if (!it->is_number()) {
        bad_schema(keyword);
        good = false;
      } else {
        bool min = keyword[1] == 'i';
        int c = compare_numbers(inst, *it);
        if (min ? c < 0 : c > 0) {
          report(keyword, [&] {
            return fmt::format("{} is {} {}", dump(inst),
                               min ? "less than the minimum of" : "greater than the maximum of",
                               dump(*it));
          });
          good = false;
        }
      }
      if (!step(good)) return false;
    }
    return step.ok();
  }

  // An object: required members, the members that properties, patternProperties and
  // additionalProperties describe, and the least number of members.
  bool check_object(const json& doc, const json& schema, const json& inst) {
    Steps step(all_);
    if (!check_required(schema, inst, step)) return false;
    const json* properties = nullptr;
    if (!check_properties(doc, schema, inst, step, properties)) return false;
    if (!check_other_members(doc, schema, inst, step, properties)) return false;
    if (!step(check_count(
            schema, "minProperties", inst.size(), [](int c) { return c < 0; },
            [&](const json& limit) {
              return fmt::format("{} has less than {} propert{}", dump(inst), dump(limit),
                                 plural(limit, "y", "ies"));
            }))) {
      return false;
    }
    return step.ok();
  }

  // Each check_* below records its failures in `step` and returns false when the walk must stop.
  bool check_required(const json& schema, const json& inst, Steps& step) {
    if (auto it = schema.find("required"); it != schema.end()) {
      if (!it->is_array()) {
        bad_schema("required");
        if (!step(false)) return false;
      } else {
        for (const auto& name : *it) {
          if (!name.is_string()) {
            bad_schema("required");
            if (!step(false)) return false;
          } else if (!inst.contains(name.get_ref<const std::string&>())) {
            report("required",
                   [&] { return fmt::format("{} is a required property", dump(name)); });
            if (!step(false)) return false;
          }
        }
      }
    }
    return true;
  }

  // The members named by "properties"; `properties` is left pointing at them.
  bool check_properties(const json& doc, const json& schema, const json& inst, Steps& step,
                        const json*& properties) {
    if (auto it = schema.find("properties"); it != schema.end()) {
      if (!it->is_object()) {
        bad_schema("properties");
        if (!step(false)) return false;
      } else {
        properties = &*it;
        for (auto p = it->begin(); p != it->end(); ++p) {
          auto member = inst.find(p.key());
          if (member == inst.end()) continue;
          if (!step(at(p.key(), [&] { return apply(doc, p.value(), *member); }))) return false;
        }
      }
    }
    return true;
  }

  // The members "properties" does not name: those matching a patternProperties pattern, and the
  // rest against additionalProperties.
  bool check_other_members(const json& doc, const json& schema, const json& inst, Steps& step,
                           const json* properties) {
    const json* patterns = nullptr;
    if (auto it = schema.find("patternProperties"); it != schema.end()) {
      if (!it->is_object()) {
        bad_schema("patternProperties");
        if (!step(false)) return false;
      } else {
        patterns = &*it;
      }
    }
    auto additional = schema.find("additionalProperties");
    if (patterns != nullptr || additional != schema.end()) {
      std::vector<std::string> extras;
      for (auto m = inst.begin(); m != inst.end(); ++m) {
        bool matched = properties != nullptr && properties->contains(m.key());
        if (patterns != nullptr) {
          for (auto p = patterns->begin(); p != patterns->end(); ++p) {
            auto compiled = patterns_.get(p.key());
            base::Result<bool> found =
                compiled ? (*compiled)->search(m.key()) : base::Result<bool>(base::fail("invalid"));
            if (!found) {
              // The engine gave up on this name: refuse it rather than let it through unchecked.
              report("patternProperties", [&] {
                return fmt::format("{} does not match \"{}\"", dump(json(m.key())), p.key());
              });
              if (!step(false)) return false;
              continue;
            }
            if (!*found) continue;
            matched = true;
            if (!step(at(m.key(), [&] { return apply(doc, p.value(), m.value()); }))) {
              return false;
            }
          }
        }
        if (matched || additional == schema.end()) continue;
        if (additional->is_boolean() && !additional->get<bool>()) {
          extras.push_back(m.key());
          if (!all_ && !collect_) return false;
        } else if (!step(at(m.key(), [&] { return apply(doc, *additional, m.value()); }))) {
          return false;
        }
      }
      if (!extras.empty()) {
        report("additionalProperties", [&] {
          std::string names;
          for (const auto& n : extras) names.append(names.empty() ? "'" : ", '").append(n) += '\'';
          return fmt::format("Additional properties are not allowed ({} {} unexpected)", names,
                             extras.size() == 1 ? "was" : "were");
        });
        if (!step(false)) return false;
      }
    }
    return true;
  }

  bool check_array(const json& doc, const json& schema, const json& inst) {
    Steps step(all_);
    if (!step(check_count(
            schema, "minItems", inst.size(), [](int c) { return c < 0; },
            [&](const json& limit) {
              return fmt::format("{} has less than {} item{}", dump(inst), dump(limit),
                                 plural(limit, "", "s"));
            }))) {
      return false;
    }
    if (!step(check_count(
            schema, "maxItems", inst.size(), [](int c) { return c > 0; },
            [&](const json& limit) {
              return fmt::format("{} has more than {} item{}", dump(inst), dump(limit),
                                 plural(limit, "", "s"));
            }))) {
      return false;
    }
    // Only the one-schema form of "items" is known; the array form is not used by our schemas.
    if (auto it = schema.find("items");
        it != schema.end() && (it->is_object() || it->is_boolean())) {
      for (std::size_t i = 0; i < inst.size(); ++i) {
        if (!step(at(std::to_string(i), [&] { return apply(doc, *it, inst[i]); }))) return false;
      }
    }
    return step.ok();
  }

  bool check_combinators(const json& doc, const json& schema, const json& inst) {
    Steps step(all_);
    if (auto it = schema.find("allOf"); it != schema.end()) {
      if (!it->is_array()) {
        bad_schema("allOf");
        if (!step(false)) return false;
      } else {
        for (const auto& sub : *it) {
          if (!step(apply(doc, sub, inst))) return false;
        }
      }
    }
    if (auto it = schema.find("anyOf"); it != schema.end()) {
      bool good = false;
      if (!it->is_array()) {
        bad_schema("anyOf");
      } else {
        for (const auto& sub : *it) {
          if (probe([&] { return apply(doc, sub, inst); })) {
            good = true;
            break;
          }
        }
        if (!good) {
          report("anyOf", [&] {
            return fmt::format("{} is not valid under any of the given schemas", dump(inst));
          });
        }
      }
      if (!step(good)) return false;
    }
    if (auto it = schema.find("oneOf"); it != schema.end()) {
      bool good = false;
      if (!it->is_array()) {
        bad_schema("oneOf");
      } else {
        std::size_t valid = 0;
        for (const auto& sub : *it) {
          if (probe([&] { return apply(doc, sub, inst); }) && ++valid > 1) break;
        }
        good = valid == 1;
        if (!good) {
          report("oneOf", [&] {
            return dump(inst) + (valid == 0 ? " is not valid under any of the given schemas"
                                            : " is valid under more than one of the given schemas");
          });
        }
      }
      if (!step(good)) return false;
    }
    if (auto it = schema.find("not"); it != schema.end()) {
      bool good = !probe([&] { return apply(doc, *it, inst); });
      if (!good) {
        report("not", [&] {
          return fmt::format("{} should not be valid under {}", dump(inst), dump(*it));
        });
      }
      if (!step(good)) return false;
    }
    return step.ok();
  }

  bool all_;
  bool collect_ = true;
  bool aborted_ = false;
  const Resolver& resolver_;
  const PatternCache& patterns_;
  std::vector<ValidationError>& out_;
  std::vector<std::string> path_;
  std::size_t depth_ = 0;
  std::map<std::string, ResolvedSchema, std::less<>> resolved_;
};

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

std::vector<ValidationError> validate_node(const json& document, const json& schema,
                                           const json& instance, ErrorMode mode,
                                           const Resolver& resolver, const PatternCache& patterns) {
  std::vector<ValidationError> errors;
  try {
    Walker(mode, resolver, patterns, errors).apply(document, schema, instance);
  } catch (const std::exception& e) {
    // Only allocation failures and a throwing resolver can get here; report, never stop.
    errors.push_back(ValidationError{fmt::format("Validation failed: {}", e.what()), "", ""});
  }
  return errors;
}

base::Result<Validator> Validator::compile(json schema, Resolver resolver) {
  if (!schema.is_object() && !schema.is_boolean()) {
    return base::fail("The schema is not valid: a schema is an object or a boolean");
  }
  Validator v;
  v.schema_ = std::make_shared<const json>(std::move(schema));
  v.resolver_ = std::move(resolver);
  v.patterns_ = std::make_shared<PatternCache>();
  if (auto r = v.patterns_->add_schema(*v.schema_); !r) {
    return base::fail(base::Error::wrap("The schema is not valid", r.error()));
  }
  return v;
}

std::vector<ValidationError> Validator::validate(const json& instance, ErrorMode mode) const {
  return validate_node(*schema_, *schema_, instance, mode, resolver_, *patterns_);
}

bool Validator::is_valid(const json& instance) const {
  return validate(instance, ErrorMode::first).empty();
}

}  // namespace vantel_api::jsonschema
