#pragma once
// How many replies the bus lets the service's connection wait for at once: dbus-daemon's
// max_replies_per_connection, read from the configuration the running daemon was started with.

#include <cstddef>
#include <optional>
#include <string>

#include "libs/dbus/dbus.hpp"

namespace vantel_api::dbus_handling {

// dbus-daemon's own default, kept by the usual system bus configuration.
inline constexpr std::size_t default_reply_limit = 128;

// The last max_replies_per_connection of a bus configuration file, with its <include> and
// <includedir> files read where they stand; nullopt when none is set or the file is unreadable.
std::optional<std::size_t> configured_reply_limit(const std::string& config_file);

// The configuration file of a dbus-daemon command line (NUL-separated, as /proc/<pid>/cmdline):
// --config-file, or the standard file of --system or --session.
std::optional<std::string> daemon_config_file(const std::string& cmdline);

// The limit of the bus `bus` is connected to, when the daemon's process and configuration can be
// read; `default_reply_limit` otherwise.
std::size_t bus_reply_limit(dbus::Connection& bus);

}  // namespace vantel_api::dbus_handling
