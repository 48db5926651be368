/*
 * Translates between error numbers and ApiErrorCode, and holds the table that gives a code its
 * name, message and HTTP status. A number from a backend first becomes a code in
 * error_code_from_u32, and error_table_lookup then decides what the client is told about it. The
 * table rows must stay in enum order, because the debug form uses the kind as an index.
 */
#include "vantel-api/src/model/errors/api_error_code.hpp"

#include <fmt/format.h>

#include <array>

#include "vantel-api/src/util/log.hpp"

namespace vantel_api::model::errors {
namespace {

constexpr std::string_view kLogTarget = "vantel_api::model::errors";

// The views point at string literals, so an ErrorInfo can carry a message without owning it.
struct Row {
  ApiErrorKind kind;
  std::string_view name;
  std::string_view message;
  std::uint16_t status;
};

// The 21 variants without payload, in table order.
constexpr std::array<Row, 21> kTable{{
    {ApiErrorKind::InternalError, "InternalError", "Internal error", 500},
    {ApiErrorKind::NotFound, "NotFound", "Resource not found", 404},
    {ApiErrorKind::ItemNotFound, "ItemNotFound", "Item does not exist", 404},
    {ApiErrorKind::SyntaxErrorInPath, "SyntaxErrorInPath", "Syntax error in path", 400},
    {ApiErrorKind::InvalidKeyInPath, "InvalidKeyInPath", "Invalid key in path", 400},
    {ApiErrorKind::ValidationError, "ValidationError", "Validation error", 400},
    {ApiErrorKind::ItemAlreadyExists, "ItemAlreadyExists", "Item already exists", 409},
    {ApiErrorKind::MaxItemsCreated, "MaxItemsCreated", "Cannot create more items", 409},
    {ApiErrorKind::RequestTooLarge, "RequestTooLarge", "Request too large", 413},
    {ApiErrorKind::OperationNotDefined, "OperationNotDefined", "Operation not defined", 405},
    {ApiErrorKind::AccessDenied, "AccessDenied", "Access denied", 403},
    {ApiErrorKind::BadContentType, "BadContentType", "Bad content type", 415},
    {ApiErrorKind::InvalidJSON, "InvalidJSON", "Invalid JSON body", 400},
    {ApiErrorKind::InvalidHTTPMethod, "InvalidHTTPMethod", "Invalid HTTP method", 405},
    {ApiErrorKind::BackendInvalidID, "BackendInvalidID", "Backend got invalid configuration unit",
     500},
    {ApiErrorKind::BackendInvalidVersion, "BackendInvalidVersion", "Backend got invalid version",
     500},
    {ApiErrorKind::InvalidOption, "InvalidOption", "Invalid option", 400},
    {ApiErrorKind::TooLongURI, "TooLongURI", "URI too long", 414},
    // Answers 414 like TooLongURI; clients have long seen this status, so it stays.
    {ApiErrorKind::ObjectNotSupported, "ObjectNotSupported", "Object is not supported", 414},
    {ApiErrorKind::AnonymousAccessDenied, "AnonymousAccessDenied", "Anonymous access denied", 401},
    {ApiErrorKind::OtherError, "OtherError", "", 400},
}};

// Differs from the enum value 20, so 20 itself remains an unknown backend number.
constexpr std::uint32_t kOtherErrorNumber = 99;

}  // namespace

ApiErrorCode error_code_from_u32(std::uint32_t n) noexcept {
  // Up to 19 the number equals the enum value, so a cast is enough. 20 and 21 must not get through
  // here: they would become OtherError and a backend code without its number.
  if (n <= static_cast<std::uint32_t>(ApiErrorKind::AnonymousAccessDenied)) {
    return ApiErrorCode(static_cast<ApiErrorKind>(n));
  }
  if (n == kOtherErrorNumber) return ApiErrorKind::OtherError;
  return ApiErrorCode::backend_specific(n);
}

std::uint32_t error_code_number(ApiErrorCode code) noexcept {
  switch (code.kind()) {
    case ApiErrorKind::OtherError:
      return kOtherErrorNumber;
    case ApiErrorKind::BackEndSpecificError:
      return code.backend_number();
    default:
      return static_cast<std::uint32_t>(code.kind());
  }
}

std::string api_error_code_debug(ApiErrorCode code) {
  if (code.kind() == ApiErrorKind::BackEndSpecificError) {
    return fmt::format("BackEndSpecificError({})", code.backend_number());
  }
  // Row i holds the kind with value i, up to OtherError at 20. BackEndSpecificError has no row,
  // which is why it is handled first.
  return std::string(kTable[static_cast<std::size_t>(code.kind())].name);
}

ErrorInfo error_table_lookup(ApiErrorCode code) {
  // Table codes go no higher than 99, so only backend-specific codes get in here.
  if (error_code_number(code) >= 100) return ErrorInfo{"Backend defined error", code, 400};
  for (const Row& row : kTable) {
    // Equality covers kind and number, so backend_specific(42) matches no row and falls through to
    // the log line.
    if (ApiErrorCode(row.kind) == code) return ErrorInfo{row.message, code, row.status};
  }
  util::log_info(kLogTarget, fmt::format("Received unknown error code {} from backend",
                                         api_error_code_debug(code)));
  // The code is replaced too: for 42 the client sees number 0, and 42 is left only in the log.
  return ErrorInfo{"Unknown internal error", ApiErrorKind::InternalError, 500};
}

}  // namespace vantel_api::model::errors
