#pragma once
// The operations a REST handler runs on one unit: each checks the model's operation and the
// user's roles, validates the request against the unit's schemas, calls the unit's backend and
// checks what comes back.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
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
  // Gives the body's share of the bodies' budget back once a backend call is sent.
  std::function<void()> let_go_of_body;
  // Where the steps run whose cost grows with the size of the body and of the answers; null: in
  // place.
  std::shared_ptr<const HeavySteps> heavy;
  // The bytes of the request body and of the backends' answers so far, which such a step weighs;
  // shared by the copies of the context that one request makes for its units.
  std::shared_ptr<std::size_t> weight = std::make_shared<std::size_t>(0);

  // Whether a step that weighs the bytes so far runs in place (see heavy_steps.hpp).
  bool light() const { return in_place(heavy.get(), *weight); }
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

// What every operation below shares:
// - Each is a coroutine that holds its reference and pointer arguments until it completes: the
//   caller keeps them alive across its co_await (co_awaiting at once, as the handlers do, is
//   enough).
// - `context.params` holds one selector per collection on the path and is never empty (the path
//   parser always gives at least one); its last one tells an item from the whole collection. The
//   request schema is `element.base_schema`, with "-item" for an item of a collection; an address
//   the operation cannot take (Set or Remove of a whole collection, Add to an item) gives
//   OperationNotDefined.
// - A refused request, a failed backend call and an answer that does not fit its schema all come
//   back as the result's ApiError. An answer that fails its schema is logged and given as a bare
//   InternalError. An element without a backend handle, or a context without backend calls, gives
//   InternalError.
// - The operations that send data (Set, Add, Restore, Trigger) take `context.data` over when they
//   come to validate it (it is empty afterwards); a refusal before that step leaves it as it was.
//   Unless `context.options.strict`, the fields the request schema does not know are removed first,
//   and each removal's text is in the result's information. Data that does not fit the schema gives
//   ValidationError "Trying to <verb> '<name>' with invalid data: ...". A missing schema store
//   counts as a failed check.
// - Roles are checked only when `context.authorize`.

// The Get of an element. With `entity` null, `element` is a property: its get operation must be
// defined (else OperationNotDefined) and allow one of the user's roles, unless `is_meta_property`
// (a generated meta property, which every user may read). With `entity` non-null, `element` must
// describe that entity (see get_unit_data): its get operation is not checked, and the answer loses
// the properties the user may not read and, unless the request is recursive, gains the links to the
// sub-entities. `element.operations` must not be null. Gives the backend's answer as data, after
// checking it against the read schema (the "-nonrec" variant for an entity with sub-entities when
// the request is not recursive).
boost::asio::awaitable<OperationResult> backend_get(const RequestContext& context,
                                                    const ElementRef& element,
                                                    const model::EntityNode* entity,
                                                    bool is_meta_property);
// The Set of an element from `context.data`, checked against the set schema (`element.base_schema`
// of SchemaContext::set). The element's set operation must be defined (else OperationNotDefined).
// With `entity` non-null (the element is that entity) the user's roles are checked against each
// property the body writes; with `entity` null (a property) against the element's set operation.
// The access check comes after validation. Gives no data; the information is the removed fields'
// texts. `element.operations` must not be null.
boost::asio::awaitable<OperationResult> backend_set(const RequestContext& context,
                                                    const ElementRef& element,
                                                    const model::EntityNode* entity);
// The Add of an item to a collection from `context.data`, checked against the add schema
// (`element.base_schema` of SchemaContext::add, ending in "-add"). `is_property` tells a property
// collection from an entity collection: for a property, when the store has no add schema the item's
// read schema ("-item") is used instead, and only the "value" member of the data is cleaned of
// unknown fields. The add operation must be defined and, after validation, allow one of the user's
// roles. Gives no data; the information is the removed fields' texts. `element.operations` must not
// be null.
boost::asio::awaitable<OperationResult> backend_add(const RequestContext& context,
                                                    const ElementRef& element, bool is_property);
// The Remove of an element (an item of a collection, or a singleton): its remove operation must be
// defined (else OperationNotDefined) and allow one of the user's roles. Sends no data and gives
// none. `element.operations` must not be null.
boost::asio::awaitable<OperationResult> backend_remove(const RequestContext& context,
                                                       const ElementRef& element);
// The Backup of one unit: `root` is the unit's root entity and `backup_flag` the unit's
// backup_restore (false gives OperationNotDefined). Needs the Admin role. Gives the backend's
// answer as data, checked against the unit's "/<root name>-backup" schema.
boost::asio::awaitable<OperationResult> backend_backup(const model::EntityNode& root,
                                                       const RequestContext& context,
                                                       bool backup_flag);
// The Restore of one unit from `context.data`, checked against the unit's "/<root name>-backup"
// schema: `root` and `backup_flag` as for backend_backup. Needs the Admin role (checked after
// validation). Gives no data; the information is the removed fields' texts.
boost::asio::awaitable<OperationResult> backend_restore(const model::EntityNode& root,
                                                        const RequestContext& context,
                                                        bool backup_flag);
// The Get of an entity (a unit's root or one below it): backend_get with the entity's own element,
// read schema and path, as an entity read (no role check of the get operation, the unreadable
// properties removed).
boost::asio::awaitable<OperationResult> get_unit_data(const model::EntityNode& entity,
                                                      const RequestContext& context);
// The Trigger of `action` of `unit` (used for its id in log lines) with `context.data`, checked
// against the action's request schema (the caller sets a null value for an action without request
// data). The trigger operation must allow one of the user's roles (checked after validation). The
// backend's answer is checked against the action's response schema and given as data only when the
// action declares response data; the information is the removed fields' texts.
boost::asio::awaitable<OperationResult> trigger_action(const model::ActionNode& action,
                                                       const model::UnitModel& unit,
                                                       const RequestContext& context);

}  // namespace vantel_api::rest
