/*
 * Answers REST requests below /config/rest/ by turning them into backend operations on the device,
 * an entity, a property or an action. GET, PUT, POST and DELETE start with common_checks, which
 * yields the context and the parsed target; PUT and POST then parse the body and put its "data"
 * value into the context. The kind of target picks the operation, whose OperationResult becomes an
 * envelope, written in place or on the pool. Work on the whole device goes unit by unit and
 * reports a unit's failure as a warning. add_rest_routes binds the handlers to the router.
 */
#include "vantel-api/src/rest/handlers.hpp"

#include <map>

#include "vantel-api/src/model/model_operations.hpp"
#include "vantel-api/src/model/request_validation.hpp"
#include "vantel-api/src/rest/envelope.hpp"
#include "vantel-api/src/rest/operations.hpp"
#include "vantel-api/src/rest/uri.hpp"
#include "vantel-api/src/rest/user.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::rest {
namespace {

using server::router::Response;
namespace http = server::router::http;
constexpr std::string_view kModel = "vantel_api::model";

// What every handler reads before it looks at the method: user, URL, options and path.
struct Common {
  RequestContext context;
  RestTarget target;
  // Filled while the query options are parsed; a success envelope carries them in front of the
  // result's own information.
  std::vector<std::string> notes;
};

// The first check that fails decides the answer, so the order is visible to clients: user,
// anonymous access, URI, query options, path. A request with both a refused user and a bad path
// gets the user error. Apart from params, which parse_rest_path receives to fill, the context is
// set up only after the last check has passed.
std::expected<Common, Response> common_checks(const RouteRequest& request, const RestState& state) {
  auto user = read_remote_user(request.message, state.authorize, state.group_file);
  if (!user) return std::unexpected(std::move(user.error()));
  if (auto r = block_anonymous_user(user->user); !r) return std::unexpected(std::move(r.error()));
  // Only a view into the request's message, so the target must not change while it is in use;
  // request_path below takes a copy.
  const std::string_view target(request.message.target().data(), request.message.target().size());
  auto url = check_request_uri(target);
  if (!url) return std::unexpected(std::move(url.error()));
  std::vector<std::string> notes;
  auto options = parse_query_options(*url, notes);
  if (!options) return std::unexpected(std::move(options.error()));
  RequestContext context;
  auto rest_target = parse_rest_path(state.model->units, *url, context.params);
  if (!rest_target) return std::unexpected(std::move(rest_target.error()));
  context.user = std::move(user->user);
  context.roles = std::move(user->roles);
  context.authorize = state.authorize;
  context.options = *options;
  context.calls = state.calls;
  context.client_gone = request.client_gone;
  context.let_go_of_body = request.let_go_of_body;
  context.heavy = state.heavy;
  *context.weight = request.message.body().size();
  std::string_view path = server::router::target_path(target);
  context.request_path = path.empty() ? "/" : std::string(path);
  // A target type without a `unit` member gives nullptr and leaves schema_store as it was. The
  // device-wide functions set it for each unit on their own copy of the context.
  if (const model::UnitModel* unit = std::visit(
          [](const auto& t) -> const model::UnitModel* {
            if constexpr (requires { t.unit; }) return t.unit;
            return nullptr;
          },
          *rest_target)) {
    context.schema_store = unit->schema_store;
  }
  return Common{std::move(context), std::move(*rest_target), std::move(notes)};
}

// The envelope of a large result, written on the pool (see heavy_steps.hpp); a small one
// (RequestContext::light) is written in place.
asio::awaitable<Response> answer_on_pool(const RequestContext& c, const OperationResult& result,
                                         bool created, const std::vector<std::string>& notes) {
  // Captures by reference, including the parameter `created`. This holds because the coroutine
  // awaits the pool, so its frame and the objects of the awaiting handler stay alive until the
  // envelope is written.
  std::function<Response()> write = [&] { return success_response(result, created, notes); };
  Response response = co_await c.heavy->on_pool(std::move(write));
  co_return response;
}

// The request body as a JSON object, parsed where its size says; the text is let go then.
asio::awaitable<std::expected<nlohmann::json, Response>> json_object(RouteRequest& request,
                                                                     const RequestContext& c) {
  auto parse = [&request] { return extract_json_body(read_json_body(request)); };
  using Parsed = std::expected<nlohmann::json, Response>;
  Parsed object;
  if (in_place(c.heavy.get(), request.message.body().size()))
    object = parse();
  else
    object = co_await c.heavy->on_pool<Parsed>(parse);
  // Swapping with an empty temporary gives the memory back, where clear() could keep the capacity.
  // The parsed value owns its strings, so nothing needs the text any more. common_checks has
  // already stored the body size in the context's weight; after this line the size reads as zero.
  std::string().swap(request.message.body());
  co_return object;
}

Response mismatch(RequestType type) {
  return error_response(ApiErrorKind::InvalidHTTPMethod, method_not_mapped_text(type));
}

bool has_role(const std::vector<model::CMLRole>& roles, model::CMLRole role) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

std::string unit_name(const model::UnitModel& unit) { return unit.root.name; }

// The result keeps the address of e.operations, so the model node must outlive it. `sc` selects
// the schema id: PUT passes set, POST add and DELETE plain.
ElementRef entity_ref(const model::EntityNode& e, const RequestContext& c,
                      model::SchemaContext sc) {
  return ElementRef{e.backend_handle,
                    e.name,
                    model::entity_path_text(e, c.params),
                    e.collection,
                    model::entity_schema_id(e, sc),
                    &e.operations};
}
// The counterpart of entity_ref for a property, with the same lifetime rule. GET uses it too, with
// the plain schema.
ElementRef property_ref(const model::PropertyNode& p, const RequestContext& c,
                        model::SchemaContext sc) {
  return ElementRef{p.backend_handle,
                    p.name,
                    model::property_path_text(p, c.params),
                    p.collection,
                    model::property_schema_id(p, sc),
                    &p.operations};
}

// The detail of an internal error is replaced by a fixed text and so stays out of the warnings
// sent to the client. Other codes give their detail alone, without the table text, since the
// warning already says which step failed on which unit.
std::string failure_text(const ApiError& e) {
  return e.code == ApiErrorCode(ApiErrorKind::InternalError) ? std::string("Internal error")
                                                             : e.detail;
}

// The device-wide read or backup: one unit after the other, each failure a warning.
asio::awaitable<OperationResult> device_loop(const RestState& state, const RequestContext& context,
                                             bool backup) {
  // A success from the start, and nothing in the loop changes that: even if each unit fails, the
  // client gets a success envelope with one warning per failed unit.
  OperationSuccess result;
  // Starts as an object, so that "data" is {} and not null when no unit contributes anything.
  nlohmann::json data = nlohmann::json::object();
  for (const auto& [key, unit] : state.model->units) {
    if (unit.state == model::CMLState::Alpha) {
      util::log_debug(kModel, "Skipping CU unit " + unit.id + " - it is in alpha state");
      continue;
    }
    // Left out without a warning, whereas device_restore does warn when the client sent data for
    // such a unit.
    if (backup && !unit.backup_restore) continue;
    // A copy for each unit, because the schema store differs between units and must not carry over
    // from one to the next.
    RequestContext c = context;
    c.schema_store = unit.schema_store;
    // (co_await stays out of conditional expressions: g++ 12 miscompiles it there.)
    OperationResult r;
    if (backup) {
      r = co_await backend_backup(unit.root, c, unit.backup_restore);
    } else {
      r = co_await get_unit_data(unit.root, c);
    }
    if (r) {
      // A unit that succeeds without data gets no key at all, rather than a null.
      if (r->data) data[unit_name(unit)] = std::move(*r->data);
      result.information.insert(result.information.end(), r->information.begin(),
                                r->information.end());
      result.warnings.insert(result.warnings.end(), r->warnings.begin(), r->warnings.end());
    } else {
      result.warnings.push_back((backup ? "Failed to backup " : "Failed to get ") +
                                unit_name(unit) + ": " + failure_text(r.error()));
    }
  }
  result.data = std::move(data);
  co_return result;
}

asio::awaitable<OperationResult> device_restore(const RestState& state,
                                                const RequestContext& context) {
  // Comes before the data is looked at, so a user without the Admin role gets no validation
  // messages. With authorization switched off, roles are not asked for.
  if (state.authorize && !has_role(context.roles, model::CMLRole::Admin)) {
    co_return api_error(ApiErrorKind::AccessDenied,
                        "User '" + context.user + "' is not allowed to restore the device");
  }
  // Built at the first restore that gets this far and shared by later ones. The language makes the
  // initialization of a local static happen once, even when requests arrive on several threads.
  static const auto device_store = [] {
    auto s = model::SchemaStore::create(nlohmann::json{{"device", model::device_schema(true)}});
    return std::make_shared<const model::SchemaStore>(std::move(*s));
  }();
  // The data is taken out and the member reset before the loop copies the context; otherwise each
  // unit's copy would start with what is left of the whole document. The caller's context has no
  // data afterwards, even though it is passed as const.
  nlohmann::json data = context.data ? std::move(*context.data) : nlohmann::json();
  context.data.reset();
  auto check = [&]() -> OperationResult {
    if (auto v = model::validate_with_schema(*device_store, "/device", data); !v) {
      return api_error(ApiErrorKind::ValidationError,
                       "Trying to restore device with invalid data: " + v.error().text());
    }
    return OperationSuccess{};
  };
  OperationResult valid;
  if (context.light())
    valid = check();
  else
    valid = co_await context.heavy->on_pool<OperationResult>(check);
  // The device-level check covers the whole document, and a failure returns before the first unit
  // is touched.
  if (!valid) co_return valid;
  OperationSuccess result;
  // Follows the order of the model's units, not that of the keys sent. A unit that the data does
  // not mention is left alone.
  for (const auto& [key, unit] : state.model->units) {
    const std::string name = unit_name(unit);
    const auto member = data.find(name);
    if (member == data.end()) continue;
    if (!unit.backup_restore) {
      result.warnings.push_back("Configuration unit " + name + " does not support backup/restore");
    } else {
      RequestContext c = context;
      c.schema_store = unit.schema_store;
      c.data = std::move(*member);
      // A failure here becomes a warning and the loop goes on; units restored before it are not
      // rolled back by this function.
      OperationResult r = co_await backend_restore(unit.root, c, unit.backup_restore);
      if (r) {
        result.information.insert(result.information.end(), r->information.begin(),
                                  r->information.end());
        result.warnings.insert(result.warnings.end(), r->warnings.begin(), r->warnings.end());
      } else {
        result.warnings.push_back("Failed to restore " + name + ": " + failure_text(r.error()));
      }
    }
    // Handled names are removed, also those that only gave a warning, so whatever remains after
    // the loop names no unit of the model. With units A and B and data for A and X, A is restored,
    // B is skipped and X ends as "Configuration unit X does not exist".
    data.erase(name);
  }
  for (const auto& [name, value] : data.items()) {
    result.warnings.push_back("Configuration unit " + name + " does not exist");
  }
  co_return result;
}

}  // namespace

