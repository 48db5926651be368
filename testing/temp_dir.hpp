#pragma once
// A temporary directory for one test: made under $TMPDIR (or /tmp) with the given name prefix and
// removed with everything in it when the object goes, also when an assertion ends the test early.

#include <string>
#include <string_view>

namespace kvtest {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kv-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes `content` to the file `name` inside the directory and returns its path.
  std::string file(const std::string& name, const std::string& content) const;

  const std::string path;
};

// The whole content of the file at `path`; empty when it cannot be read.
std::string slurp(const std::string& path);

}  // namespace kvtest
