// Feeds the option parser an argument vector made of the input split at NUL bytes and checks what
// every outcome promises: help and refusals end with the usage text, everything else runs.
#include "ingest/cmd/kelv-ingest/options.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (size_t nul; (nul = in.find('\0', start)) != std::string_view::npos; start = nul + 1) {
      args.emplace_back(in.substr(start, nul - start));
    }
    args.emplace_back(in.substr(start));
  }
  const kelv::ingest::cmd::CommandLine cl =
      kelv::ingest::cmd::ParseCommandLine("kelv-ingest", args);
  const std::string usage = kelv::ingest::cmd::UsageText("kelv-ingest");
  if (cl.exitCode) {
    const std::string& d = cl.diagnostics;
    const bool endsInUsage =
        d.size() >= usage.size() && d.compare(d.size() - usage.size(), usage.size(), usage) == 0;
    if ((*cl.exitCode != 0 && *cl.exitCode != 2) || !endsInUsage) std::abort();
    if (*cl.exitCode == 0 && d != usage) std::abort();
  } else {
    if (!cl.diagnostics.empty() || cl.args.size() > args.size()) std::abort();
    if (cl.subcommand && cl.args.empty()) std::abort();
  }
  return 0;
}
