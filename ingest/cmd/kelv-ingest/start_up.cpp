#include "ingest/cmd/kelv-ingest/start_up.hpp"

#include <cstdint>
#include <string>

#include "ingest/cmd/kelv-ingest/process_exit.hpp"
#include "libs/dbus/dbus.hpp"

namespace kelv::ingest {
namespace {

const std::string kBusName = "com.quarn.kelv.ingest";
constexpr std::uint32_t kDoNotQueue = 4;  // the wire value of the RequestName flag
constexpr std::uint32_t kPrimaryOwner = 1;

// The daemon's one connection, on the session or the system bus, holding the well-known name.
// A name that someone else owns ends the daemon: a second instance must not run beside it.
base::Result<> openAndRegisterDbus(bool useSessionBus) {
  auto bus = dbus::Connection::open(useSessionBus ? dbus::Bus::Session : dbus::Bus::System);
  if (!bus) return std::unexpected(bus.error());
  PublishBus(*bus);
  const base::Result<std::uint32_t> reply = (*bus)->requestName(kBusName, kDoNotQueue);
  if (!reply) return std::unexpected(reply.error());
  if (*reply != kPrimaryOwner) {
    StartupLog()->Error("Dbus name already taken");
    Exit(1);
  }
  return {};
}

}  // namespace

void StartUp(const Options& options) {
  if (const base::Result<> r = openAndRegisterDbus(options.usesessionbus); !r) {
    StartupLog()->Error("not possible to connect to Dbus, terminating: {}", r.error());
    Exit(1);
  }
}

}  // namespace kelv::ingest
