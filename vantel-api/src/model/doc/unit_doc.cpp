/*
 * Writes the markdown documentation of a unit from its element tree and an optional prose text.
 * unit_doc_markdown looks for the prose file and passes its text, or nothing, to write_unit_doc,
 * which puts the overview, tree drawing, object sections and data types together in that order.
 * The object sections and the tree drawing each come from a recursive walk over the entities.
 * Prose is picked out by markdown_sections, which finds headings with the small matcher in
 * heading_matches. The functions share no mutable state, and text that is missing or malformed
 * changes the output instead of raising an error.
 */
#include "vantel-api/src/model/doc/unit_doc.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "vantel-api/src/model/model_operations.hpp"
#include "vantel-api/src/util/log.hpp"
#include "vantel-api/src/util/utf8.hpp"

namespace vantel_api::model::doc {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "vantel_api::model";
// A tee and two horizontal box-drawing characters with a blank, put before each element line of
// the tree except that of a singleton root.
constexpr std::string_view kMark = "\u251c\u2500\u2500 ";
constexpr std::string_view kIndent = "    ";
constexpr std::string_view kFence = "```";

std::string flag(bool b) { return b ? "true" : "false"; }

// Joins the lines from index `from` on with line breaks between them and none at the end. Passing
// 1 skips the heading line of a section, and a section with only a heading then gives an empty
// string.
std::string join(const std::vector<std::string>& lines, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// The first matching section of the extra text, if any.
std::optional<std::vector<std::string>> first_section(const std::optional<std::string>& extra,
                                                      std::string_view pattern) {
  if (!extra) return std::nullopt;
  auto sections = markdown_sections(*extra, pattern);
  if (sections.empty()) return std::nullopt;
  // When several headings match, the first in document order wins and the others are ignored.
  return std::move(sections.front());
}

// The prose an element section ends with: an empty line, the section without its heading.
std::string element_extra(const std::optional<std::string>& extra, const std::string& full_name) {
  // The anchors stop "net.v1.x" from also picking up the section of "net.v1.x.mtu". The dots of
  // the name are not escaped, so each matches any one code point, a literal dot included.
  auto section = first_section(extra, "^" + full_name + "$");
  if (!section) return {};
  return "\n" + join(*section, 1) + "\n";
}

// Gives two link targets for one element, the full name and the name with its dots removed:
// "net.v1.x" can be reached as that and as "netv1x".
std::string anchors(const std::string& full_name) {
  std::string nodots = full_name;
  nodots.erase(std::remove(nodots.begin(), nodots.end(), '.'), nodots.end());
  return "<a name=\"" + full_name + "\"/></a><a name=\"" + nodots + "\"/></a>";
}

// Map and List return from inside the switch. A singleton leaves it and gets the plain form, which
// names no collection.
std::string header(const std::string& full_name, std::string_view kind, CMLCollection c) {
  switch (c) {
    case CMLCollection::Map:
      return "#### " + full_name + " (" + std::string(kind) + " Map) " + anchors(full_name);
    case CMLCollection::List:
      return "#### " + full_name + " (" + std::string(kind) + " List) " + anchors(full_name);
    case CMLCollection::Singleton:
      break;
  }
  return "#### " + full_name + " (" + std::string(kind) + ")" + anchors(full_name);
}

// Compact JSON of a list from the operations view, "null" when the view has none.
std::string list_text(const std::optional<std::vector<std::string>>& list) {
  // An indent of -1 puts the list on one line. The replace handler writes U+FFFD for malformed
  // UTF-8 where the default would throw, which keeps document writing free of exceptions from bad
  // text.
  return list ? json(*list).dump(-1, ' ', false, json::error_handler_t::replace) : "null";
}
// An empty role list prints as [], because the vector passed on is always present. "null" is left
// for field lists that are absent.
std::string roles_text(const std::vector<CMLRole>& roles) {
  std::vector<std::string> texts;
  for (CMLRole r : roles) texts.emplace_back(to_text(r));
  return list_text(texts);
}
std::optional<std::vector<std::string>> optional_fields(
    const std::optional<CMLOperationFields>& f) {
  // An absent record and a record without this list give the same result, which list_text prints
  // as "null".
  return f ? f->optional : std::nullopt;
}
std::optional<std::vector<std::string>> required_fields(
    const std::optional<CMLOperationFields>& f) {
  return f ? f->required : std::nullopt;
}

// Builds the suffix of a tree line, for example " (Get, Set)", or " ()" when none of the four is
// present. Trigger is not listed, as action lines carry a fixed text of their own.
std::string summary(const CMLOperations& ops) {
  std::vector<std::string> names;
  if (ops.get) names.emplace_back("Get");
  if (ops.set) names.emplace_back("Set");
  if (ops.add) names.emplace_back("Add");
  if (ops.remove) names.emplace_back("Remove");
  std::string out = " (";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out + ")";
}

// Decoding to code points lets "." stand for one character however many bytes it takes.
// decode_utf8 moves pos forward, which is what ends the loop, and the ok flag is not looked at.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  bool ok = true;
  while (pos < text.size()) out.push_back(util::decode_utf8(text, pos, ok));
  return out;
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool heading_matches(std::string_view pattern, std::string_view text) {
  // The anchors are taken off before decoding, so "^" and "$" count as anchors only at the very
  // ends and are literal characters elsewhere. A pattern that is empty after this matches at the
  // first position tried.
  const bool at_start = !pattern.empty() && pattern.front() == '^';
  if (at_start) pattern.remove_prefix(1);
  const bool at_end = !pattern.empty() && pattern.back() == '$';
  if (at_end) pattern.remove_suffix(1);
  const std::u32string p = code_points(pattern);
  const std::u32string t = code_points(text);
  // Must come before the subtraction below, which would wrap around for a pattern longer than the
  // text.
  if (p.size() > t.size()) return false;
  const auto matches_at = [&](std::size_t start) {
    for (std::size_t i = 0; i < p.size(); ++i)
      if (p[i] != U'.' && p[i] != t[start + i]) return false;
    return true;
  };
  const std::size_t last = t.size() - p.size();
  // Tries each start where the pattern still fits: 2 code points in a text of 5 give starts 0 to
  // 3. A "^" leaves only start 0 and a "$" only the last, so with both the lengths must be equal.
  for (std::size_t start = 0; start <= last; ++start) {
    if (at_start && start > 0) break;
    if (at_end && start != last) continue;
    if (matches_at(start)) return true;
  }
  return false;
}

// Goes through the text once, line by line, with at most one section open at a time. open_level
// holds the number of "#" of the heading that opened it, and a smaller number means a higher
// level.
std::vector<std::vector<std::string>> markdown_sections(std::string_view text,
                                                        std::string_view pattern) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> current;
  bool open = false;
  std::size_t open_level = 0;
  bool fenced = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // Removes the CR of a CRLF line end, so that it reaches neither the heading match nor the
    // copied lines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // A line that begins with the fence flips the state, with or without a language name after it.
    // It then falls through to the end of the loop, so an open section keeps its fence lines.
    if (line.starts_with(kFence)) {
      fenced = !fenced;
    } else if (!fenced && line.starts_with('#')) {
      // A line of nothing but "#" makes find_first_not_of return npos. Taking the smaller value
      // turns that into the line length and leaves an empty heading text.
      const std::size_t level = std::min(line.find_first_not_of('#'), line.size());
      // Closing comes before the match test so that one heading can end a section and start the
      // next: with pattern "A", "# A2" ends the section of "# A1" and opens its own.
      if (open && level <= open_level) {
        out.push_back(std::move(current));
        current.clear();
        open = false;
      }
      // The test for !open keeps a deeper heading that also matches inside the current section,
      // where it is copied as an ordinary line instead of starting a second one.
      if (!open && heading_matches(pattern, trim(line.substr(level)))) {
        open = true;
        open_level = level;
        current.emplace_back(line);
        // Skips the append at the end of the loop, which would add the heading line a second time.
        continue;
      }
    }
    if (open) current.emplace_back(line);
  }
  // The last section has no following heading to close it, so the end of the text does.
  if (open) out.push_back(std::move(current));
  return out;
}

