// The source tree a test reads its peers, fixtures and golden files from, as KV_SOURCE_DIR names
// it to every test (cmake/kv.cmake makes KV_SOURCE_DIR an expression of this header, which every
// test's sources include first). It is read at run time, not compiled in: the objects of two
// clones of one commit are then the same, and a second clone's build takes the first one's from
// the compiler cache.
//
// ctest gives every test KV_SOURCE_DIR in its environment; a test program started by hand finds
// the tree above its own folder (the build folders lie inside the source tree).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kvtest {

inline const char* source_dir() {
  static const std::string dir = [] {
    if (const char* env = std::getenv("KV_SOURCE_DIR"); env != nullptr && *env != '\0') {
      return std::string(env);
    }
    std::error_code ec;
    std::filesystem::path at = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !ec && at.has_relative_path(); at = at.parent_path()) {
      if (std::filesystem::exists(at / "testing" / "with-private-bus.sh", ec)) return at.string();
    }
    return std::string(".");
  }();
  return dir.c_str();
}

}  // namespace kvtest
