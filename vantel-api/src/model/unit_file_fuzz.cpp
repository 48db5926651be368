// Feeds arbitrary bytes through the whole path of a unit model file: YAML, the meta-schema, the
// typed reader, the checks, the element tree and the schema generation. Any input must end in a
// unit or an error, never in a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vantel-api/src/model/unit_parser.hpp"
#include "vantel-api/src/util/log.hpp"
#include "vantel-api/src/util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantel_api::util::set_max_level(vantel_api::util::LogLevel::Off);
  std::string text(reinterpret_cast<const char*>(data), size);
  // The loader hands over UTF-8 text only.
  if (!vantel_api::util::is_valid_utf8(text)) return 0;
  (void)vantel_api::model::parse_unit_file(std::move(text), nullptr);
  return 0;
}
