#pragma once
// The discovery route "/config/discover/*path": the list of loaded unit versions with the URLs of
// their documents, each unit version's model document, markdown documentation and OpenAPI
// description, and the OpenAPI description of the device-wide requests.
//
// Everything here only reads the shared, never-changing `ModelState`; nothing is cached, so each
// request builds its documents afresh in its own buffers.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vantel-api/src/model/cml.hpp"
#include "vantel-api/src/model/unit_map.hpp"
#include "vantel-api/src/server/router/router.hpp"
#include "vantel-api/src/server/router/session.hpp"

namespace vantel_api::discovery {

using server::router::Response;

// One unit version of the discovery document.
struct DiscoveryEntry {
  std::string version;  // record major "." minor, in decimal
  std::string state;    // "alpha", "beta", "released", "deprecated"
  std::string model;
  std::string doc;
  std::string doc_html;
  std::string rest_api;
  std::string rest_openapi;
  std::string rest_ui;
  bool operator==(const DiscoveryEntry&) const = default;
};

// Unit id -> version key ("v" + major) -> entry; both levels in byte order.
using DiscoveryMap = std::map<std::string, std::map<std::string, DiscoveryEntry>>;

// A failed step: 404 with an empty message is "not found", anything else is an internal error.
struct DiscoveryError {
  std::string message;
  std::uint16_t status = 404;
};

// Answers one request. `tail` is the percent-decoded rest of the path, beginning with "/".
Response discovery_handler(const model::ModelState& state, std::string_view tail);

// The route's capture as received (not decoded): decoded, checked to be UTF-8 (else 400), then
// answered by `discovery_handler`.
Response discovery_route(const model::ModelState& state, std::string_view capture);

DiscoveryMap collect_discovery_units(const model::ModelState& state,
                                     const std::optional<std::string>& filter);
DiscoveryEntry unit_discovery_entry(const std::string& id, std::uint32_t major, std::uint32_t minor,
                                    model::CMLState state);
// The URL of the entry field `link_name` ("model", "doc", "doc_html", "rest_api",
// "rest_openapi", "rest_ui"); "" for any other name.
std::string unit_link(std::string_view id, std::string_view version_key,
                      std::string_view link_name);
nlohmann::json units_to_json(const DiscoveryMap& units);

Response discovery_response(const DiscoveryMap& units, bool device_links);
Response openapi_response(const nlohmann::json& document);
Response discovery_error_response(const DiscoveryError& error);

// The major version a version segment addresses: "v" and one ASCII digit first, no "." after the
// "v"; later bytes are ignored ("v12" is 1). nullopt when the segment is refused.
std::optional<std::uint32_t> parse_version_segment(std::string_view segment) noexcept;

// Registers "/config/discover/*path" (GET). The documents are built on the blocking pool, as the
// markdown document reads a file.
void add_discovery_routes(server::router::Router& router,
                          std::shared_ptr<const model::ModelState> state,
                          server::router::BlockingExecutor blocking);

}  // namespace vantel_api::discovery
