/*
 * Puts the object on the bus and answers its calls. The seven methods share two handlers: Get goes
 * to self_configuration_get, which averages the timings under their mutex and writes the number
 * through decimal_text, and the other six send one constant text with code 0. Introspection is
 * exported only after the interface has been, and a failure of either step ends in the same log
 * line.
 */
#include "vantel-api/src/self_configuration/self_configuration.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "vantel-api/src/util/log.hpp"

namespace vantel_api::self_configuration {
namespace {

constexpr std::string_view kTarget = "vantel_api::self_configuration";

}  // namespace

std::string decimal_text(Timing value) {
  if (value == 0) return "0";
  std::string out;
  // Digits come out lowest first and are turned round afterwards: 305 gives "503", then "305".
  // Zero would not enter the loop and would leave the text empty, hence its own return above.
  while (value != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::pair<std::int32_t, std::string> self_configuration_get(RequestTimings& timings) {
  std::size_t count = 0;
  Timing average = 0;
  {
    // Count and sum are taken under one lock, so that the number in the description fits the
    // average; the text is built after the lock is let go.
    std::lock_guard lock(timings.mutex);
    count = timings.get_requests.size();
    Timing sum = 0;
    for (Timing t : timings.get_requests) sum += t;
    // An empty queue averages to 0, without a division.
    if (count != 0) average = sum / count;
  }
  const std::string description =
      "Average time required for last " + std::to_string(count) + " get requests";
  return {1, R"({"data":{"average":)" + decimal_text(average) + R"(,"description":)" +
                 nlohmann::json(description).dump() + "}}"};
}

void serve_self_configuration_object(const model::SharedBusConnection& bus,
                                     std::shared_ptr<RequestTimings> timings) {
  auto not_found = [](dbus::Call call) { (void)call.reply(std::int32_t{0}, not_found_reply); };
  // The handler keeps its own shared_ptr, so the timings live as long as it does.
  auto get = [timings](dbus::Call call) {
    auto [code, text] = self_configuration_get(*timings);
    (void)call.reply(code, text);
  };
  const std::vector<std::string> four = {"id", "version", "path", "request"};
  const std::vector<std::string> three = {"id", "version", "request"};
  auto method = [](std::string name, const std::vector<std::string>& names, dbus::Handler h) {
    // The signature has one "s" for each name, so the two cannot drift apart: four names give
    // "ssss".
    return dbus::Method{.name = std::move(name),
                        .in = std::string(names.size(), 's'),
                        .out = "is",
                        .handler = std::move(h),
                        .inNames = names};
  };
  dbus::Interface iface{
      std::string(interface_name),
      {method("Get", four, get), method("Set", four, not_found), method("Add", four, not_found),
       method("Remove", four, not_found), method("Backup", three, not_found),
       method("Restore", three, not_found), method("TriggerAction", four, not_found)}};
  const std::string path(object_path);
  auto exported = bus->exportInterface(path, std::move(iface));
  if (exported) {
    auto intro = bus->exportGeneratedIntrospection(path);
    if (!intro) exported = std::unexpected(intro.error());
  }
  if (exported) {
    util::log_debug(kTarget, "Self configuration - Registered DBus object");
  } else {
    util::log_info(kTarget, "Self configuration - could not register DBus object");
  }
}

}  // namespace vantel_api::self_configuration
