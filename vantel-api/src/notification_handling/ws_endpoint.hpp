#pragma once
// The WebSocket endpoint "/config/notification": the upgrade checks, the session limit and the
// filter table of the "filters" query parameter, then one notification session per connection.
//
// A session sends one JSON-RPC 2.0 text message per broadcast update that its filters let
// through,
//   {
//     "jsonrpc": "2.0",
//     "method": "notify",
//     "params": {
//       "path": "network.v1.interfaces['eth0'].mtu",
//       "notification_type": "Update"
//     }
//   }
// reads (and logs) what the client sends until it closes, and ends when the client goes away, a
// send fails, a write makes no progress for 30 s, or it falls more than the channel's slots
// behind (also while a write waits).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vantel-api/src/notification_handling/notification_object.hpp"
#include "vantel-api/src/rest/user.hpp"
#include "vantel-api/src/server/router/router.hpp"

namespace vantel_api::notification_handling {

inline constexpr std::string_view notification_route = "/config/notification";
// More running sessions than this refuse new ones (so this many plus one may run).
inline constexpr std::uint32_t max_sessions = 64;
// What a client may send: messages up to 64 MiB, frames up to 16 MiB; more fails the
// connection with close code 1009.
inline constexpr std::uint64_t max_message_bytes = 64ull << 20;
inline constexpr std::uint64_t max_frame_bytes = 16ull << 20;

// Answers one request of the endpoint: an error in plain text, or a response whose upgrade
// starts the session. With `authorize`, the request's user must be known and not "anonymous".
server::router::Response notification_ws_handler(
    const server::router::RouteRequest& request, const std::shared_ptr<NotificationState>& state,
    bool authorize, std::string_view group_file = rest::group_file_path);

// GET (and so HEAD) on "/config/notification".
void add_notification_routes(server::router::Router& router,
                             std::shared_ptr<NotificationState> state, bool authorize);

}  // namespace vantel_api::notification_handling
