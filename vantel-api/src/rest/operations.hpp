#pragma once
// The operations a REST handler runs on one unit: each checks the model's operation and the
// user's roles, validates the request against the unit's schemas, calls the unit's backend and
// checks what comes back.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantel-api/src/dbus_handling/backend_call.hpp"
#include "vantel-api/src/model/cml.hpp"
#include "vantel-api/src/model/element_tree.hpp"
#include "vantel-api/src/model/request_types.hpp"
#include "vantel-api/src/model/schema_store.hpp"
#include "vantel-api/src/rest/envelope.hpp"
#include "vantel-api/src/rest/heavy_steps.hpp"
#include "vantel-api/src/rest/uri.hpp"

namespace vantel_api::rest {

// What a handler hands to an operation for one request.
struct RequestContext {
  std::string user;
  std::vector<model::CMLRole> roles;
  bool authorize = false;
  std::vector<model::PathParam> params;
  std::string request_path;  // the target's path as received, "/" when empty: the base of links
  model::SharedSchemaStore schema_store;
  // The request data; the operation that cleans and sends it takes it over (moves it out).
  mutable std::optional<nlohmann::json> data;
  QueryOptions options;
  // The backend calls of the service's bus connection, and the watch on the request's client.
  std::shared_ptr<dbus_handling::BackendCalls> calls;
  dbus_handling::ClientGone client_gone;
  // Where the steps run whose cost grows with the size of the body and of the answers; null: in
  // place.
  std::shared_ptr<const HeavySteps> heavy;
  // The bytes of the request body and of the backends' answers so far, which such a step weighs;
  // shared by the copies of the context that one request makes for its units.
  std::shared_ptr<std::size_t> weight = std::make_shared<std::size_t>(0);
};

// The element a Get, Set, Add or Remove addresses.
struct ElementRef {
  model::SharedBackendHandle backend;
  std::string name;       // the element's own name, for messages
  std::string path_text;  // the backend path text
  model::CMLCollection collection = model::CMLCollection::Singleton;
  std::string base_schema;  // "/" + full name (+ context suffix)
  const model::CMLOperations* operations = nullptr;
};

boost::asio::awaitable<OperationResult> backend_get(const RequestContext& context,
                                                    const ElementRef& element,
                                                    const model::EntityNode* entity,
                                                    bool is_meta_property);
boost::asio::awaitable<OperationResult> backend_set(const RequestContext& context,
                                                    const ElementRef& element,
                                                    const model::EntityNode* entity);
boost::asio::awaitable<OperationResult> backend_add(const RequestContext& context,
                                                    const ElementRef& element, bool is_property);
boost::asio::awaitable<OperationResult> backend_remove(const RequestContext& context,
                                                       const ElementRef& element);
boost::asio::awaitable<OperationResult> backend_backup(const model::EntityNode& root,
                                                       const RequestContext& context,
                                                       bool backup_flag);
boost::asio::awaitable<OperationResult> backend_restore(const model::EntityNode& root,
                                                        const RequestContext& context,
                                                        bool backup_flag);
boost::asio::awaitable<OperationResult> get_unit_data(const model::EntityNode& entity,
                                                      const RequestContext& context);
boost::asio::awaitable<OperationResult> trigger_action(const model::ActionNode& action,
                                                       const model::UnitModel& unit,
                                                       const RequestContext& context);

}  // namespace vantel_api::rest