std::string write_operations_doc(const CMLOperations& ops, ElementKind kind) {
  std::string out = "- **Operations:**\n";
  // The Add and Remove lines are the same for entities and properties, so both cases call this
  // after their own Get and Set lines. For an action it is not called.
  const auto add_line = [&] {
    if (ops.add)
      out += " - Add: roles" + roles_text(ops.add->roles) + " optional-fields" +
             list_text(optional_fields(ops.add->fields)) + " required-fields" +
             list_text(required_fields(ops.add->fields)) + "\n";
    if (ops.remove) out += " - Remove: roles" + roles_text(ops.remove->roles) + "\n";
  };
  switch (kind) {
    case ElementKind::Entity:
      if (ops.get) out += "  - Get\n";
      // The entity form shows the settable fields and leaves out the roles, while the property
      // form below shows the roles and leaves out the fields.
      if (ops.set) out += "  - Set: fields" + list_text(optional_fields(ops.set->fields)) + "\n";
      add_line();
      break;
    case ElementKind::Property:
      if (ops.get) out += "  - Get: roles" + roles_text(ops.get->roles) + "\n";
      if (ops.set) out += "  - Set: roles" + roles_text(ops.set->roles) + "\n";
      add_line();
      break;
    case ElementKind::Action:
      if (ops.trigger) out += " - Trigger: roles" + roles_text(ops.trigger->roles) + "\n";
      break;
  }
  return out;
}

