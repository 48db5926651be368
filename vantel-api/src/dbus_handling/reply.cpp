/*
 * Turns a backend's D-Bus reply into the operation's JSON data or an ApiError. read_backend_reply
 * decodes the flag and the text, evaluate_reply_body interprets them, and evaluate_backend_reply
 * chains the two. Callers that already hold a decoded body can enter at the second half. The
 * functions keep no state between calls, and a reply that breaks the expected form ends in refuse.
 */
#include "vantel-api/src/dbus_handling/reply.hpp"

#include <fmt/format.h>

#include "vantel-api/src/util/json_depth.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::dbus_handling {
namespace {

using model::errors::ApiError;
using model::errors::ApiErrorKind;

constexpr std::string_view kTarget = "vantel_api::dbus_handling";
constexpr std::size_t kMaxDepth = 128;

// The bare std::unexpected converts to either std::expected type used below, so both halves can
// return it directly.
std::unexpected<ApiError> refuse(std::string_view unit_id, std::string_view reason) {
  util::log_error(kTarget, fmt::format("Backend error in confunit '{}': {}", unit_id, reason));
  return std::unexpected(ApiError{ApiErrorKind::InternalError, ""});
}

// Kinds a backend may not report in its own name; evaluate_reply_body turns them into
// InternalError. A kind missing from this list, such as ValidationError, reaches the caller with
// the backend's message.
bool is_reserved(ApiErrorKind k) {
  switch (k) {
    case ApiErrorKind::InternalError:
    case ApiErrorKind::NotFound:
    case ApiErrorKind::SyntaxErrorInPath:
    case ApiErrorKind::InvalidKeyInPath:
    case ApiErrorKind::OperationNotDefined:
    case ApiErrorKind::AccessDenied:
    case ApiErrorKind::BadContentType:
    case ApiErrorKind::InvalidJSON:
    case ApiErrorKind::InvalidHTTPMethod:
    case ApiErrorKind::BackendInvalidID:
    case ApiErrorKind::BackendInvalidVersion:
    case ApiErrorKind::InvalidOption:
    case ApiErrorKind::TooLongURI:
    case ApiErrorKind::AnonymousAccessDenied:
    case ApiErrorKind::OtherError:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view backend_method(BackendOperation op) noexcept {
  switch (op) {
    case BackendOperation::Get:
      return "Get";
    case BackendOperation::Set:
      return "Set";
    case BackendOperation::Add:
      return "Add";
    case BackendOperation::Remove:
      return "Remove";
    case BackendOperation::Backup:
      return "Backup";
    case BackendOperation::Restore:
      return "Restore";
    case BackendOperation::TriggerAction:
      return "TriggerAction";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "Get";
}

std::expected<nlohmann::json, ApiError> evaluate_reply_body(std::string_view unit_id, bool success,
                                                            const std::string& text,
                                                            BackendOperation op) {
  // The text is not looked at for these operations, so a successful Set answers well even with
  // "not json" or an empty text. A failed one goes on, because its text carries the error code.
  if (success && (op == BackendOperation::Set || op == BackendOperation::Add ||
                  op == BackendOperation::Remove || op == BackendOperation::Restore)) {
    return nlohmann::json("");
  }
  nlohmann::json value;
  // Checked on the raw text before parsing, so no value nested deeper than the limit is ever
  // built.
  if (util::json_nested_deeper_than(text, kMaxDepth)) {
    return refuse(
        unit_id,
        fmt::format("Could not construct JSON object from response: nested deeper than {} levels",
                    kMaxDepth));
  }
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return refuse(unit_id,
                  "Could not construct JSON object from response: " + util::cut_for_log(e.what()));
  }
  if (success) {
    // The key is tested first because operator[] on a non-const object inserts null for a missing
    // key. A present "data" of null passes and is returned as JSON null.
    if (!value.is_object() || !value.contains("data"))
      return refuse(unit_id, "No data field in response");
    return value["data"];
  }
  util::log_debug(kTarget, "We have failed, get the proper error response");
  if (!value.is_object() || !value.contains("code"))
    return refuse(unit_id, "No code field in error response");
  const nlohmann::json& code = value["code"];
  // Both integer forms of the JSON library are accepted as long as the value is not negative; -1,
  // 5.5 and "5" are refused here.
  if (!code.is_number_unsigned() && !(code.is_number_integer() && code.get<std::int64_t>() >= 0)) {
    return refuse(unit_id, "Code field in error response is not an integer");
  }
  const std::uint64_t number = code.get<std::uint64_t>();
  // Must come before the narrowing cast below: 4294967296 would otherwise turn into code 0.
  if (number > 0xFFFFFFFFull)
    return refuse(unit_id, "Code field in error response does not fit into u32");
  if (!value.contains("message")) return refuse(unit_id, "No message field in error response");
  if (!value["message"].is_string())
    return refuse(unit_id, "Message field in error response is not a string");
  const std::string message = value["message"].get<std::string>();
  const auto n = static_cast<std::uint32_t>(number);
  const model::errors::ApiErrorCode c = model::errors::error_code_from_u32(n);
  // Code 1 maps to a reserved kind and is hidden, code 5 (ValidationError) passes with its
  // message, and 42 passes as a backend-specific code. The backend's message for a hidden code
  // goes to the log alone.
  if (n <= 99 && is_reserved(c.kind())) {
    util::log_error(
        "vantel_api::model::errors",
        fmt::format("Got error code {} ('{}') from backend: {}", n,
                    model::errors::error_table_lookup(c).message, util::cut_for_log(message)));
    return std::unexpected(ApiError{ApiErrorKind::InternalError, ""});
  }
  return std::unexpected(ApiError{c, message});
}

// A failed call and a reply of the wrong types both end here as InternalError, each logged once,
// so the caller only passes the error on.
std::expected<ReplyBody, ApiError> read_backend_reply(std::string_view unit_id,
                                                      base::Result<dbus::Reply> outcome) {
  if (!outcome) {
    util::log_error(kTarget, fmt::format("Error communicating with backend for confunit '{}': {}",
                                         unit_id, util::cut_for_log(outcome.error().text())));
    return std::unexpected(ApiError{ApiErrorKind::InternalError, ""});
  }
  auto body = outcome->values<bool, std::string>();
  if (!body)
    return refuse(unit_id, "Could not parse DBus response from backend: " +
                               util::cut_for_log(body.error().text()));
  return ReplyBody{std::get<0>(*body), std::move(std::get<1>(*body))};
}

std::expected<nlohmann::json, ApiError> evaluate_backend_reply(std::string_view unit_id,
                                                               base::Result<dbus::Reply> outcome,
                                                               BackendOperation op) {
  auto body = read_backend_reply(unit_id, std::move(outcome));
  // The error was logged when it was made; logging it here would double the line.
  if (!body) return std::unexpected(std::move(body.error()));
  return evaluate_reply_body(unit_id, body->success, body->text, op);
}

}  // namespace vantel_api::dbus_handling
