#pragma once
// The Notification object of vantel-service, /com/quarn/Vantel1/Notification: unit backends call
// its method CUUpdated(as cu_updates) to report changes, which reach the WebSocket sessions as
// one broadcast item per call.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vantel-api/src/model/unit_map.hpp"
#include "vantel-api/src/notification_handling/broadcast.hpp"
#include "vantel-api/src/notification_handling/filters.hpp"
#include "vantel-api/src/notification_handling/updates.hpp"

namespace vantel_api::notification_handling {

inline constexpr std::string_view notification_object_path = "/com/quarn/Vantel1/Notification";
inline constexpr std::string_view notification_interface = "com.quarn.Vantel1.Notification";
inline constexpr std::size_t broadcast_slots = 4096;
// What the slots may hold together: a session that falls this far behind is closed as lagging.
inline constexpr std::size_t broadcast_bytes = std::size_t{8} << 20;

// One accepted update as the sessions send it, made once per call rather than once per session:
// its kind and its message, which holds its path too. Only when the message had to escape the
// path is the path kept on its own.
struct PreparedUpdate {
  ObjectType obj_type = ObjectType::None;
  NotificationType obj_notification_type = NotificationType::Update;
  std::string message;
  bool path_in_message = false;
  std::size_t path_at = 0;
  std::size_t path_size = 0;
  std::string own_path;
  // For a long path, the answers of the patterns already matched against it.
  std::unique_ptr<MatchMemo> memo;

  std::string_view obj_path() const {
    return path_in_message ? std::string_view(message).substr(path_at, path_size) : own_path;
  }
  CuUpdateExtended record() const {
    return {std::string(obj_path()), obj_type, obj_notification_type};
  }
};
// The updates of one call, in the order of its UpdateSet.
using PreparedUpdates = std::vector<PreparedUpdate>;

// The message sent for one update: JSON-RPC 2.0 "notify" with its path and type.
std::string notify_message(const CuUpdateExtended& update);
PreparedUpdate prepare_update(const CuUpdateExtended& update);
PreparedUpdates prepare_updates(const UpdateSet& set);
// The bytes the updates of one call hold, as the broadcast channel counts them.
std::size_t held_bytes(const PreparedUpdates& updates);

using BroadcastChannel = BroadcastRing<PreparedUpdates>;
using SharedBroadcastChannel = std::shared_ptr<BroadcastChannel>;
using SessionCounter = std::shared_ptr<std::atomic<std::uint32_t>>;

struct NotificationState {
  SharedBroadcastChannel channel;         // for the router
  SharedBroadcastChannel object_channel;  // the same channel, for the Notification object
  std::shared_ptr<const model::ModelState> model;
  SessionCounter sessions;
};

std::shared_ptr<NotificationState> new_notification_state(
    std::shared_ptr<const model::ModelState> model, std::size_t slots = broadcast_slots,
    std::size_t bytes = broadcast_bytes);

// The method body: checks the updates and broadcasts them when a session listens. A call is
// accepted only from the connection that owns the unit's backend bus name.
std::expected<void, std::string> cu_updated(BroadcastChannel& channel, const model::UnitMap& units,
                                            const std::vector<std::string>& texts,
                                            const SenderCheck& sender_owns);

// Registers the object (calls run one at a time). A failure is logged under vantel_api::server;
// the service runs on without the object.
void serve_notification_object(const model::SharedBusConnection& bus,
                               SharedBroadcastChannel channel,
                               std::shared_ptr<const model::ModelState> model);

}  // namespace vantel_api::notification_handling
