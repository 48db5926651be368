// Feeds arbitrary route captures through the discovery route (over one loaded unit), and the same
// bytes as a documentation file through the markdown section reader and the unit documentation.
#include "vantel-api/src/discovery/discovery.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include "vantel-api/src/model/doc/unit_doc.hpp"
#include "vantel-api/src/model/unit_parser.hpp"
#include "vantel-api/src/util/log.hpp"
#include "vantel-api/src/util/utf8.hpp"

namespace {

// One parsed unit shared by every input; its map collection `items` and data type `addr` are the
// names that two of the section patterns below ask for.
constexpr const char* kUnit = R"(id: net
name: Net
version: "1.2"
state: released
function_team: T
short_description: S
dependencies: []
backup_restore: true
backend:
  dbus:
    bus_name: com.quarn.Net1
    object: /com/quarn/Net1
data_types:
  addr: {type: string}
root_entity:
  short_description: R
  operations: {set: {}}
  properties:
    a:
      short_description: A
      data_type: addr
      nullable: true
      backup: true
      operations: {get: {roles: [viewer]}, set: {roles: [admin]}}
  entities:
    items:
      short_description: I
      collection: map
      key_property: k
      operations: {add: {roles: [admin]}, remove: {roles: [admin]}}
      properties:
        k:
          short_description: K
          data_type: string
          operations: {get: {roles: [viewer]}}
)";

const vantel_api::model::ModelState& state() {
  // Built on the first input and reused by all later ones, so an input costs no parsing and sees
  // the same state as the one before it. Logging goes off here, before the first request.
  static const vantel_api::model::ModelState s = [] {
    vantel_api::util::set_max_level(vantel_api::util::LogLevel::Off);
    vantel_api::model::ModelState m;
    auto unit = vantel_api::model::parse_unit_file(kUnit, nullptr);
    // Stops at once if the unit no longer parses; otherwise `find` below would have no unit to
    // give.
    if (!unit) __builtin_trap();
    m.units.insert({"net", 1}, std::move(*unit));
    return m;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto r = vantel_api::discovery::discovery_route(state(), text);
  const unsigned status = r.message.result_int();
  // An input can make the capture malformed (400) or name nothing (404), but the unit stays fixed,
  // so a 500 counts as a crash like any other status.
  if (status != 200 && status != 400 && status != 404) __builtin_trap();

  // The same bytes now stand for a documentation file; only valid UTF-8 is passed on to the
  // markdown code.
  if (vantel_api::util::is_valid_utf8(text)) {
    for (const char* pattern : {"Description", "^net.v1.items$", "addr"}) {
      for (const auto& section : vantel_api::model::doc::markdown_sections(text, pattern)) {
        // The order matters: `front()` needs a non-empty section and `[0]` a non-empty first line.
        // Each section must start at a heading.
        if (section.empty() || section.front().empty() || section.front()[0] != '#')
          __builtin_trap();
      }
    }
    const auto* unit = state().units.find({"net", 1});
    if (vantel_api::model::doc::write_unit_doc(*unit, text).empty()) __builtin_trap();
  }
  return 0;
}
