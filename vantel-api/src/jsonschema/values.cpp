// The compact text of a value for messages.
#include "vantel-api/src/jsonschema/values.hpp"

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

}  // namespace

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
}  // namespace vantel_api::jsonschema
