// Runs every file of the JSON Schema Test Suite (draft 7, optional files included) through the
// validator. The groups we do not support are listed, with a reason, in suite_skips.txt; a skip
// line that matches nothing fails the run, and every case that is not skipped must pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vantel-api/src/jsonschema/validator.hpp"

namespace vantel_api::jsonschema {
namespace {

namespace fs = std::filesystem;

// The suite's draft7 tests and remotes, kept in the repository with their licence.
const fs::path suite_root = fs::path(KV_SOURCE_DIR) / "testing" / "data" / "json-schema-test-suite";
const fs::path skips_file =
    fs::path(KV_SOURCE_DIR) / "vantel-api" / "src" / "jsonschema" / "suite_skips.txt";

json read_json(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

struct Skip {
  std::string file;   // relative to tests/draft7
  std::string group;  // a group description, or "*" for the whole file
  std::string reason;
  std::size_t cases = 0;
};

std::string trim(std::string s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
  return s;
}

// One line per skip: "file | group | reason"; "#" starts a comment line.
std::vector<Skip> read_skips() {
  std::vector<Skip> skips;
  std::ifstream in(skips_file);
  std::string line;
  while (std::getline(in, line)) {
    if (trim(line).empty() || trim(line)[0] == '#') continue;
    auto a = line.find(" | ");
    auto b = line.find(" | ", a + 3);
    if (a == std::string::npos || b == std::string::npos) {
      ADD_FAILURE() << "bad skip line: " << line;
      continue;
    }
    skips.push_back(
        {trim(line.substr(0, a)), trim(line.substr(a + 3, b - a - 3)), trim(line.substr(b + 3))});
  }
  return skips;
}

// The suite's remote documents are served from http://localhost:1234/; here they are the files
// of remotes/, read once per run.
Resolver remote_resolver(std::map<std::string, std::shared_ptr<const json>>& loaded) {
  return [&loaded](std::string_view reference) -> base::Result<ResolvedSchema> {
    constexpr std::string_view base = "http://localhost:1234/";
    if (!reference.starts_with(base)) return base::fail("not a remote of the suite");
    std::string rest(reference.substr(base.size()));
    std::string fragment;
    if (auto hash = rest.find('#'); hash != std::string::npos) {
      fragment = rest.substr(hash + 1);
      rest.resize(hash);
    }
    auto& doc = loaded[rest];
    if (!doc) {
      fs::path path = suite_root / "remotes" / rest;
      if (!fs::is_regular_file(path)) return base::fail("no such remote");
      doc = std::make_shared<const json>(read_json(path));
    }
    try {
      return ResolvedSchema{doc, &doc->at(json::json_pointer(fragment))};
    } catch (const json::exception& e) {
      return base::fail(e.what());
    }
  };
}

TEST(JsonSchemaSuite, Draft7PassesExceptListedSkips) {
  ASSERT_TRUE(fs::is_directory(suite_root / "tests" / "draft7")) << suite_root;
  std::vector<Skip> skips = read_skips();
  std::map<std::string, std::shared_ptr<const json>> remotes;
  Resolver resolver = remote_resolver(remotes);
  std::vector<fs::path> files;
  fs::path dir = suite_root / "tests" / "draft7";
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::size_t passed = 0;
  for (const auto& path : files) {
    std::string file = fs::relative(path, dir).generic_string();
    for (const auto& group : read_json(path)) {
      const std::string description = group.at("description");
      auto skip = std::find_if(skips.begin(), skips.end(), [&](const Skip& s) {
        return s.file == file && (s.group == "*" || s.group == description);
      });
      if (skip != skips.end()) {
        skip->cases += group.at("tests").size();
        continue;
      }
      auto validator = Validator::compile(group.at("schema"), resolver);
      if (!validator) {
        ADD_FAILURE() << file << " / " << description << ": " << validator.error().text();
        continue;
      }
      for (const auto& test : group.at("tests")) {
        const bool expected = test.at("valid");
        auto all = validator->validate(test.at("data"), ErrorMode::all);
        auto first = validator->validate(test.at("data"), ErrorMode::first);
        EXPECT_EQ(all.empty(), expected)
            << file << " / " << description << " / " << test.at("description").get<std::string>()
            << (all.empty() ? "" : ": " + all.front().message);
        EXPECT_EQ(first.empty(), all.empty()) << file << " / " << description;
        if (!first.empty() && !all.empty()) {
          EXPECT_EQ(first.front(), all.front()) << file;
        }
        passed += all.empty() == expected;
      }
    }
  }
  std::size_t skipped = 0;
  for (const auto& s : skips) {
    EXPECT_GT(s.cases, 0u) << "skip matches nothing: " << s.file << " | " << s.group;
    std::printf("skipped %3zu case(s): %s | %s (%s)\n", s.cases, s.file.c_str(), s.group.c_str(),
                s.reason.c_str());
    skipped += s.cases;
  }
  std::printf("suite: %zu case(s) passed, %zu skipped\n", passed, skipped);
}

}  // namespace
}  // namespace vantel_api::jsonschema
