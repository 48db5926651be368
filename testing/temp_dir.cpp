/*
 * Gives a test a directory of its own, with files written into it and read back whole. A failed
 * creation throws from the constructor.
 */
#include "testing/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kvtest {
namespace {

std::string makeDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
                     std::string(prefix) + "-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl then holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("cannot make a directory " + tmpl);
  return tmpl;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : path(makeDir(prefix)) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string TempDir::file(const std::string& name, const std::string& content) const {
  std::string p = path + "/" + name;
  // The unnamed stream closes with this statement, so the content is written before the path is
  // returned.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kvtest
