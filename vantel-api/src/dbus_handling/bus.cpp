/*
 * Works out which bus to talk to, connects to it and claims the service's name there, so a caller
 * gets either a connection that already owns the name or one error text.
 */
#include "vantel-api/src/dbus_handling/bus.hpp"

#include <unistd.h>

#include <cstdlib>

namespace vantel_api::dbus_handling {
namespace {

constexpr std::uint32_t kReplaceExisting = 2;
constexpr std::uint32_t kDoNotQueue = 4;
constexpr std::uint32_t kReplyExists = 3;

std::unexpected<base::Error> own_failure(std::string_view cause) {
  return std::unexpected(base::Error("Could not own bus name: " + std::string(cause)));
}

}  // namespace

std::string bus_address(bool system_bus) {
  if (system_bus) {
    const char* a = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return a != nullptr ? std::string(a) : std::string("unix:path=/var/run/dbus/system_bus_socket");
  }
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS")) return a;
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // With neither variable set and an effective user id of 1000, the result is
  // unix:path=/run/user/1000/bus.
  const std::string runtime =
      dir != nullptr ? std::string(dir) : "/run/user/" + std::to_string(::geteuid());
  return "unix:path=" + runtime + "/bus";
}

base::Result<model::SharedBusConnection> connect_and_own_name(bool system_bus) {
  auto connection = dbus::Connection::openAddress(bus_address(system_bus));
  if (!connection) return own_failure(connection.error().text());
  auto reply =
      (*connection)->requestName(std::string(service_name), kReplaceExisting | kDoNotQueue);
  if (!reply) return own_failure(reply.error().text());
  if (*reply == kReplyExists) return own_failure("name already taken on the bus");
  // In the D-Bus protocol 1 means the name was just acquired and 4 that this connection owned it
  // already. A queued reply, 2, is refused like an unknown one.
  if (*reply != 1 && *reply != 4) return own_failure("unexpected reply " + std::to_string(*reply));
  return std::move(*connection);
}

}  // namespace vantel_api::dbus_handling
