#pragma once
// The run sequence of vantel-service, in its order: log, bus connection and name, the unit
// directories, the router, the listener, then the wait for SIGINT. Every start-up failure
// returns its error text; SIGINT returns success.
//
// Adding a route: a module offers a function that registers its handlers on the router
// (router::Router::add / nest / fallback, see server/router/router.hpp) and build_router() below
// calls it at its place in the route order.

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "libs/base/error.hpp"
#include "vantel-api/src/model/unit_map.hpp"
#include "vantel-api/src/notification_handling/notification_object.hpp"
#include "vantel-api/src/rest/heavy_steps.hpp"
#include "vantel-api/src/self_configuration/self_configuration.hpp"
#include "vantel-api/src/server/router/router.hpp"
#include "vantel-api/src/server/router/session.hpp"
#include "vantel-api/src/server/server_args.hpp"

namespace vantel_api::server {

// Timings of recent requests, reported by the self-configuration object.
using self_configuration::RequestTimings;
using self_configuration::Timing;

inline constexpr std::string_view uds_path = "/run/vantel/proxysocket.sock";
inline constexpr std::string_view setfacl_path = "/usr/bin/setfacl";

struct Runtime {
  boost::asio::io_context& io;
  router::BlockingExecutor blocking;
  // The workers that serve the connections, one thread each; empty: the connections are served
  // on `io`. A task woken on a worker of its own goes on on that thread, where one context shared
  // by all threads would wake another thread for every step of every request.
  std::vector<boost::asio::io_context*> workers = {};
};

// The routes in their order: REST, discovery, notifications (when given), then the web user
// interface under "/config/web-ui". The REST steps of large bodies and answers run on `heavy`
// (in place when null).
std::shared_ptr<const router::Router> build_router(
    const ServerArgs& args, std::shared_ptr<const model::ModelState> model,
    router::BlockingExecutor blocking,
    std::shared_ptr<notification_handling::NotificationState> notifications = nullptr,
    std::shared_ptr<const rest::HeavySteps> heavy = nullptr);

base::Result<void> run_server(ServerArgs args, std::shared_ptr<RequestTimings> timings,
                              Runtime runtime);

}  // namespace vantel_api::server
