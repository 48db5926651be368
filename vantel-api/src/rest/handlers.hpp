#pragma once
// The handlers of "/config/rest/*path": GET (and HEAD), PUT, POST, DELETE and every other
// method. Each runs the common checks in their fixed order (user, anonymous user, URI length,
// query options, path), matches the method with what the URL addresses, and answers with an
// envelope.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "vantel-api/src/dbus_handling/backend_call.hpp"
#include "vantel-api/src/model/unit_map.hpp"
#include "vantel-api/src/rest/heavy_steps.hpp"
#include "vantel-api/src/server/router/router.hpp"

namespace vantel_api::rest {

struct RestState {
  std::shared_ptr<const model::ModelState> model;
  bool authorize = false;
  // The web server's group file; only tests name another one.
  std::string group_file = "/etc/apache2/group_auth";
  // The backend calls of the units' bus connection; made by add_rest_routes when not set.
  std::shared_ptr<dbus_handling::BackendCalls> calls;
  // Where the steps of large bodies and answers run; null: on the connection's worker.
  std::shared_ptr<const HeavySteps> heavy;
};

using server::router::RouteRequest;
namespace asio = boost::asio;

asio::awaitable<server::router::Response> rest_get(RouteRequest& request, const RestState& state);
asio::awaitable<server::router::Response> rest_put(RouteRequest& request, const RestState& state);
asio::awaitable<server::router::Response> rest_post(RouteRequest& request, const RestState& state);
asio::awaitable<server::router::Response> rest_delete(RouteRequest& request,
                                                      const RestState& state);
asio::awaitable<server::router::Response> rest_method_fallback(RouteRequest& request);

// The REST routes in their order, with the 1,000,000-byte body limit on GET, PUT and POST.
void add_rest_routes(server::router::Router& router, std::shared_ptr<const RestState> state);

}  // namespace vantel_api::rest
