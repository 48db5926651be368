#pragma once
// The service's one bus connection: the address computed from the environment (never a library
// default), the connection, and the well-known name com.quarn.Vantel1 requested with the wire
// flags replace-existing and do-not-queue (6): an owner that allows replacement loses the name,
// any other owner refuses it at once.

#include <string>

#include "libs/base/error.hpp"
#include "vantel-api/src/model/bus_connection.hpp"

namespace vantel_api::dbus_handling {

inline constexpr std::string_view service_name = "com.quarn.Vantel1";
// The interface of the backend protocol, which the service's own configuration object answers
// too.
inline constexpr std::string_view interface_name = "com.quarn.Vantel1";

// Session: DBUS_SESSION_BUS_ADDRESS, else unix:path=$XDG_RUNTIME_DIR/bus (XDG_RUNTIME_DIR
// defaulting to /run/user/<euid>). System: DBUS_SYSTEM_BUS_ADDRESS, else
// unix:path=/var/run/dbus/system_bus_socket.
std::string bus_address(bool system_bus);

// Every failure is "Could not own bus name: " + the cause ("name already taken on the bus" when
// another connection keeps the name).
base::Result<model::SharedBusConnection> connect_and_own_name(bool system_bus);

}  // namespace vantel_api::dbus_handling
