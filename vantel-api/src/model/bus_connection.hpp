#pragma once
// The service's one D-Bus connection as the model sees it: every loaded unit's backend handle
// keeps a reference to it (shared, with atomic counts) and touches nothing else of it.

#include <memory>

#include "libs/dbus/dbus.hpp"

namespace vantel_api::model {

using BusConnection = dbus::Connection;
using SharedBusConnection = std::shared_ptr<BusConnection>;

}  // namespace vantel_api::model
