#include "ingest/cmd/kelv-ingest/sub_commands.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "ingest/cmd/kelv-ingest/process_exit.hpp"
#include "libs/dbus/dbus.hpp"

namespace kelv::ingest::cmd {
namespace {

const dbus::Callee kService{"com.quarn.kelv.ingest", "/com/quarn/kelv/ingest",
                            "com.quarn.kelv.ingest1", ""};

// Always the system bus: the daemon of the device is there. The connection is closed on every
// way out (its owner goes with this scope).
template <class T, class Print>
base::Result<> ask(std::string member, std::string_view what, Print print) {
  auto bus = dbus::Connection::open(dbus::Bus::System);
  if (!bus) return std::unexpected(bus.error());
  std::shared_ptr<dbus::Connection> conn = *bus;
  auto fail = [&](const base::Error& e) -> base::Result<> {
    StartupLog()->Debug("{}", e);
    (void)conn->close();
    return std::unexpected(base::Error::wrap(what, e));
  };
  dbus::Callee to = kService;
  to.member = std::move(member);
  auto reply = conn->call(to, dbus::Timeout{});
  if (!reply) return fail(reply.error());
  auto value = reply->value<T>();
  if (!value) return fail(value.error());
  // Printed as received, without escaping, in one write: the process ends with _exit.
  std::string out;
  for (const auto& item : *value) out += print(item);
  logger::WriteLine(STDOUT_FILENO, out.data(), out.size());
  (void)conn->close();
  return {};
}

}  // namespace

base::Result<> GetStatistics() {
  return ask<std::vector<std::pair<std::string, std::string>>>(
      "GetStatistics", "getStatistics", [](const std::pair<std::string, std::string>& kv) {
        return fmt::format("\"{}\":\"{}\"\n", kv.first, kv.second);
      });
}

base::Result<> GetDestinations() {
  return ask<std::vector<std::string>>(
      "ListRecordingDestinations", "getDestinations",
      [](const std::string& id) { return fmt::format("\"{}\"\n", id); });
}

}  // namespace kelv::ingest::cmd
