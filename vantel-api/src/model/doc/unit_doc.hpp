#pragma once
// The markdown documentation of one unit ("doc.md"): title and overview, a drawing of the element
// tree, one section per entity, property and action with its flags and operations, and one per
// data type with its definition. Prose from the unit's optional documentation file
// (cu-<id>-v<major>-doc.md) is copied in: its "Description" and "Use Cases" sections into the
// overview, and the section headed by an element's full name (or a data type's name) behind that
// element's (or data type's) own section.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantel-api/src/model/cml.hpp"
#include "vantel-api/src/model/element_tree.hpp"
#include "vantel-api/src/model/unit_map.hpp"

namespace vantel_api::model::doc {

enum class ElementKind { Entity, Property, Action };

// The whole document. The documentation file is read from `dir` (the directory the unit's model
// file was loaded from); a missing or non-UTF-8 file gives a document without prose. Never fails.
std::string unit_doc_markdown(const UnitModel& unit, std::string_view dir);

std::string write_unit_doc(const UnitModel& unit, const std::optional<std::string>& extra);
std::vector<std::string> write_structure_tree(const UnitModel& unit, const EntityNode& entity,
                                              const std::string& prefix);
std::vector<std::string> write_objects_section(const EntityNode& entity,
                                               const std::optional<std::string>& extra);
std::string write_entity_section(const EntityNode& entity, const std::optional<std::string>& extra);
std::string write_property_section(const PropertyNode& property,
                                   const std::optional<std::string>& extra);
std::string write_action_section(const ActionNode& action, const std::optional<std::string>& extra);
std::string write_operations_doc(const CMLOperations& operations, ElementKind kind);

// True when `pattern` matches somewhere in `text`. The pattern language is what the generator
// builds: literal characters, "." for any one code point, and "^"/"$" anchors at its ends.
bool heading_matches(std::string_view pattern, std::string_view text);

// The sections of a markdown text whose heading text matches `pattern`, in document order, each
// as its lines (heading line first, without line ends). A section runs up to the next heading of
// the same or a higher level; headings inside ``` fences are not headings.
std::vector<std::vector<std::string>> markdown_sections(std::string_view text,
                                                        std::string_view pattern);

}  // namespace vantel_api::model::doc
