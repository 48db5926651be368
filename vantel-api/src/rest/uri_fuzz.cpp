// Feeds arbitrary request targets through the URL reader and the query options.
#include "vantel-api/src/rest/uri.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string target(reinterpret_cast<const char*>(data), size);
  auto url = vantel_api::rest::parse_request_uri(target);
  if (url) {
    std::vector<std::string> notes;
    (void)vantel_api::rest::read_query_options(*url, notes);
    // With no units loaded, the walk ends at the unit lookup at the latest, so the element tree is
    // not entered.
    vantel_api::model::UnitMap empty;
    std::vector<vantel_api::model::PathParam> params;
    (void)vantel_api::rest::walk_rest_path(empty, *url, params);
    for (const auto& s : url->segments) {
      // Splitting consumes each literal '/', and "%2F" stays encoded, so a slash inside a segment
      // means the splitting rule was broken.
      if (s.find('/') != std::string::npos) __builtin_trap();
    }
  }
  return 0;
}