std::string write_entity_section(const EntityNode& e, const std::optional<std::string>& extra) {
  const std::string full = entity_full_name(e);
  std::string out = header(full, "Entity", e.collection) + "\n";
  out += "- **Description:** " + e.short_description + "\n";
  if (e.key_property) out += "- **Key Property:** " + *e.key_property + "\n";
  out += "- **Notification:** " + flag(e.notification) + " | **Deprecated:** " +
         flag(e.deprecated) + "\n";
  // The operations text already ends with a line break, so the extra one leaves an empty line
  // after the list.
  out += write_operations_doc(e.operations, ElementKind::Entity) + "\n";
  return out + element_extra(extra, full);
}

std::string write_property_section(const PropertyNode& p, const std::optional<std::string>& extra) {
  const std::string full = property_full_name(p);
  std::string out = header(full, "Property", p.collection) + "\n";
  out += "- **Description:** " + p.short_description + "\n";
  // The link target is the anchor that write_unit_doc places at the heading of the data type, so
  // the "data_types." prefix must stay the same in both places.
  out += "- **Data Type:** [" + p.data_type + "](#data_types." + p.data_type +
         ") | **Nullable**: " + flag(p.nullable) + "\n";
  out += "- **Notification:** " + flag(p.notification) + " | **Backup:** " + flag(p.backup) +
         " | **Deprecated:** " + flag(p.deprecated) + "\n";
  out += write_operations_doc(p.operations, ElementKind::Property) + "\n";
  return out + element_extra(extra, full);
}

std::string write_action_section(const ActionNode& a, const std::optional<std::string>& extra) {
  const std::string full = action_full_name(a);
  std::string out = "#### " + full + " (Action) " + anchors(full) + "\n";
  out += "- **Description:** " + a.short_description + "\n";
  // An absent type prints as the word null, so the line is there in every action section.
  out += "- **Request Data Type:** " + a.request_data_type.value_or("null") + "\n";
  out += "- **Response Data Type:** " + a.response_data_type.value_or("null") + "\n";
  out += "- **Deprecated:** " + flag(a.deprecated) + "\n";
  out += write_operations_doc(a.operations, ElementKind::Action) + "\n";
  return out + element_extra(extra, full);
}

// Walks depth first: the entity itself, its properties, its actions, then each nested entity with
// everything below it. This is the same order as in write_structure_tree, so drawing and sections
// line up.
std::vector<std::string> write_objects_section(const EntityNode& e,
                                               const std::optional<std::string>& extra) {
  std::vector<std::string> out;
  out.push_back(write_entity_section(e, extra));
  for (const auto& [name, p] : e.properties) out.push_back(write_property_section(p, extra));
  for (const auto& [name, a] : e.actions) out.push_back(write_action_section(a, extra));
  for (const auto& [name, sub] : e.entities) {
    auto more = write_objects_section(sub, extra);
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  }
  return out;
}