asio::awaitable<Response> rest_get(RouteRequest& request, const RestState& state) {
  auto common = common_checks(request, state);
  if (!common) co_return std::move(common.error());
  RequestContext& c = common->context;
  OperationResult result;
  // This pointer and those in the branches below point into common->target, which lives in the
  // coroutine frame and so stays valid across the awaits.
  if (const auto* d = std::get_if<DeviceTarget>(&common->target)) {
    if (d->type == RequestType::Restore) co_return mismatch(d->type);
    // The role test for a device-wide backup comes before the first unit is read. It applies only
    // with authorization switched on.
    if (d->type == RequestType::Backup && state.authorize &&
        !has_role(c.roles, model::CMLRole::Admin)) {
      co_return error_response(ApiErrorKind::AccessDenied,
                               "User '" + c.user + "' is not allowed to backup the device");
    }
    result = co_await device_loop(state, c, d->type == RequestType::Backup);
  } else if (const auto* e = std::get_if<EntityTarget>(&common->target)) {
    if (e->type == RequestType::Restore) co_return mismatch(e->type);
    if (e->type == RequestType::Backup) {
      result = co_await backend_backup(*e->entity, c, e->unit->backup_restore);
    } else {
      result = co_await get_unit_data(*e->entity, c);
    }
  } else if (const auto* p = std::get_if<PropertyTarget>(&common->target)) {
    const ElementRef element = property_ref(*p->property, c, model::SchemaContext::plain);
    result = co_await backend_get(c, element, nullptr, p->property->is_meta_property);
  } else {
    // Only an action is left at this point, and an action cannot be read.
    co_return mismatch(RequestType::Action);
  }
  Response response;
  if (c.light())
    response = success_response(result, false, common->notes);
  else
    response = co_await answer_on_pool(c, result, false, common->notes);
  co_return response;
}

