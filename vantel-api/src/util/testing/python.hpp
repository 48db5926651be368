#pragma once
// Test support: runs a Python script under /usr/bin/python3 (the interpreter that has the
// reference libraries: jsonschema, ruamel.yaml, PyYAML) with a text on standard input.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace vantel_api::util::testing {

struct PythonResult {
  int status = -1;
  std::string out;
};

inline PythonResult run_python(const std::string& script, const std::string& input) {
  char dir[] = "/tmp/vantel-py-XXXXXX";
  PythonResult result;
  if (::mkdtemp(dir) == nullptr) return result;
  const std::string d = dir;
  std::ofstream(d + "/script.py") << script;
  std::ofstream(d + "/input", std::ios::binary) << input;
  const std::string cmd = "/usr/bin/python3 " + d + "/script.py < " + d + "/input";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) result.out.append(buf, n);
    result.status = ::pclose(p);
  }
  std::remove((d + "/script.py").c_str());
  std::remove((d + "/input").c_str());
  ::rmdir(d.c_str());
  return result;
}

}  // namespace vantel_api::util::testing
