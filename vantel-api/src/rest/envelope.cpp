/*
 * Builds the JSON answers sent to clients and turns a PUT or POST body into a checked JSON value.
 * Both success_response and error_response end in json_response, which puts status, content type
 * and text together. On the way in, read_json_body keeps its outcome as a value or an ApiError,
 * extract_json_body later turns that into an object or a finished error response, and
 * take_data_field then removes the payload from the object. No state is kept between calls.
 */
#include "vantel-api/src/rest/envelope.hpp"

#include <cctype>

#include "vantel-api/src/util/json_depth.hpp"

namespace vantel_api::rest {
namespace {

using ordered = nlohmann::ordered_json;
namespace http = server::router::http;

std::string pretty(const ordered& doc) {
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response json_response(unsigned status, std::string body) {
  Response r;
  r.message.result(status);
  set_json_content_type(r.message);
  r.message.body() = std::move(body);
  return r;
}

// Parameters after the first ';' are cut off, then blanks are trimmed and case is folded, so
// "Application/JSON ; charset=utf-8" ends as "application/json" and is accepted. Without a ';',
// find gives npos and substr keeps the whole text.
bool is_json_content_type(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  std::string lower(value);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "application/json") return true;
  // Structured-syntax types such as application/merge-patch+json.
  return lower.starts_with("application/") && lower.ends_with("+json");
}

}  // namespace

std::string error_message(std::string_view table_text, std::string_view detail) {
  std::string m(table_text);
  if (!detail.empty()) {
    if (!m.empty()) m += ": ";
    m += detail;
  }
  return m;
}

// error_response does the same table lookup for the HTTP status, so the number in the body and the
// status come from one entry.
std::string error_body(ApiErrorCode code, std::string_view detail) {
  const auto info = model::errors::error_table_lookup(code);
  ordered doc;
  doc["status"] = "error";
  doc["error"]["code"] = model::errors::error_code_number(info.code);
  doc["error"]["message"] = error_message(info.message, detail);
  return pretty(doc);
}

std::string success_body(const OperationSuccess& result,
                         const std::vector<std::string>& extra_information) {
  ordered doc;
  doc["status"] = "success";
  // The optional decides, not the value inside it. The ordered document keeps the order of the
  // envelope's own keys only: inside the data, nlohmann::json has already sorted the object keys.
  if (result.data) doc["data"] = ordered(*result.data);
  std::vector<std::string> information = extra_information;
  information.insert(information.end(), result.information.begin(), result.information.end());
  if (!information.empty()) doc["information"] = information;
  if (!result.warnings.empty()) doc["warnings"] = result.warnings;
  return pretty(doc);
}

void set_json_content_type(server::router::ResponseMessage& message) {
  message.set(http::field::content_type, "application/json");
}

Response error_response(ApiErrorCode code, std::string_view detail) {
  return json_response(model::errors::error_table_lookup(code).status, error_body(code, detail));
}

Response error_response(const ApiError& error) { return error_response(error.code, error.detail); }

Response success_response(const OperationResult& result, bool created,
                          const std::vector<std::string>& extra_information) {
  if (!result) return error_response(result.error());
  return json_response(created ? 201 : 200, success_body(*result, extra_information));
}

JsonBody read_json_body(const server::router::RouteRequest& request) {
  const auto& m = request.message;
  const auto ct = m.find(http::field::content_type);
  if (ct == m.end() || !is_json_content_type(ct->value())) {
    return {api_error(ApiErrorKind::BadContentType,
                      "Expected request with `Content-Type: application/json`")};
  }
  if (request.body != server::router::BodyStatus::Read) {
    return {api_error(ApiErrorKind::RequestTooLarge, "Failed to buffer the request body")};
  }
  const std::string& text = m.body();
  if (util::json_nested_deeper_than(text, max_body_depth)) {
    return {api_error(ApiErrorKind::InvalidJSON, "Failed to parse the request body as JSON")};
  }
  // With exceptions turned off, a syntax error, an empty body or invalid UTF-8 comes back as a
  // discarded value, so it is tested before the value is used.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    return {api_error(ApiErrorKind::InvalidJSON, "Failed to parse the request body as JSON")};
  }
  if (!value.is_object()) {
    return {api_error(ApiErrorKind::InvalidJSON, "The request body has to be a JSON object")};
  }
  return {std::move(value)};
}

std::expected<nlohmann::json, Response> extract_json_body(JsonBody body) {
  if (!body.value) return std::unexpected(error_response(body.value.error()));
  return std::move(*body.value);
}

std::expected<nlohmann::json, Response> take_data_field(nlohmann::json& object) {
  const auto it = object.find("data");
  if (it == object.end()) {
    return std::unexpected(
        error_response(ApiErrorKind::InvalidJSON, "There is no 'data' field in the request body"));
  }
  // Moved out before the erase, which destroys the element. A "data" member holding null counts as
  // present and is returned as null.
  nlohmann::json data = std::move(*it);
  object.erase(it);
  return data;
}

}  // namespace vantel_api::rest