asio::awaitable<Response> rest_put(RouteRequest& request, const RestState& state) {
  auto common = common_checks(request, state);
  if (!common) co_return std::move(common.error());
  RequestContext& c = common->context;
  const RestTarget& target = common->target;
  // Refused before the body is parsed. The same refusal for an entity's backup comes after it, so
  // a PUT there with a broken body gets the body error first.
  if (const auto* d = std::get_if<DeviceTarget>(&target); d && d->type != RequestType::Restore) {
    co_return mismatch(d->type);
  }
  auto object = co_await json_object(request, c);
  if (!object) co_return std::move(object.error());
  const auto* action = std::get_if<ActionTarget>(&target);
  // An action that takes no request data may be called with {}, and its data is then null. If the
  // action does declare a data type, a missing "data" is an error; a "data" member sent without
  // need is still taken and passed on.
  if (action && !action->action->request_data_type && !object->contains("data")) {
    c.data = nlohmann::json();
  } else {
    auto data = take_data_field(*object);
    if (!data) co_return std::move(data.error());
    c.data = std::move(*data);
  }
  OperationResult result;
  // Only a restore can get here, since other device requests were refused above.
  if (std::holds_alternative<DeviceTarget>(target)) {
    result = co_await device_restore(state, c);
  } else if (const auto* e = std::get_if<EntityTarget>(&target)) {
    if (e->type == RequestType::Backup) co_return mismatch(e->type);
    if (e->type == RequestType::Restore) {
      result = co_await backend_restore(*e->entity, c, e->unit->backup_restore);
    } else {
      const ElementRef element = entity_ref(*e->entity, c, model::SchemaContext::set);
      result = co_await backend_set(c, element, e->entity);
    }
  } else if (const auto* p = std::get_if<PropertyTarget>(&target)) {
    const ElementRef element = property_ref(*p->property, c, model::SchemaContext::set);
    result = co_await backend_set(c, element, nullptr);
  } else {
    // `action` is not null here, because device, entity and property targets have been handled by
    // the branches above.
    result = co_await trigger_action(*action->action, *action->unit, c);
  }
  Response response;
  if (c.light())
    response = success_response(result, false, common->notes);
  else
    response = co_await answer_on_pool(c, result, false, common->notes);
  co_return response;
}

