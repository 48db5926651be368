#pragma once
// The service's one D-Bus connection as the model sees it: every loaded unit's backend handle
// keeps a reference to it and touches nothing else of it, so an incomplete type is all the model
// needs. The server creates the connection and hands it over as a shared_ptr.

#include <memory>

namespace vantel_api::model {

class BusConnection;
using SharedBusConnection = std::shared_ptr<BusConnection>;

}  // namespace vantel_api::model
