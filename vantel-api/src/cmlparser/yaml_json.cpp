/*
 * Turns YAML text into JSON in two steps. load_single_document first runs the text through the
 * event parser to count documents, nodes and scalar bytes, then loads the node tree and walks it
 * with check_node under limits raised by those counts. yaml_to_json recurses over the accepted
 * tree and gives each leaf to resolve_scalar. The second step has no limits of its own, so it
 * relies on the first having run: a cyclic alias would otherwise recurse without end.
 */
#include "vantel-api/src/cmlparser/yaml_json.hpp"

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <vector>

namespace vantel_api::cmlparser {
namespace {

using nlohmann::json;

// What "!!" stands for in a resolved tag: "!!int" arrives with this prefix, and the rest, "int",
// selects the rule in resolve_scalar.
constexpr std::string_view tagPrefix = "tag:yaml.org,2002:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// False for empty text, unlike the standard algorithm of that name, so a lone "-" or "+" does not
// count as an integer in int_text.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_null_text(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// An empty result means "not a boolean", which callers must keep apart from a present false; they
// test for presence before reading the value.
std::optional<bool> bool_text(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Digits in base 8 or 16, as an unsigned number, or as a double when they do not fit.
json unsigned_digits(std::string_view digits, int base) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec == std::errc() && p == digits.data() + digits.size()) {
    // Values that fit are stored as signed, so 0x1F has the same JSON type as a decimal 31. From
    // 9223372036854775808 up they stay unsigned.
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(v);
    return v;
  }
  // Reached on overflow, where from_chars gives no value. Setting bit 0x20 lowers a letter, so 'F'
  // becomes 'f' and counts as 15. A 1 followed by sixteen zeros in base 16 gives
  // 18446744073709551616.0.
  double d = 0;
  for (char c : digits) d = d * base + (is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  return d;
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
std::optional<json> int_text(std::string_view s) {
  // The prefix must come first, without a sign: "-0x1F" drops to the decimal rule, fails there on
  // 'x' and ends up as a string. A bare "0o" or "0x" fails the length test and then the decimal
  // rule too.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s.substr(2), is_octal))
    return unsigned_digits(s.substr(2), 8);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s.substr(2), is_hex))
    return unsigned_digits(s.substr(2), 16);
  std::string_view digits = s;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) digits = s.substr(1);
  if (!all_of(digits, is_digit)) return std::nullopt;
  // from_chars accepts a leading minus but no plus, so negative text is parsed with its sign and
  // other text from the digits on. Keeping the minus lets -9223372036854775808 fit, whose
  // magnitude alone is beyond the signed range. Base 10 is used throughout, so "017" is 17.
  if (negative) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size()) return v;
  } else {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(v);
      return v;
    }
  }
  // Beyond 64 bits: the nearest double, as a JSON reader does with such a number.
  return std::strtod(std::string(s).c_str(), nullptr);
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?  |  [-+]?\.(inf|Inf|INF)  |
// \.(nan|NaN|NAN)
std::optional<double> float_text(std::string_view s) {
  // Compared before the sign is removed, so "-.nan" is no float: its dot has no digits on either
  // side and the scan below rejects it.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // The whole shape is checked before strtod is called, because strtod also takes "inf" or hex and
  // stops quietly at trailing text. For "1.0.0" the scan ends at index 3 of 5, so the text stays a
  // string instead of becoming 1.0.
  std::size_t i = 0;
  std::size_t intDigits = 0, fracDigits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++intDigits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++fracDigits;
    // One side of the dot may be empty but not both: "1." and ".5" pass, "." does not.
    if (intDigits == 0 && fracDigits == 0) return std::nullopt;
  } else if (intDigits == 0) {
    return std::nullopt;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t expDigits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++expDigits;
    // An exponent needs a digit, so "1e" and "1e+" remain strings.
    if (expDigits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtod reads every form above (a leading "." and a trailing "." included).
  return std::strtod(std::string(s).c_str(), nullptr);
}

// yaml-cpp counts lines and columns from zero; messages count from one.
std::string mark_text(const YAML::Mark& m) {
  return fmt::format(" at line {} column {}", m.line + 1, m.column + 1);
}

// What the walk may visit: the nodes and scalar bytes written in the text itself, plus what
// aliases may add on top of them.
struct Budget {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
  // Starting values are what aliases may add; load_single_document raises both by what the text
  // itself holds.
  std::size_t max_nodes = max_yaml_nodes;
  std::size_t max_bytes = max_yaml_scalar_bytes;
};

// Visits the tree as yaml_to_json will, so a node reached through several aliases is counted at
// each visit. depth is the number of collections around the node, 0 for the root.
base::Result<void> check_node(const YAML::Node& node, std::size_t depth, Budget& budget) {
  // Tested before going deeper, so a huge expansion is given up at the first node too many and
  // never walked in full.
  if (++budget.nodes > budget.max_nodes) {
    return base::failf("YAML document expands to more than {} nodes through aliases{}",
                       max_yaml_nodes, mark_text(node.Mark()));
  }
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      budget.bytes += node.Scalar().size();
      if (budget.bytes > budget.max_bytes) {
        return base::failf("YAML document expands to more than {} bytes of text through aliases{}",
                           max_yaml_scalar_bytes, mark_text(node.Mark()));
      }
      return {};
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Map:
      break;
    default:
      return {};
  }
  // Scalars have returned by now, so a scalar inside the 128th collection is accepted, while a
  // collection at depth 128 would be level 129 and is refused. This also ends the walk of a node
  // that contains itself.
  if (depth + 1 > max_yaml_depth) {
    return base::failf("recursion limit exceeded: YAML nesting deeper than {} levels{}",
                       max_yaml_depth, mark_text(node.Mark()));
  }
  if (node.IsSequence()) {
    for (const auto& item : node) {
      if (auto r = check_node(item, depth + 1, budget); !r) return r;
    }
    return {};
  }
  for (const auto& entry : node) {
    // A null key is let through, since yaml_to_json has a text for it. Accepted keys are then
    // walked like values, matching DocumentStarts, which counts them as nodes as well.
    if (!entry.first.IsScalar() && !entry.first.IsNull()) {
      return base::failf("complex mapping keys are not supported{}", mark_text(entry.first.Mark()));
    }
    if (auto r = check_node(entry.first, depth + 1, budget); !r) return r;
    if (auto r = check_node(entry.second, depth + 1, budget); !r) return r;
  }
  return {};
}

}  // namespace

