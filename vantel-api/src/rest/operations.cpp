#include "vantel-api/src/rest/operations.hpp"

namespace vantel_api::rest {
namespace {

OperationResult not_available() { return api_error(ApiErrorKind::InternalError, "Backend forwarding is not available yet"); }

}  // namespace

boost::asio::awaitable<OperationResult> backend_get(const RequestContext&, const ElementRef&, const model::EntityNode*,
                                                    bool) {
  co_return not_available();
}
boost::asio::awaitable<OperationResult> backend_set(const RequestContext&, const ElementRef&, const model::EntityNode*) {
  co_return not_available();
}
boost::asio::awaitable<OperationResult> backend_add(const RequestContext&, const ElementRef&, bool) {
  co_return not_available();
}
boost::asio::awaitable<OperationResult> backend_remove(const RequestContext&, const ElementRef&) {
  co_return not_available();
}
boost::asio::awaitable<OperationResult> backend_backup(const model::EntityNode&, const RequestContext&, bool) {
  co_return not_available();
}
boost::asio::awaitable<OperationResult> backend_restore(const model::EntityNode&, const RequestContext&, bool) {
  co_return not_available();
}
boost::asio::awaitable<OperationResult> get_unit_data(const model::EntityNode&, const RequestContext&) {
  co_return not_available();
}
boost::asio::awaitable<OperationResult> trigger_action(const model::ActionNode&, const model::UnitModel&,
                                                       const RequestContext&) {
  co_return not_available();
}

}  // namespace vantel_api::rest
