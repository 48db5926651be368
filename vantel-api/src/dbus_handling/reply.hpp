#pragma once
// What a unit backend's answer means: the data of the operation, or an error code with the
// backend's message. Every fault of the answer is logged (the reason never reaches the client)
// and becomes InternalError with an empty detail.

#include <nlohmann/json.hpp>

#include <expected>
#include <string_view>

#include "libs/base/error.hpp"
#include "libs/dbus/dbus.hpp"
#include "vantel-api/src/model/errors/api_error_code.hpp"

namespace vantel_api::dbus_handling {

// The backend methods, numbered as the protocol numbers them.
enum class BackendOperation {
  Get = 0,
  Set = 1,
  Add = 2,
  Remove = 3,
  Backup = 4,
  Restore = 5,
  TriggerAction = 6
};

std::string_view backend_method(BackendOperation op) noexcept;

// The reply body is "bs": success and one JSON text. Get, Backup and TriggerAction succeed with
// the value of "data" (a JSON value); the other kinds with an empty JSON string.
std::expected<nlohmann::json, model::errors::ApiError> evaluate_backend_reply(
    std::string_view unit_id, base::Result<dbus::Reply> outcome, BackendOperation op);

// A reply body decoded, not yet evaluated: the success flag and the JSON text.
struct ReplyBody {
  bool success = false;
  std::string text;
};

// The first half of `evaluate_backend_reply`: the reply's two values, or the error to answer
// (logged as that function logs it).
std::expected<ReplyBody, model::errors::ApiError> read_backend_reply(
    std::string_view unit_id, base::Result<dbus::Reply> outcome);

// The second half, on an already decoded body (success flag and JSON text).
std::expected<nlohmann::json, model::errors::ApiError> evaluate_reply_body(std::string_view unit_id,
                                                                           bool success,
                                                                           const std::string& text,
                                                                           BackendOperation op);

}  // namespace vantel_api::dbus_handling