// Returns one line per element. The prefix is the indentation of this entity and grows by four
// blanks per level: from "" for the root, its properties and nested entities are drawn four blanks
// in.
std::vector<std::string> write_structure_tree(const UnitModel& unit, const EntityNode& e,
                                              const std::string& prefix) {
  std::vector<std::string> out;
  const std::string mark = prefix + std::string(kMark);
  switch (e.collection) {
    case CMLCollection::Map:
      out.push_back(mark + e.name + " (Entity Map Collection)" + summary(e.operations));
      break;
    case CMLCollection::List:
      out.push_back(mark + e.name + " (Entity List Collection)" + summary(e.operations));
      break;
    case CMLCollection::Singleton:
      // The root is told apart by its name and is drawn without prefix or mark, so the drawing
      // starts at the left edge.
      if (e.name == unit.root.name)
        out.push_back(e.name + " (Root Entity)" + summary(e.operations));
      else
        out.push_back(mark + e.name + " (Entity)" + summary(e.operations));
      break;
  }
  const std::string inner = prefix + std::string(kIndent) + std::string(kMark);
  for (const auto& [name, p] : e.properties) {
    std::string_view kind = p.collection == CMLCollection::Map    ? " (Property Map Collection)"
                            : p.collection == CMLCollection::List ? " (Property List Collection)"
                                                                  : " (Property)";
    out.push_back(inner + name + std::string(kind) + summary(p.operations));
  }
  for (const auto& [name, a] : e.actions) out.push_back(inner + name + " (Action) (Trigger) ()");
  for (const auto& [name, sub] : e.entities) {
    auto more = write_structure_tree(unit, sub, prefix + std::string(kIndent));
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  }
  return out;
}

std::string write_unit_doc(const UnitModel& unit, const std::optional<std::string>& extra) {
  const std::string version = std::to_string(unit.major) + "." + std::to_string(unit.minor);
  std::string out = "# " + unit.root.name + " (Version " + version + ")\n\n";
  out += "## Overview\n";
  out += "- Short Description: " + unit.short_description + "\n";
  out += "- ID: " + unit.id + "\n";
  out += "- Version: " + version + "\n";
  out += "- State: " + std::string(cml_state_debug(unit.state)) + "\n\n";
  for (std::string_view pattern : {"Description", "Use Cases"}) {
    if (auto section = first_section(extra, pattern)) out += join(*section, 0) + "\n";
  }
  out += "## Structure\n```\n";
  for (const std::string& line : write_structure_tree(unit, unit.root, "")) out += line + "\n";
  out += "```\n\n";
  out += "### Objects\n";
  for (const std::string& text : write_objects_section(unit.root, extra)) out += text + "\n";
  out += "\n";
  out += "### Data Types\n";
  // The table has no order of its own; name order keeps the document the same on every request.
  std::vector<const std::string*> names;
  // Collects pointers to the keys instead of copies. They stay valid because the unit is const
  // here and its table is not changed while they are in use.
  for (const auto& [name, definition] : unit.data_types) names.push_back(&name);
  std::sort(names.begin(), names.end(), [](auto* a, auto* b) { return *a < *b; });
  for (const std::string* name : names) {
    out += "#### " + *name + " <a name=\"data_types." + *name + "\"></a><a name=\"" + *name +
           "\"></a>\n";
    // The replace handler is needed here too, as the definition may hold any text and this
    // function has no way to report an error.
    out += "```json\n" +
           unit.data_types.at(*name).dump(2, ' ', false, json::error_handler_t::replace) +
           "\n```\n";
    // Only the body is copied, because the generated heading above already names the type.
    if (auto section = first_section(extra, *name)) out += join(*section, 1) + "\n";
  }
  return out;
}

std::string unit_doc_markdown(const UnitModel& unit, std::string_view dir) {
  // Id "plain" with major 2 gives "cu-plain-v2", so the file looked for is "cu-plain-v2-doc.md".
  // The minor version plays no part.
  const std::string name = "cu-" + unit.id + "-v" + std::to_string(unit.major);
  std::optional<std::string> extra;
  std::ifstream in(std::string(dir) + "/" + name + "-doc.md", std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Text from a read that broke off is dropped rather than used in part. Checking the UTF-8 here
    // means the section search works on well-formed text.
    if (!in.bad() && util::is_valid_utf8(text)) extra = std::move(text);
  }
  // The level is tested first so that the message is only built when it will be wanted. substr(3)
  // cuts off the leading "cu-".
  if (!extra && util::log_enabled(util::LogLevel::Debug))
    util::log_debug(kTarget, "No extra doc available for CU(" + name.substr(3) + ")");
  return write_unit_doc(unit, extra);
}

}  // namespace vantel_api::model::doc