std::string position_text(const YAML::Node& node) { return mark_text(node.Mark()); }

// Notes where each document of a text starts, and counts the nodes and scalar bytes the text
// writes out itself (an alias is a reference to them and adds nothing here).
class DocumentStarts final : public YAML::EventHandler {
 public:
  std::vector<YAML::Mark> marks;
  std::size_t nodes = 0;
  std::size_t bytes = 0;
  void OnDocumentStart(const YAML::Mark& mark) override { marks.push_back(mark); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { ++nodes; }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string& value) override {
    ++nodes;
    bytes += value.size();
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    ++nodes;
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    ++nodes;
  }
  void OnMapEnd() override {}
};

struct DocumentCount {
  std::size_t documents = 0;  // up to 2
  std::size_t nodes = 0;      // written in the text
  std::size_t bytes = 0;
};

// The number of documents, up to 2. yaml-cpp does not consume a stray "," where a document or a
// block sequence entry may start (",", "- a\n,"), and YAML::LoadAll then adds empty documents for
// ever; a document that starts where the previous one started is that case, and an error.
base::Result<DocumentCount> count_documents(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentStarts starts;
  // Three starts are needed to catch a stray comma after real content: for "- a\n," the second and
  // third documents both start at the comma. The size is tested first so that no further document
  // is parsed after the third.
  while (starts.marks.size() < 3 && parser.HandleNextDocument(starts)) {
    const auto& m = starts.marks;
    if (m.size() >= 2 && m[m.size() - 1].pos == m[m.size() - 2].pos) {
      return base::failf("invalid YAML: unexpected text{}", mark_text(m.back()));
    }
  }
  return DocumentCount{std::min<std::size_t>(starts.marks.size(), 2), starts.nodes, starts.bytes};
}

