/*
 * Carries one REST operation on a unit from the model's checks through the backend call to a
 * result. Set, Restore and Trigger turn the request body into backend text with prepare_data,
 * while Add has a step of its own because it picks its schema and strips fields differently. The
 * text then goes through call, which gives either the evaluated answer or an ApiError; Get, Backup
 * and Trigger also check that answer against a schema. The request context links the steps: its
 * data is moved out once, and its weight grows with the answers and decides whether a step runs in
 * place or on the pool. The steps are lambdas that capture by reference, which works because the
 * coroutine owning them stays suspended until the pool is done.
 */
#include "vantel-api/src/rest/operations.hpp"

#include <algorithm>

#include "vantel-api/src/dbus_handling/backend_call.hpp"
#include "vantel-api/src/model/model_operations.hpp"
#include "vantel-api/src/model/request_validation.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::rest {
namespace {

namespace asio = boost::asio;
using dbus_handling::BackendOperation;
using model::ModelOperation;
constexpr std::string_view kModel = "vantel_api::model";

std::string compact(const nlohmann::json& v) {
  // The replace handler puts U+FFFD in place of invalid UTF-8; with the default handler dump would
  // throw on such a string. The indent of -1 keeps the text on one line.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// {"data": data} in compact form, written without a copy of the data.
std::string data_request(const nlohmann::json& data) { return "{\"data\":" + compact(data) + "}"; }

// The request data, taken over by the operation that cleans and sends it.
nlohmann::json take_data(const RequestContext& c) {
  // The move works through a const context because `data` is mutable. A context without data gives
  // JSON null, which then goes through validation like a sent value.
  nlohmann::json data = c.data ? std::move(*c.data) : nlohmann::json();
  // A moved-from optional still counts as filled, so the reset is what makes the context show that
  // its data is gone.
  c.data.reset();
  return data;
}

// What the checks before a backend call give: the request text to send, or the error.
using Prepared = std::expected<std::string, ApiError>;

std::string not_allowed(const RequestContext& c, std::string_view op, std::string_view name) {
  return "User '" + c.user + "' is not allowed to perform " + std::string(op) + " operation on '" +
         std::string(name) + "'";
}

// Backup and Restore ask for this role directly; they do not go through operation_allows_roles as
// the other role checks do.
bool has_admin(const RequestContext& c) {
  return std::find(c.roles.begin(), c.roles.end(), model::CMLRole::Admin) != c.roles.end();
}

// The schema of a reference, for stripping; null when the store has none.
const nlohmann::json* schema_of(const RequestContext& c, std::string_view reference) {
  // Null makes the callers skip stripping. The request is not let through by that: validation_text
  // fails it with "no schema" when the store is missing.
  if (!c.schema_store) return nullptr;
  auto s = c.schema_store->resolve(reference);
  return s ? *s : nullptr;
}

// The outcome is in `ok`, not in whether the text is empty, so callers must test `ok`. It is set
// on each path, whatever value it had before.
std::string validation_text(const model::SchemaStore* store, std::string_view reference,
                            const nlohmann::json& value, bool& ok) {
  ok = true;
  if (store == nullptr) {
    ok = false;
    return "no schema";
  }
  auto v = model::validate_with_schema(*store, reference, value);
  if (v) return {};
  ok = false;
  return v.error().text();
}

// The backend's evaluated answer (dbus_handling); a request without slots fails as a bus fault.
asio::awaitable<dbus_handling::BackendResult> call(const RequestContext& c,
                                                   const model::BackendHandle& h,
                                                   BackendOperation op, std::string path,
                                                   std::string request) {
  // The fault is passed through evaluate_backend_reply, so callers get the same kind of error as
  // from a failed bus call and need no case of their own.
  if (!c.calls) {
    base::Result<dbus::Reply> none = base::fail("no backend calls on this bus connection");
    co_return dbus_handling::evaluate_backend_reply(h.unit_id, std::move(none), op);
  }
  // A named request: g++ 12 breaks a braced temporary handed to a coroutine in a co_await.
  dbus_handling::BackendRequest r{op, std::move(path), std::move(request)};
  auto body = co_await c.calls->answer(h, r, c.client_gone, c.let_go_of_body);
  if (!body) {
    dbus_handling::BackendResult failed = std::unexpected(std::move(body.error()));
    co_return failed;
  }
  *c.weight += body->text.size();
  // The answer's size has just been added to the weight, so the callers' later checks count it
  // too: with the default threshold of 16,384, a body of 10,000 bytes and an answer of 7,000 weigh
  // 17,000 and send the check to the pool.
  auto evaluate = [&] {
    return dbus_handling::evaluate_reply_body(h.unit_id, body->success, body->text, op);
  };
  dbus_handling::BackendResult result;
  // This step reads nothing but the answer, so it weighs that alone: the 7,000-byte answer above
  // is evaluated in place even though the request as a whole is past the threshold.
  if (in_place(c.heavy.get(), body->text.size()))
    result = evaluate();
  else
    result = co_await c.heavy->on_pool<dbus_handling::BackendResult>(evaluate);
  co_return result;
}

// Cleans the request data against `schema` (unless strict; the removed fields' texts go to
// `notes`), validates it ("<failure> with invalid data: ..."), asks `allowed` when given, and
// makes the request text for the backend: one step, run where the request's weight says.
using Allowed = std::function<std::optional<ApiError>(const nlohmann::json&)>;
// The arguments taken by reference, `notes` among them, are used while this coroutine may be
// suspended, so they must live in the caller's frame until the co_await ends. An error in the
// result means that nothing was sent to the backend.
asio::awaitable<Prepared> prepare_data(const RequestContext& c, const std::string& schema,
                                       const std::string& failure, std::vector<std::string>& notes,
                                       Allowed allowed = {}) {
  // On the pool this takes `c.data` and fills `notes` from another thread. The awaiting coroutine
  // does not touch them until the step has ended, so no lock is needed.
  auto prepare = [&]() -> Prepared {
    nlohmann::json data = take_data(c);
    if (!c.options.strict) {
      if (const auto* s = schema_of(c, schema))
        model::strip_unknown_fields(*c.schema_store, *s, data, notes);
    }
    bool ok = true;
    // Stripping has to come before this: an unknown field is then dropped with a note, where a
    // schema that forbids extra fields would fail the whole request. A strict request skips the
    // stripping and meets the schema as sent.
    const std::string invalid = validation_text(c.schema_store.get(), schema, data, ok);
    if (!ok)
      return api_error(ApiErrorKind::ValidationError, failure + " with invalid data: " + invalid);
    // The role check comes last and sees the data after stripping, so a field that was removed
    // cannot cause a refusal. Invalid data is reported as such before roles are looked at.
    if (allowed) {
      if (auto refused = allowed(data)) return std::unexpected(std::move(*refused));
    }
    // The JSON tree is a local of the step and is freed here, so the text alone is held during the
    // backend call.
    return data_request(data);
  };
  Prepared request;
  // A false light() also proves that `heavy` is set, since in_place answers true for a null pool.
  // The else branch relies on that when it dereferences the pointer.
  if (c.light())
    request = prepare();
  else
    request = co_await c.heavy->on_pool<Prepared>(prepare);
  co_return request;
}

}  // namespace

// `entity` switches between two kinds of read. For a property the roles are settled before the
// call; for an entity `e.operations` is not looked at, and the roles act on the answer by removing
// properties from it.
asio::awaitable<OperationResult> backend_get(const RequestContext& c, const ElementRef& e,
                                             const model::EntityNode* entity,
                                             bool is_meta_property) {
  if (entity == nullptr && !e.operations->get) {
    co_return api_error(ApiErrorKind::OperationNotDefined,
                        "Get operation is not defined for '" + e.name + "'");
  }
  auto schema =
      model::request_schema_name(e.collection, c.params.back(), e.base_schema, ModelOperation::get);
  if (!schema) co_return std::unexpected(schema.error());
  std::string name = *schema;
  // For example, "/net" with sub-entities becomes "/net-nonrec" when the request is not recursive.
  // The same flag is sent to the backend below, so the schema chosen here and the shape asked for
  // must change together.
  if (entity != nullptr && !entity->entities.empty() && !c.options.recursive) name += "-nonrec";
  if (c.authorize && entity == nullptr && !is_meta_property &&
      !model::operation_allows_roles(ModelOperation::get, *e.operations, c.roles)) {
    co_return api_error(ApiErrorKind::AccessDenied, not_allowed(c, "Get", e.name));
  }
  // The handle is tested after the roles, so a user who may not read a property gets AccessDenied
  // even when its backend is missing.
  if (!e.backend) co_return api_error(ApiErrorKind::InternalError, "Backend handler not available");
  util::log_debug(kModel, "Calling Get operation with path: " + e.path_text);
  nlohmann::json request = nlohmann::json::object();
  request["recursive"] = c.options.recursive;
  auto data = co_await call(c, *e.backend, BackendOperation::Get, e.path_text, compact(request));
  if (!data) co_return std::unexpected(data.error());
  // The order matters: the schema describes what the backend sent, so validation comes first. A
  // property removed before it could look like a missing one, and added links could look like
  // unknown fields.
  auto check = [&]() -> OperationResult {
    bool ok = true;
    const std::string invalid = validation_text(c.schema_store.get(), name, *data, ok);
    if (!ok) {
      util::log_error(kModel, "Invalid data from backend for '" + e.name + "' in confunit '" +
                                  e.backend->unit_id + "': " + util::cut_for_log(invalid));
      return api_error(ApiErrorKind::InternalError);
    }
    if (entity != nullptr) {
      if (c.authorize) model::remove_unreadable_properties(*entity, c.roles, *data);
      if (!c.options.recursive) model::add_links(*entity, *data, c.request_path);
    }
    return OperationSuccess{std::move(*data), {}, {}};
  };
  OperationResult result;
  // The weight now includes the answer, so a Get with no body still goes to the pool when its
  // answer is large.
  if (c.light())
    result = check();
  else
    result = co_await c.heavy->on_pool<OperationResult>(check);
  co_return result;
}

asio::awaitable<OperationResult> backend_set(const RequestContext& c, const ElementRef& e,
                                             const model::EntityNode* entity) {
  if (!e.operations->set) {
    co_return api_error(ApiErrorKind::OperationNotDefined,
                        "Set operation is not defined for '" + e.name + "'");
  }
  auto schema =
      model::request_schema_name(e.collection, c.params.back(), e.base_schema, ModelOperation::set);
  if (!schema) co_return std::unexpected(schema.error());
  std::vector<std::string> notes;
  // Left empty when roles are not enforced; prepare_data then skips the check.
  Allowed allowed;
  if (c.authorize) {
    // The check is handed over as a callback because it needs the cleaned body as JSON, which
    // exists just inside prepare_data; what comes back from there is text.
    allowed = [&](const nlohmann::json& data) -> std::optional<ApiError> {
      const bool yes = entity != nullptr ? model::authorize_request_body(*entity, c.roles, data)
                                         : model::operation_allows_roles(ModelOperation::set,
                                                                         *e.operations, c.roles);
      if (yes) return std::nullopt;
      return ApiError{ApiErrorKind::AccessDenied, not_allowed(c, "Set", e.name)};
    };
  }
  const std::string failure = "Trying to set '" + e.name + "'";
  Prepared request = co_await prepare_data(c, *schema, failure, notes, std::move(allowed));
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (!e.backend) co_return api_error(ApiErrorKind::InternalError, "Backend handler not available");
  util::log_debug(kModel, "Calling Set operation with path: " + e.path_text);
  // The answer is looked at for its error alone; any data in it is dropped.
  auto r = co_await call(c, *e.backend, BackendOperation::Set, e.path_text, std::move(*request));
  if (!r) co_return std::unexpected(r.error());
  co_return OperationSuccess{std::nullopt, std::move(notes), {}};
}

// Does its own preparation instead of calling prepare_data, because for a property it strips part
// of the body rather than the whole.
asio::awaitable<OperationResult> backend_add(const RequestContext& c, const ElementRef& e,
                                             bool is_property) {
  if (!e.operations->add) {
    co_return api_error(ApiErrorKind::OperationNotDefined,
                        "Add operation is not defined for '" + e.name + "'");
  }
  auto schema =
      model::request_schema_name(e.collection, c.params.back(), e.base_schema, ModelOperation::add);
  if (!schema) co_return std::unexpected(schema.error());
  std::string name = *schema;
  // The store has no add schema for a property collection: one item (the "-item" read schema)
  // is what an Add of such a property carries.
  if (is_property && schema_of(c, name) == nullptr) {
    // Cuts the leading "/" and the "-add" ending, then builds the item's name: "/net/dns-add" has
    // 12 characters, so 12 - 1 - 4 = 7 of them are kept, "net/dns", which gives "/net/dns-item".
    // It needs a base_schema that starts with "/" and ends in "-add".
    const std::string plain =
        "/" + e.base_schema.substr(1, e.base_schema.size() - 1 - std::string_view("-add").size()) +
        "-item";
    name = plain;
  }
  std::vector<std::string> notes;
  auto prepare = [&]() -> Prepared {
    nlohmann::json data = take_data(c);
    if (!c.options.strict) {
      if (const auto* s = schema_of(c, name)) {
        if (!is_property) {
          // With {"value": {"a": 1, "x": 2}, "k": 3} and a value schema that knows only "a", "x"
          // is removed and "k" stays for validation to judge. The contains tests must come before
          // the lookups, because operator[] on a const JSON object requires the key to exist.
          model::strip_unknown_fields(*c.schema_store, *s, data, notes);
        } else if (data.is_object() && data.contains("value") && s->contains("properties") &&
                   (*s)["properties"].contains("value")) {
          model::strip_unknown_fields(*c.schema_store, (*s)["properties"]["value"], data["value"],
                                      notes);
        }
      }
    }
    bool ok = true;
    const std::string invalid = validation_text(c.schema_store.get(), name, data, ok);
    if (!ok) {
      return api_error(ApiErrorKind::ValidationError,
                       "Trying to add to '" + e.name + "' with invalid data: " + invalid);
    }
    return data_request(data);
  };
  Prepared request;
  if (c.light())
    request = prepare();
  else
    request = co_await c.heavy->on_pool<Prepared>(prepare);
  if (!request) co_return std::unexpected(std::move(request.error()));
  // The roles do not depend on the body here, so the check needs no callback. It comes after
  // validation: a user without the role who sends invalid data gets ValidationError, not
  // AccessDenied.
  if (c.authorize && !model::operation_allows_roles(ModelOperation::add, *e.operations, c.roles)) {
    co_return api_error(ApiErrorKind::AccessDenied, not_allowed(c, "Add", e.name));
  }
  if (!e.backend) co_return api_error(ApiErrorKind::InternalError, "Backend handler not available");
  util::log_debug(kModel, "Calling Add operation with path: " + e.path_text);
  auto r = co_await call(c, *e.backend, BackendOperation::Add, e.path_text, std::move(*request));
  if (!r) co_return std::unexpected(r.error());
  co_return OperationSuccess{std::nullopt, std::move(notes), {}};
}

asio::awaitable<OperationResult> backend_remove(const RequestContext& c, const ElementRef& e) {
  if (!e.operations->remove) {
    co_return api_error(ApiErrorKind::OperationNotDefined,
                        "Remove operation is not defined for '" + e.name + "'");
  }
  // The name itself is not used. The call is made for its error, which refuses an address that
  // Remove cannot take, such as a whole collection.
  auto schema = model::request_schema_name(e.collection, c.params.back(), e.base_schema,
                                           ModelOperation::remove);
  if (!schema) co_return std::unexpected(schema.error());
  if (c.authorize &&
      !model::operation_allows_roles(ModelOperation::remove, *e.operations, c.roles)) {
    co_return api_error(ApiErrorKind::AccessDenied, not_allowed(c, "Remove", e.name));
  }
  if (!e.backend) co_return api_error(ApiErrorKind::InternalError, "Backend handler not available");
  util::log_debug(kModel, "Calling Remove operation with path: " + e.path_text);
  // There is no body to prepare, so the request text is a fixed empty object and no step goes to
  // the pool before the call.
  auto r = co_await call(c, *e.backend, BackendOperation::Remove, e.path_text, "{}");
  if (!r) co_return std::unexpected(r.error());
  co_return OperationSuccess{};
}

asio::awaitable<OperationResult> backend_backup(const model::EntityNode& root,
                                                const RequestContext& c, bool backup_flag) {
  // The handle is tested first here, so a unit without one gives InternalError even when its
  // backup flag is false or the user lacks the Admin role.
  if (!root.backend_handle)
    co_return api_error(ApiErrorKind::InternalError, "Backend handler not available");
  if (!backup_flag) {
    co_return api_error(ApiErrorKind::OperationNotDefined,
                        "Backup operation is not defined for '" + root.name + "'");
  }
  if (c.authorize && !has_admin(c))
    co_return api_error(ApiErrorKind::AccessDenied, not_allowed(c, "Backup", root.name));
  const auto& h = *root.backend_handle;
  util::log_debug(kModel, "Calling Backup operation");
  auto data = co_await call(c, h, BackendOperation::Backup, {}, "{}");
  if (!data) co_return std::unexpected(data.error());
  auto check = [&]() -> OperationResult {
    bool ok = true;
    // This is the same schema reference that backend_restore checks its body against, so both must
    // keep building it from the root's name in the same way.
    const std::string invalid =
        validation_text(c.schema_store.get(), "/" + root.name + "-backup", *data, ok);
    if (!ok) {
      util::log_error(kModel, "Invalid data from backend for confunit '" + h.unit_id +
                                  "': " + util::cut_for_log(invalid));
      return api_error(ApiErrorKind::InternalError);
    }
    return OperationSuccess{std::move(*data), {}, {}};
  };
  OperationResult result;
  if (c.light())
    result = check();
  else
    result = co_await c.heavy->on_pool<OperationResult>(check);
  co_return result;
}

asio::awaitable<OperationResult> backend_restore(const model::EntityNode& root,
                                                 const RequestContext& c, bool backup_flag) {
  if (!root.backend_handle)
    co_return api_error(ApiErrorKind::InternalError, "Backend handler not available");
  if (!backup_flag) {
    co_return api_error(ApiErrorKind::OperationNotDefined,
                        "Restore operation is not defined for '" + root.name + "'");
  }
  const std::string reference = "/" + root.name + "-backup";
  std::vector<std::string> notes;
  const std::string failure = "Trying to restore '" + root.name + "'";
  // No callback is passed, since the Admin test does not look at the body. The data is already
  // taken from the context when that test refuses the user.
  Prepared request = co_await prepare_data(c, reference, failure, notes);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (c.authorize && !has_admin(c))
    co_return api_error(ApiErrorKind::AccessDenied, not_allowed(c, "Restore", root.name));
  const auto& h = *root.backend_handle;
  util::log_debug(kModel, "Calling Restore operation");
  auto r = co_await call(c, h, BackendOperation::Restore, {}, std::move(*request));
  if (!r) co_return std::unexpected(r.error());
  co_return OperationSuccess{std::nullopt, std::move(notes), {}};
}

asio::awaitable<OperationResult> get_unit_data(const model::EntityNode& entity,
                                               const RequestContext& c) {
  // The fields are filled by position. Swapping the name and the path text in ElementRef would
  // still compile and would send the name as the backend path.
  const ElementRef e{entity.backend_handle,
                     entity.name,
                     model::entity_path_text(entity, c.params),
                     entity.collection,
                     model::entity_schema_id(entity, model::SchemaContext::plain),
                     &entity.operations};
  // The co_await keeps `e` alive in this frame while backend_get uses its reference. Returning
  // backend_get's awaitable directly would leave it with a reference to a destroyed local.
  co_return co_await backend_get(c, e, &entity, false);
}

asio::awaitable<OperationResult> trigger_action(const model::ActionNode& action,
                                                const model::UnitModel& unit,
                                                const RequestContext& c) {
  const std::string path = model::path_text(action.path, c.params);
  // Two schemas belong to one action: the set context names the one for the request, the plain
  // context used further down names the one for the answer.
  const std::string request_schema = model::action_schema_id(action, model::SchemaContext::set);
  std::vector<std::string> notes;
  const std::string failure = "Trying to trigger '" + action.name + "'";
  Prepared request = co_await prepare_data(c, request_schema, failure, notes);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (c.authorize &&
      !model::operation_allows_roles(ModelOperation::trigger, action.operations, c.roles)) {
    co_return api_error(ApiErrorKind::AccessDenied, not_allowed(c, "Trigger", action.name));
  }
  if (!action.backend_handle)
    co_return api_error(ApiErrorKind::InternalError, "Backend handler not available");
  const auto& h = *action.backend_handle;
  util::log_debug(kModel, "Calling Trigger operation with path: " + path);
  auto result = co_await call(c, h, BackendOperation::TriggerAction, path, std::move(*request));
  if (!result) co_return std::unexpected(result.error());
  // Moves the answer and the notes into the result, so it can run just once. The answer is
  // validated even when the action declares no response data and it is then dropped.
  auto check = [&]() -> OperationResult {
    bool ok = true;
    const std::string invalid =
        validation_text(c.schema_store.get(),
                        model::action_schema_id(action, model::SchemaContext::plain), *result, ok);
    if (!ok) {
      util::log_error(kModel, "Invalid data from backend for '" + action.name + "' in confunit '" +
                                  unit.id + "': " + util::cut_for_log(invalid));
      return api_error(ApiErrorKind::InternalError);
    }
    OperationSuccess s;
    if (action.response_data_type) s.data = std::move(*result);
    s.information = std::move(notes);
    return s;
  };
  OperationResult checked;
  if (c.light())
    checked = check();
  else
    checked = co_await c.heavy->on_pool<OperationResult>(check);
  co_return checked;
}

}  // namespace vantel_api::rest