asio::awaitable<Response> rest_post(RouteRequest& request, const RestState& state) {
  auto common = common_checks(request, state);
  if (!common) co_return std::move(common.error());
  RequestContext& c = common->context;
  const RestTarget& target = common->target;
  // Nothing can be added to the device or to an action, so both are refused before the body is
  // parsed. An entity target of another type than Normal is refused only after the body and its
  // "data" were accepted.
  if (const auto* d = std::get_if<DeviceTarget>(&target)) co_return mismatch(d->type);
  if (std::holds_alternative<ActionTarget>(target)) co_return mismatch(RequestType::Action);
  auto object = co_await json_object(request, c);
  if (!object) co_return std::move(object.error());
  auto data = take_data_field(*object);
  if (!data) co_return std::move(data.error());
  c.data = std::move(*data);
  OperationResult result;
  if (const auto* e = std::get_if<EntityTarget>(&target)) {
    if (e->type != RequestType::Normal) co_return mismatch(e->type);
    const ElementRef element = entity_ref(*e->entity, c, model::SchemaContext::add);
    result = co_await backend_add(c, element, false);
  } else {
    // std::get throws when the variant holds another type; device, action and entity have been
    // dealt with by now, so a property is what remains.
    const auto& p = std::get<PropertyTarget>(target);
    const ElementRef element = property_ref(*p.property, c, model::SchemaContext::add);
    result = co_await backend_add(c, element, true);
  }
  // Passing true below gives 201 for a successful add; the other handlers pass false and answer
  // 200.
  Response response;
  if (c.light())
    response = success_response(result, true, common->notes);
  else
    response = co_await answer_on_pool(c, result, true, common->notes);
  co_return response;
}

