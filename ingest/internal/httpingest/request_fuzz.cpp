// A request body as the web server hands it over: every body gets one reply and nothing crashes.
// The store keeps no files, certificate sets are not asked for, the proxy file goes nowhere.

#include <cstddef>
#include <cstdint>

#include "ingest/internal/httpingest/request_loop.hpp"
#include "ingest/pkg/ingest/config/proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kelv::ingest::DestinationStore* store = [] {
    kelv::ingest::SetLogger(
        std::make_shared<kelv::logger::SystemdLogger>(kelv::logger::Level::None));
    kelv::ingest::SetProxyConfigLocation("/nonexistent-kv-fuzz", "proxy.config");
    kelv::ingest::azureDeps().createCertSet = [](const std::string&) -> base::Result<void> {
      return {};
    };
    kelv::ingest::azureDeps().deleteCertSet = [](const std::string&) -> base::Result<void> {
      return {};
    };
    return new kelv::ingest::DestinationStore();
  }();
  static kelv::ingest::DestinationFactory factory(*store);
  auto reply = kelv::ingest::httpingest::HandleRequestBody(
      factory, std::string_view(reinterpret_cast<const char*>(data), size));
  if (reply.Result != "SUCCESS" && reply.Result != "ERROR") __builtin_trap();
  // Keep the store small: what a body created goes again.
  for (const auto& id : store->ListDestinationIds()) (void)store->RemoveDestination(id);
  return 0;
}
