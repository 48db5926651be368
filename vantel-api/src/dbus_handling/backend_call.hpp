#pragma once
// The backend call of every REST operation: one method of the interface com.quarn.Vantel1 at the
// unit's backend, on the service's one bus connection, without a time limit of its own (it ends
// with the backend's reply or with the bus's error), its reply evaluated by
// `evaluate_backend_reply`.
//
// The calls in flight stay below what the bus allows the connection (see call_slots.hpp): a call
// whose backend has no free slot waits, in arrival order, and one whose client goes away while
// it waits leaves the queue without being sent.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "vantel-api/src/dbus_handling/bus.hpp"
#include "vantel-api/src/dbus_handling/call_slots.hpp"
#include "vantel-api/src/dbus_handling/reply.hpp"
#include "vantel-api/src/model/element_tree.hpp"
#include "vantel-api/src/model/unit_map.hpp"

namespace vantel_api::dbus_handling {

// Watches the client of the request while the handle it gives is held: `gone` runs on the
// request's executor once the client has gone away (closed its connection), unless the handle
// has been let go by then. Empty when nothing watches the client.
using ClientGone = std::function<std::shared_ptr<void>(std::function<void()> gone)>;

// The arguments after unit id and major version: the backend path text (not sent by Backup and
// Restore) and the compact JSON request text.
struct BackendRequest {
  BackendOperation op = BackendOperation::Get;
  std::string path;
  std::string request;
};

using BackendResult = std::expected<nlohmann::json, model::errors::ApiError>;

class BackendCalls : public std::enable_shared_from_this<BackendCalls> {
 public:
  // Slots for the calls of `backends` backends below the bus's `reply_limit`, less a margin kept
  // for the service's other calls on the same connection.
  static std::shared_ptr<BackendCalls> create(std::size_t reply_limit, std::size_t backends);
  // The same for the backends of `units` on the bus their handles share (whose limit is read
  // from the bus's configuration, see bus_limits.hpp).
  static std::shared_ptr<BackendCalls> for_units(const model::ModelState& state);

  CallSlots& slots() noexcept { return slots_; }

  // Calls `backend` and decodes the reply; the caller evaluates the body (evaluate_reply_body)
  // where it chooses, as the JSON text of a large answer takes long to parse. A client that goes
  // away while the call waits for a slot ends it with InternalError, nothing sent. Once the call
  // is sent, the request's text is let go of (`request.request` is empty then) and `sent` runs,
  // so that a call that waits long at its backend holds nothing of its request's size.
  boost::asio::awaitable<std::expected<ReplyBody, model::errors::ApiError>> answer(
      const model::BackendHandle& backend, BackendRequest& request, const ClientGone& gone,
      const std::function<void()>& sent = {});

  explicit BackendCalls(std::size_t total, std::size_t backends) : slots_(total, backends) {}

 private:
  CallSlots slots_;
};

}  // namespace vantel_api::dbus_handling
