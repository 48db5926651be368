/*
 * Answers GET requests below /config/discover from the loaded model state. The route hands the
 * captured path to the blocking executor, where discovery_route decodes and checks it and
 * discovery_handler picks an answer by the number and content of its segments: a listing of units
 * with their links, one version's links, or a document of one unit. unit_link writes the paths
 * that discovery_handler and unit_document read back, so segment names and order must change in
 * both places together.
 */
#include "vantel-api/src/discovery/discovery.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "vantel-api/src/model/doc/model_doc.hpp"
#include "vantel-api/src/model/doc/unit_doc.hpp"
#include "vantel-api/src/openapi/openapi.hpp"
#include "vantel-api/src/util/log.hpp"
#include "vantel-api/src/util/percent.hpp"
#include "vantel-api/src/util/utf8.hpp"

namespace vantel_api::discovery {
namespace {

namespace http = server::router::http;
using nlohmann::json;

constexpr std::string_view kTarget = "vantel_api::discovery";
constexpr std::string_view kInternal = "Unhandled internal error: ";

Response not_found() { return discovery_error_response({}); }

// Pretty, sorted, with invalid UTF-8 replaced rather than thrown on.
std::string pretty(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

// The text is complete before a response is made, so an exception while serializing becomes a 500
// answer instead of leaving the handler.
Response json_answer(const json& value) {
  std::string text;
  try {
    text = pretty(value);
  } catch (const std::exception& e) {
    return discovery_error_response({e.what(), 500});
  }
  return server::router::text_response(http::status::ok, "application/json", std::move(text));
}

// Keeps empty segments: "cu/net" gives two, "cu/" gives "cu" and "", and an empty input gives one
// empty segment. The result therefore has at least one element, and its views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> split_segments(std::string_view rest) {
  std::vector<std::string_view> out;
  while (true) {
    const auto slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// Built in place: g++ 12 warns falsely on `"v" + text`.
std::string version_key(std::uint32_t major) {
  std::string key = "v";
  key.append(std::to_string(major));
  return key;
}

// Serves the last segment of a unit path. The names compared here are the ones unit_link puts at
// the end of its links; any other name is not found.
Response unit_document(const model::ModelState& state, const model::UnitModel& unit,
                       std::string_view docs) {
  if (docs == "model.json") {
    std::string text;
    // A false return means the text is not to be used, so it is dropped and a 500 is sent.
    if (!model::doc::write_unit_model_json(unit.conf_unit, text))
      return discovery_error_response({"Serialization failed.", 500});
    return server::router::text_response(http::status::ok, "application/json", std::move(text));
  }
  if (docs == "doc.md") {
    // The documentation file beside the model file that was loaded, not one in another directory.
    (void)state;
    return server::router::text_response(http::status::ok, "text/plain",
                                         model::doc::unit_doc_markdown(unit, unit.source_dir));
  }
  if (docs == "openapi.json") {
    auto document = openapi::unit_openapi(unit);
    // A model that cannot be turned into an OpenAPI document is a server error, not a missing
    // page.
    if (!document) return discovery_error_response({document.error().text(), 500});
    return openapi_response(*document);
  }
  return not_found();
}

}  // namespace

std::optional<std::uint32_t> parse_version_segment(std::string_view segment) noexcept {
  // The length test comes first because the first two characters are read without further checks;
  // "v" alone stops here.
  if (segment.size() < 2 || segment[0] != 'v') return std::nullopt;
  // The version in a path is the major one only: "v1" gives 1, while "v1.2" is refused.
  if (segment.find('.', 1) != std::string_view::npos) return std::nullopt;
  if (segment[1] < '0' || segment[1] > '9') return std::nullopt;
  return static_cast<std::uint32_t>(segment[1] - '0');
}

// Builds one link from the unit's id and a key such as "v1". For "net", "v1" and "doc_html" the
// result is "/config/web-ui/cu-doc.html?md-doc-loc=/config/discover/cu/net/v1/doc.md". An unknown
// link name gives an empty string, not an error.
std::string unit_link(std::string_view id, std::string_view version_key,
                      std::string_view link_name) {
  const std::string base =
      "/config/discover/cu/" + std::string(id) + "/" + std::string(version_key);
  if (link_name == "model") return base + "/model.json";
  if (link_name == "doc") return base + "/doc.md";
  if (link_name == "doc_html") return "/config/web-ui/cu-doc.html?md-doc-loc=" + base + "/doc.md";
  if (link_name == "rest_api")
    return "/config/rest/" + std::string(id) + "/" + std::string(version_key);
  if (link_name == "rest_openapi") return base + "/openapi.json";
  if (link_name == "rest_ui") return "/config/web-ui/swagger-ui/?url=" + base + "/openapi.json";
  return {};
}

// The minor version shows only in the version text: major 1 and minor 4 give "1.4", while all the
// links carry "v1".
DiscoveryEntry unit_discovery_entry(const std::string& id, std::uint32_t major, std::uint32_t minor,
                                    model::CMLState state) {
  const std::string v = version_key(major);
  DiscoveryEntry e;
  e.version = std::to_string(major) + "." + std::to_string(minor);
  e.state = std::string(model::to_text(state));
  e.model = unit_link(id, v, "model");
  e.doc = unit_link(id, v, "doc");
  e.doc_html = unit_link(id, v, "doc_html");
  e.rest_api = unit_link(id, v, "rest_api");
  e.rest_openapi = unit_link(id, v, "rest_openapi");
  e.rest_ui = unit_link(id, v, "rest_ui");
  return e;
}

// Groups the units by id and then by version key, so several major versions of one id stand side
// by side. A filter that matches nothing gives an empty map.
DiscoveryMap collect_discovery_units(const model::ModelState& state,
                                     const std::optional<std::string>& filter) {
  DiscoveryMap out;
  for (const auto& [key, unit] : state.units) {
    if (filter && unit.id != *filter) continue;
    if (unit.state == model::CMLState::Alpha) {
      // The level is tested first so that the message is not put together for nothing.
      if (util::log_enabled(util::LogLevel::Debug))
        util::log_debug(kTarget, "Skipping CU unit " + unit.id + " - it is in alpha state");
      continue;
    }
    out[unit.id][version_key(unit.major)] =
        unit_discovery_entry(unit.id, unit.major, unit.minor, unit.state);
  }
  return out;
}

json units_to_json(const DiscoveryMap& units) {
  // Starts as an object so that an empty map is written as {} and not as null.
  json out = json::object();
  for (const auto& [id, versions] : units) {
    json inner = json::object();
    for (const auto& [v, e] : versions) {
      inner[v] = json{{"version", e.version},
                      {"state", e.state},
                      {"model", e.model},
                      {"doc", e.doc},
                      {"doc_html", e.doc_html},
                      {"rest_api", e.rest_api},
                      {"rest_openapi", e.rest_openapi},
                      {"rest_ui", e.rest_ui}};
    }
    out[id] = std::move(inner);
  }
  return out;
}

Response discovery_response(const DiscoveryMap& units, bool device_links) {
  json doc = json::object();
  // The device's own links go with the listings of all units; answers about a single id leave them
  // out.
  if (device_links) {
    doc["device"] = {{"rest_openapi", "/config/discover/openapi.json"},
                     {"rest_ui", "/config/web-ui/swagger-ui/?url=/config/discover/openapi.json"}};
  }
  doc["configuration_units"] = units_to_json(units);
  return json_answer(doc);
}

Response openapi_response(const json& document) { return json_answer(document); }

// A 404 is sent with an empty body and no log line. Every other status given is answered as 500,
// with the message both logged and sent to the client.
Response discovery_error_response(const DiscoveryError& error) {
  if (error.status == 404)
    return server::router::text_response(http::status::not_found, "text/plain", "");
  std::string text = std::string(kInternal) + error.message;
  util::log_error(kTarget, text);
  return server::router::text_response(http::status::internal_server_error, "text/plain",
                                       std::move(text));
}

// Expects a decoded path with its leading slash. "/cu/net/v1/doc.md" splits into four segments:
// the fixed "cu", the id, the version and the document name. Fewer segments give a wider answer,
// from one version's links up to the listing of all units.
Response discovery_handler(const model::ModelState& state, std::string_view tail) {
  // Taken before the split, which would turn this path into one empty segment and have it refused
  // below.
  if (tail == "/") return discovery_response(collect_discovery_units(state, std::nullopt), true);
  if (tail.empty() || tail[0] != '/') return not_found();
  const auto seg = split_segments(tail.substr(1));
  // A doubled or trailing slash shows up as an empty segment, so "/cu/" is not found although
  // "/cu" is answered.
  for (std::string_view s : seg)
    if (s.empty()) return not_found();

  if (seg.size() == 1 && seg[0] == "openapi.json")
    return openapi_response(openapi::device_openapi());
  // Reading seg[0] needs no check, since the split gives at least one segment.
  if (seg[0] != "cu" || seg.size() > 4) return not_found();
  if (seg.size() == 1)
    return discovery_response(collect_discovery_units(state, std::nullopt), true);
  // An unknown id is answered with an empty list of units and status 200; only the paths with a
  // version below give 404 for a missing unit.
  if (seg.size() == 2)
    return discovery_response(collect_discovery_units(state, std::string(seg[1])), false);

  const auto major = parse_version_segment(seg[2]);
  if (!major) return not_found();
  // The lookup uses id and major version together and does not look at the unit's state, unlike
  // the listings, which skip alpha units.
  const model::UnitModel* unit = state.units.find({std::string(seg[1]), *major});
  if (!unit) return not_found();
  if (seg.size() == 4) return unit_document(state, *unit, seg[3]);

  // Wrapped in a map of one entry so that the answer has the same form as a listing.
  DiscoveryMap one;
  one[unit->id][version_key(unit->major)] =
      unit_discovery_entry(unit->id, unit->major, unit->minor, unit->state);
  return discovery_response(one, false);
}

// Decoding comes before the split in discovery_handler, so an encoded slash separates segments
// like a plain one. The UTF-8 check has to follow it, because decoded bytes can be anything.
Response discovery_route(const model::ModelState& state, std::string_view capture) {
  // Built in place: g++ 12 warns falsely on `"/" + text`.
  std::string tail = "/";
  tail.append(util::percent_decode(capture));
  if (!util::is_valid_utf8(tail))
    return server::router::text_response(http::status::bad_request, "text/plain",
                                         "Invalid URL: the path is not UTF-8");
  return discovery_handler(state, tail);
}

// The route owns a share of the state, and each request's work holds another, so the model stays
// alive until the work has run.
void add_discovery_routes(server::router::Router& router,
                          std::shared_ptr<const model::ModelState> state,
                          server::router::BlockingExecutor blocking) {
  router.add("/config/discover/*path", {http::verb::get},
             [state = std::move(state),
              blocking](server::router::RouteRequest& request) -> boost::asio::awaitable<Response> {
               // Built before the co_await: g++ 12 mishandles captures made inside one.
               std::function<Response()> work = [state, capture = request.path] {
                 return discovery_route(*state, capture);
               };
               // Serializing and building documents happen inside the work, through the blocking
               // executor, while this coroutine waits for the response.
               co_return co_await server::router::run_blocking<Response>(blocking, std::move(work));
             });
}

}  // namespace vantel_api::discovery
