#pragma once
// The service's own configuration unit on D-Bus: /com/quarn/Vantel1/Configuration, interface
// com.quarn.Vantel1, the seven methods every unit backend has. The service keeps no
// configuration data of its own there: Get answers with the request-time statistics, every other
// method with the not-found reply.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "vantel-api/src/dbus_handling/bus.hpp"
#include "vantel-api/src/model/bus_connection.hpp"

namespace vantel_api::self_configuration {

__extension__ using Timing = unsigned __int128;

// Timings of recent requests, reported by Get.
struct RequestTimings {
  std::mutex mutex;
  std::deque<Timing> get_requests;
  std::deque<Timing> other_requests;
};

inline constexpr std::string_view object_path = "/com/quarn/Vantel1/Configuration";
using dbus_handling::interface_name;
// Exactly this text, a constant: not made through the error table.
inline constexpr std::string_view not_found_reply = R"({"code":2,"message":"No such object"})";

// The decimal text of an unsigned 128-bit number.
std::string decimal_text(Timing value);

// The INT32 and the JSON text Get answers: 1 and
// {"data":{"average":<n>,"description":"Average time required for last <N> get requests"}}.
std::pair<std::int32_t, std::string> self_configuration_get(RequestTimings& timings);

// Registers the object; a failure is only logged (vantel_api::self_configuration).
void serve_self_configuration_object(const model::SharedBusConnection& bus,
                                     std::shared_ptr<RequestTimings> timings);

}  // namespace vantel_api::self_configuration