base::Result<YAML::Node> load_single_document(std::string_view text) {
  const std::string owned(text);
  YAML::Node doc;
  try {
    // Has to come before YAML::Load, which reads the first document and ignores the rest, and
    // gives a null node for text without any.
    auto count = count_documents(owned);
    if (!count) return base::fail(count.error());
    if (count->documents == 0) return base::fail("The model file holds no YAML document");
    if (count->documents > 1) return base::fail("The model file holds more than one YAML document");
    doc = YAML::Load(owned);
    Budget budget;
    // Without this a large plain file would be refused. A list of 201,000 entries under one key
    // writes 201,003 nodes, which raises the limit to 401,003, and the walk visits just those it
    // wrote.
    budget.max_nodes += count->nodes;
    budget.max_bytes += count->bytes;
    if (auto r = check_node(doc, 0, budget); !r) return base::fail(r.error());
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp's own guard, far beyond our limit, says only "bad file": name the real cause.
    return base::failf("recursion limit exceeded: YAML nesting deeper than {} levels{}",
                       max_yaml_depth, e.mark.is_null() ? std::string() : mark_text(e.mark));
  } catch (const std::exception& e) {
    // Syntax errors keep yaml-cpp's text, which already names the position. DeepRecursion derives
    // from std::exception, so its handler must stand before this one.
    return base::fail(e.what());
  }
  return doc;
}

// The order matters: float_text also accepts "17", so integers must be tried first or they would
// become 17.0. Whatever no rule claims is a string.
json resolve_plain(std::string_view s) {
  if (is_null_text(s)) return nullptr;
  if (auto b = bool_text(s)) return *b;
  if (auto i = int_text(s)) return *i;
  if (auto f = float_text(s)) return *f;
  return std::string(s);
}

base::Result<json> resolve_scalar(const YAML::Node& node) {
  if (node.IsNull()) return json(nullptr);
  if (!node.IsScalar()) return base::failf("expected a scalar value{}", mark_text(node.Mark()));
  const std::string& tag = node.Tag();
  const std::string& s = node.Scalar();
  if (tag == "?" || tag.empty()) return resolve_plain(s);
  // The tag of quoted text, and also of an explicit lone "!", so "! 5" gives the string "5".
  if (tag == "!") return json(s);
  if (tag.starts_with(tagPrefix)) {
    const std::string_view kind = std::string_view(tag).substr(tagPrefix.size());
    if (kind == "str") return json(s);
    // A known tag whose text does not fit falls through to the shared error below: "!!bool yes" is
    // an invalid value, whereas "!!binary" is an unsupported tag.
    if (kind == "null" && is_null_text(s)) return json(nullptr);
    if (kind == "bool") {
      if (auto b = bool_text(s)) return json(*b);
    }
    if (kind == "int") {
      if (auto i = int_text(s)) return *i;
    }
    if (kind == "float") {
      if (auto f = float_text(s)) return json(*f);
      // float_text already covers decimal integers, so this serves the prefixed forms: "!!float
      // 0x10" gives 16.0.
      if (auto i = int_text(s)) return json(i->get<double>());
    }
    if (kind == "null" || kind == "bool" || kind == "int" || kind == "float") {
      return base::failf("invalid value for tag !!{}: \"{}\"{}", kind, s, mark_text(node.Mark()));
    }
  }
  return base::failf("unsupported tag {}{}", tag, mark_text(node.Mark()));
}

// Builds a separate value at each visit, so an aliased node is copied to every place that refers
// to it. The first failure ends the conversion and is passed up unchanged.
base::Result<json> yaml_to_json(const YAML::Node& node) {
  try {
    if (node.IsSequence()) {
      json out = json::array();
      for (const auto& item : node) {
        auto v = yaml_to_json(item);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    if (node.IsMap()) {
      json out = json::object();
      for (const auto& entry : node) {
        if (!entry.first.IsScalar() && !entry.first.IsNull()) {
          return base::failf("complex mapping keys are not supported{}",
                             mark_text(entry.first.Mark()));
        }
        auto v = yaml_to_json(entry.second);
        if (!v) return v;
        // Keys keep their written text and are not resolved, so the key 5 becomes "5"; a null key,
        // such as "~", becomes the empty string. Assigning through operator[] is what makes the
        // last of several equal keys win.
        out[entry.first.IsNull() ? std::string() : entry.first.Scalar()] = std::move(*v);
      }
      return out;
    }
    return resolve_scalar(node);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

}  // namespace vantel_api::cmlparser
