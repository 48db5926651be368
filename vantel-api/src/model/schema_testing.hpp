#pragma once
// Shared by the schema tests: file reading and loading a unit file through the real loader.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "vantel-api/src/model/unit_parser.hpp"

namespace vantel_api::model::testing_support {

inline std::string testdata() {
  return std::string(KV_SOURCE_DIR) + "/vantel-api/src/model/testdata";
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline UnitModel load_unit(const std::string& path) {
  auto model = parse_unit_file(read_file(path), nullptr);
  if (!model) {
    ADD_FAILURE() << path << ": " << model.error().text();
    return UnitModel{};
  }
  return std::move(*model);
}

}  // namespace vantel_api::model::testing_support