// Goes straight from the target to backend_remove: no body is parsed and no data is put into the
// context. Only a Normal entity or a property can be removed.
asio::awaitable<Response> rest_delete(RouteRequest& request, const RestState& state) {
  auto common = common_checks(request, state);
  if (!common) co_return std::move(common.error());
  RequestContext& c = common->context;
  const RestTarget& target = common->target;
  if (const auto* d = std::get_if<DeviceTarget>(&target)) co_return mismatch(d->type);
  OperationResult result;
  if (const auto* e = std::get_if<EntityTarget>(&target)) {
    if (e->type != RequestType::Normal) co_return mismatch(e->type);
    const ElementRef element = entity_ref(*e->entity, c, model::SchemaContext::plain);
    result = co_await backend_remove(c, element);
  } else if (const auto* p = std::get_if<PropertyTarget>(&target)) {
    const ElementRef element = property_ref(*p->property, c, model::SchemaContext::plain);
    result = co_await backend_remove(c, element);
  } else {
    co_return mismatch(RequestType::Action);
  }
  Response response;
  if (c.light())
    response = success_response(result, false, common->notes);
  else
    response = co_await answer_on_pool(c, result, false, common->notes);
  co_return response;
}

// Reads neither the user nor the path, so the answer is the same for each caller and needs no
// shared state.
asio::awaitable<Response> rest_method_fallback(RouteRequest&) {
  co_return error_response(ApiErrorKind::InvalidHTTPMethod,
                           "This HTTP method is not mapped to any operation");
}

void add_rest_routes(server::router::Router& router, std::shared_ptr<const RestState> state) {
  if (!state->calls && state->model) {
    // The state is const and may be shared with others, so the calls are added to a copy and the
    // caller's object stays unchanged. Handlers then copy the `calls` member into each context,
    // which lets requests use the set made here.
    auto with_calls = std::make_shared<RestState>(*state);
    with_calls->calls = dbus_handling::BackendCalls::for_units(*state->model);
    state = std::move(with_calls);
  }
  // A handler that throws answers as for any other internal error.
  constexpr auto internal_error = [] { return error_response(ApiErrorKind::InternalError, ""); };
  // Going over the limit does not skip the handler's own checks: user, URI and content type are
  // still judged first, and read_json_body then reports RequestTooLarge.
  const server::router::RouteOptions limited{1'000'000, internal_error};
  // DELETE carries no data and the fallback only refuses the method: their bodies are not read.
  const server::router::RouteOptions body_not_read{std::nullopt, internal_error};
  const std::string pattern = "/config/rest/*path";
  // Each lambda holds its own shared_ptr to the state. The handlers are coroutines that take
  // *state by reference, so the stored lambda has to outlive any request that is still suspended.
  router.add(
      pattern, {http::verb::get}, [state](RouteRequest& r) { return rest_get(r, *state); },
      limited);
  router.add(
      pattern, {http::verb::put}, [state](RouteRequest& r) { return rest_put(r, *state); },
      limited);
  router.add(
      pattern, {http::verb::post}, [state](RouteRequest& r) { return rest_post(r, *state); },
      limited);
  router.add(
      pattern, {http::verb::delete_}, [state](RouteRequest& r) { return rest_delete(r, *state); },
      body_not_read);
  // Takes what the four routes above do not, for the same pattern. The lambda captures nothing, as
  // the refusal depends on neither model nor user.
  router.fallback(
      pattern, [](RouteRequest& r) { return rest_method_fallback(r); }, body_not_read);
}

}  // namespace vantel_api::rest
