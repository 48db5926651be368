#pragma once
// The JSON envelopes of every REST answer and the reading of PUT and POST bodies.
//
//   {"status": "success", "data": ..., "information": [...], "warnings": [...]}
//   {"status": "error", "error": {"code": n, "message": "..."}}
//
// Keys in exactly this order; "data" is left out when there is none (a JSON null is written),
// the two lists when empty. Two-space pretty printing, UTF-8 written as it is, a stray invalid
// byte replaced rather than thrown about. One header of our own: content-type application/json.

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantel-api/src/model/errors/api_error_code.hpp"
#include "vantel-api/src/server/router/router.hpp"

namespace vantel_api::rest {

using model::errors::ApiError;
using model::errors::ApiErrorCode;
using model::errors::ApiErrorKind;
using server::router::Response;

struct OperationSuccess {
  std::optional<nlohmann::json> data;
  std::vector<std::string> information;
  std::vector<std::string> warnings;
};
// The outcome of one REST operation.
using OperationResult = std::expected<OperationSuccess, ApiError>;

inline std::unexpected<ApiError> api_error(ApiErrorCode code, std::string detail = {}) {
  return std::unexpected(ApiError{code, std::move(detail)});
}

// The message of an error: table text, ": ", detail (each part only when not empty).
std::string error_message(std::string_view table_text, std::string_view detail);

// The envelope texts, without the HTTP frame.
std::string error_body(ApiErrorCode code, std::string_view detail);
std::string success_body(const OperationSuccess& result,
                         const std::vector<std::string>& extra_information);

void set_json_content_type(server::router::ResponseMessage& message);
Response error_response(ApiErrorCode code, std::string_view detail);
Response error_response(const ApiError& error);
// 201 when `created`, else 200; a failed result gives its error envelope. `extra_information`
// goes in front of the result's information.
Response success_response(const OperationResult& result, bool created,
                          const std::vector<std::string>& extra_information);

// Bodies nested deeper than this are refused before they are parsed, so that nothing that walks
// a value recursively (the writer, the schema checks) can run out of stack.
inline constexpr std::size_t max_body_depth = 128;

// What reading a PUT or POST body gave; decided when the request arrives and reported only at
// the handler's body step, so that earlier checks take precedence.
struct JsonBody {
  std::expected<nlohmann::json, ApiError> value;
};
// Content type first (415), then the size limit (413), then the syntax and nesting (400), then
// that it is an object (400).
JsonBody read_json_body(const server::router::RouteRequest& request);

// The object (moved out of `body`), or the error response to send.
std::expected<nlohmann::json, Response> extract_json_body(JsonBody body);
// The value of "data", taken out of the object; its absence is an InvalidJSON error.
std::expected<nlohmann::json, Response> take_data_field(nlohmann::json& object);

}  // namespace vantel_api::rest
