#pragma once
// The updates that unit backends report through the Notification object, checked against the
// loaded model and turned into the records the WebSocket sessions receive.
//
// One `CUUpdated` call carries a list of JSON texts, each one update of one unit:
//   {"cu_id": "network", "version": "1", "path": "interfaces['eth0'].mtu", "notification_type": 2}
// or the same four values as an array in this order. Every accepted update gives one record per
// level of its path (the unit's root included), each with the level's own kind; the records of
// one call form one ordered set, which is broadcast as one item. The first refused update fails
// the whole call and nothing of it is broadcast.

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vantel-api/src/model/unit_map.hpp"

namespace vantel_api::notification_handling {

enum class NotificationType : std::uint8_t { Add, Remove, Update, Reconfigure };
enum class ObjectType : std::uint8_t {
  EntitySingleton,
  EntityCollection,
  PropertySingleton,
  PropertyCollection,
  None,  // no element found; only while checking
};

// "Add", "Remove", "Update", "Reconfigure".
std::string_view notification_type_text(NotificationType t) noexcept;
std::string_view object_type_text(ObjectType t) noexcept;

// One accepted update as broadcast. Ordered by path (byte-wise), then kind, then type.
struct CuUpdateExtended {
  std::string obj_path;
  ObjectType obj_type = ObjectType::None;
  NotificationType obj_notification_type = NotificationType::Update;
  friend auto operator<=>(const CuUpdateExtended&, const CuUpdateExtended&) = default;
  friend bool operator==(const CuUpdateExtended&, const CuUpdateExtended&) = default;
};

// The updates of one call, in the order above.
using UpdateSet = std::set<CuUpdateExtended>;

// `CuUpdateExtended { obj_path: "…", obj_type: PropertySingleton, obj_notification_type: Update }`
std::string debug_text(const CuUpdateExtended& u);
// The records in braces, comma-separated.
std::string debug_text(const UpdateSet& set);

// One update as a backend writes it.
struct CuUpdateFromBackend {
  std::string cu_id;
  std::string version;
  std::string path;
  std::uint32_t notification_type = 0;
};

// An object with exactly the four keys once each (other keys are ignored), or an array of the
// four values in field order; the types are strict. nullopt for anything else.
std::optional<CuUpdateFromBackend> parse_cu_update(std::string_view text);

// Optional decimal digits after an optional "+", as an unsigned 32-bit number.
std::optional<std::uint32_t> parse_version(std::string_view text) noexcept;

// Whether the sender of the call may report updates for the backend with this bus name.
using SenderCheck = std::function<bool(const std::string& bus_name)>;

// Checks every text in order against `units`; the set of all accepted records, or the text of
// the first failure. Without a sender check every sender is accepted.
std::expected<UpdateSet, std::string> process_cu_updates(const model::UnitMap& units,
                                                         const std::vector<std::string>& texts,
                                                         const SenderCheck& sender_owns = {});

// The walk of one path below `entity`: adds one record per level and sets `kind` (unchanged when
// no name is left).
void resolve_notification_target(const model::EntityNode& entity, const std::string& prefix,
                                 std::vector<std::string>& names, std::size_t next,
                                 NotificationType type, bool has_selector, UpdateSet& set,
                                 ObjectType& kind);

}  // namespace vantel_api::notification_handling
