/*
 * Tests the markdown documentation from whole documents down to single lines. The golden tests
 * parse model files and compare the full text, with and without a prose file beside the model.
 * Another test loads the same unit from two temporary directories in turn, to show that prose
 * comes from the directory of the loaded model only. The section search and the operations lines
 * are checked directly on small inputs.
 */
#include "vantel-api/src/model/doc/unit_doc.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.hpp"
#include "vantel-api/src/model/unit_loader.hpp"
#include "vantel-api/src/model/unit_parser.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::model::doc {
namespace {

const std::string kModels = std::string(KV_SOURCE_DIR) + "/vantel-api/src/openapi/testdata";
// Ends with a slash, unlike kModels, because file names are added to it directly.
const std::string kGolden = std::string(KV_SOURCE_DIR) + "/vantel-api/src/model/doc/testdata/";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares with a golden file; KV_UPDATE_GOLDEN=1 rewrites the file instead.
void expect_golden(const std::string& text, const std::string& file) {
  // The temporary stream is destroyed at the end of this statement, which writes and closes the
  // file before the next line reads it back. In update mode the comparison therefore runs against
  // the new text.
  if (std::getenv("KV_UPDATE_GOLDEN") != nullptr) std::ofstream(kGolden + file) << text;
  EXPECT_EQ(text, read_file(kGolden + file)) << file;
}

UnitModel load(const std::string& file) {
  auto unit = parse_unit_file(read_file(kModels + "/" + file), nullptr);
  EXPECT_TRUE(unit) << (unit ? "" : unit.error().text());
  // A failed parse has already been recorded as a failure above. Returning an empty unit lets the
  // test go on without reading the value of a failed result.
  return unit ? std::move(*unit) : UnitModel{};
}

TEST(UnitDoc, GoldenDocuments) {
  // With the documentation file beside the model: overview sections, element and data type prose.
  expect_golden(unit_doc_markdown(load("cu-net-v1-model.yaml"), kModels), "net-v1-doc.md");
  // Without one.
  util::set_max_level(util::LogLevel::Debug);
  // Created after the first document, so the records checked below belong to the unit without a
  // prose file.
  util::LogCapture logs;
  expect_golden(unit_doc_markdown(load("cu-plain-v2-model.yaml"), kModels), "plain-v2-doc.md");
  // The level is put back before the assertion, because a failing ASSERT leaves the function and
  // would skip a reset placed after it.
  util::set_max_level(util::LogLevel::Info);
  // Must be an ASSERT, since the next check reads element 0.
  ASSERT_EQ(logs.records("vantel_api::model").size(), 1u);
  EXPECT_EQ(logs.records("vantel_api::model")[0].message,
            "No extra doc available for CU(plain-v2)");
}

TEST(UnitDoc, DocumentationFileBesideTheLoadedModelOnly) {
  kvtest::TempDir first("unit-doc-1"), second("unit-doc-2");
  const std::string model = read_file(kModels + "/cu-net-v1-model.yaml");
  first.file("cu-net-v1-model.yaml", model);
  first.file("cu-net-v1-doc.md", "## Description\nfrom the first directory\n");
  ModelState state;
  ASSERT_TRUE(load_unit_directory(state, first.path));
  // The key is the id with the major version. The result is a pointer, null when the unit is not
  // there, which is why it is asserted before use.
  const UnitModel* unit = state.units.find({"net", 1});
  ASSERT_NE(unit, nullptr);
  EXPECT_NE(unit_doc_markdown(*unit, unit->source_dir).find("from the first directory"),
            std::string::npos);

  second.file("cu-net-v1-model.yaml", model);
  ASSERT_TRUE(load_unit_directory(state, second.path));
  // Looked up again after the second load, since the pointer from before it may no longer refer to
  // the current unit.
  unit = state.units.find({"net", 1});
  // Equality with the document written without prose shows that the file in the first directory no
  // longer has any effect.
  EXPECT_EQ(unit_doc_markdown(*unit, unit->source_dir), write_unit_doc(*unit, std::nullopt));

  // A file that is not UTF-8 counts as none.
  second.file("cu-net-v1-doc.md", "## Description\nbad \xff byte\n");
  // No reload is needed between the two checks, because unit_doc_markdown opens the prose file on
  // each call.
  EXPECT_EQ(unit_doc_markdown(*unit, unit->source_dir), write_unit_doc(*unit, std::nullopt));
}

TEST(MarkdownSections, Extraction) {
  using Lines = std::vector<std::string>;
  // Each expected section is its list of lines, heading first. An empty list of sections means
  // that no heading matched, and the name identifies the failing row.
  struct Case {
    const char* name;
    std::string text;
    const char* pattern;
    std::vector<Lines> sections;
  } cases[] = {
      {"ends at the same level, deeper headings inside",
       "# T\n## Description\na\n### Deeper\nb\n## Next\nc\n",
       "Description",
       {{"## Description", "a", "### Deeper", "b"}}},
      {"unanchored search, CR dropped, heading without blank",
       "###Short Description \r\nx\r\n## Other\n",
       "Description",
       {{"###Short Description ", "x"}}},
      {"fenced headings are no headings",
       "```\n# Description\n```\n## Description\n```\n# inside\n```\nz",
       "Description",
       {{"## Description", "```", "# inside", "```", "z"}}},
      {"every match in order",
       "# A1\nx\n# A2\n# B\n# A3",
       "A",
       {{"# A1", "x"}, {"# A2"}, {"# A3"}}},
      {"anchors match the whole text",
       "## net.v1.x.mtu\n## net.v1.x\np\n",
       "^net.v1.x$",
       {{"## net.v1.x", "p"}}},
      {"a dot is one code point", "## net\xc3\xa9v1\nq\n", "^net.v1$", {{"## net\xc3\xa9v1", "q"}}},
      {"a dot is not two", "## net\xc3\xa9\xc3\xa9v1\n", "^net.v1$", {}},
      {"no match", "plain text\n", "Description", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(markdown_sections(c.text, c.pattern), c.sections) << c.name;
}

TEST(OperationsDoc, Lines) {
  CMLOperations ops;
  ops.get = CMLGetOperation{{CMLRole::Viewer}};
  ops.set = CMLSetOperation{{CMLRole::Admin}, std::nullopt};
  // Empty roles and absent fields side by side: the expected text has "roles[]" but
  // "optional-fieldsnull", so the two kinds of emptiness stay distinct.
  ops.add = CMLAddOperation{{}, std::nullopt};
  ops.remove = CMLRemoveOperation{{CMLRole::Admin, CMLRole::Operator}};
  // The viewer and admin roles of get and set must not show in the entity form. The same record
  // printed as a property below does show them.
  EXPECT_EQ(write_operations_doc(ops, ElementKind::Entity),
            "- **Operations:**\n  - Get\n  - Set: fieldsnull\n"
            " - Add: roles[] optional-fieldsnull required-fieldsnull\n"
            " - Remove: roles[\"admin\",\"operator\"]\n");
  EXPECT_EQ(write_operations_doc(ops, ElementKind::Property),
            "- **Operations:**\n  - Get: roles[\"viewer\"]\n  - Set: roles[\"admin\"]\n"
            " - Add: roles[] optional-fieldsnull required-fieldsnull\n"
            " - Remove: roles[\"admin\",\"operator\"]\n");
  // A separate record with only a trigger, as the action form prints no other operation.
  CMLOperations trigger;
  trigger.trigger = CMLTriggerOperation{{CMLRole::Admin}};
  EXPECT_EQ(write_operations_doc(trigger, ElementKind::Action),
            "- **Operations:**\n - Trigger: roles[\"admin\"]\n");
}

}  // namespace
}  // namespace vantel_api::model::doc
