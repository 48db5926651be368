#include "vantel-api/src/dbus_handling/backend_call.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>

#include "vantel-api/src/dbus_handling/bus_limits.hpp"
#include "vantel-api/src/dbus_handling/bus_watch.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::dbus_handling {
namespace {

namespace asio = boost::asio;
using model::errors::ApiError;
using model::errors::ApiErrorKind;
using BackendReply = base::Result<dbus::Reply>;

constexpr std::string_view kTarget = "vantel_api::dbus_handling";
// Kept free below the bus's limit for the service's own calls on the connection (name requests,
// the bus's process id at start-up).
constexpr std::size_t kMargin = 8;

// Waits in the backend's queue for a slot: true once it holds one. Cancelled through `cancel`
// (its client gone), it leaves the queue and gives false; a slot granted at the same moment is
// given back, as the canceller no longer takes the answer. Grant, withdrawal and cancellation meet
// on the waiting coroutine's executor, one after the other. (No class-type temporaries in co_await
// or co_return here and below: g++ 12 destroys them twice or copies them bitwise in a coroutine
// frame.)
asio::awaitable<bool> queue_for_slot(BackendCalls& owner, const std::string& backend,
                                     asio::cancellation_slot cancel) {
  auto calls = owner.shared_from_this();
  auto initiate = [calls, backend, cancel](auto handler) {
    using Handler = decltype(handler);
    struct Waiting {
      explicit Waiting(Handler h) : handler(std::move(h)) {}
      Handler handler;
      bool cancelled = false;
    };
    auto cancel_slot = cancel;
    auto ex = asio::get_associated_executor(handler);
    auto waiting = std::make_shared<Waiting>(std::move(handler));
    // Exactly one of grant and withdrawal completes: the slots decide under their lock.
    auto complete = [waiting, ex, cancel_slot, calls, backend](bool got) mutable {
      asio::post(ex, [waiting, cancel_slot, calls, backend, got]() mutable {
        if (cancel_slot.is_connected()) cancel_slot.clear();
        if (got && waiting->cancelled) {
          calls->slots().give_back(backend);
          got = false;
        }
        std::move(waiting->handler)(got);
      });
    };
    auto ticket = calls->slots().take_or_wait(backend, [complete]() mutable { complete(true); });
    if (!ticket) {
      complete(true);
      return;
    }
    if (cancel_slot.is_connected()) {
      cancel_slot.assign(
          [calls, backend, t = *ticket, complete, waiting](asio::cancellation_type) mutable {
            waiting->cancelled = true;
            if (calls->slots().withdraw(backend, t)) complete(false);
          });
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      std::move(initiate), asio::use_awaitable);
}

// The request's arguments: unit id, major version, then the path (but for Backup and Restore)
// and the request text, which is let go of once the call is sent (the bus message holds it
// then); `sent` runs then too. The initiation captures plain copies only: g++ 12 frees parameter
// packs and moved init-captures wrongly once they sit in a coroutine frame.
asio::awaitable<BackendReply> send_call(std::shared_ptr<BackendCalls> calls,
                                        const model::BackendHandle& h, BackendRequest& r,
                                        asio::cancellation_slot cancel,
                                        std::function<void()> sent) {
  const model::SharedBusConnection connection = h.connection;
  const dbus::Callee to{h.bus_name, h.object, std::string(interface_name),
                        std::string(backend_method(r.op))};
  const std::string backend = h.bus_name;
  const std::string unit = h.unit_id;
  const std::string version = h.major_version;
  const bool unit_wide = r.op == BackendOperation::Backup || r.op == BackendOperation::Restore;
  const std::string path = r.path;
  auto request = std::make_shared<std::string>();
  request->swap(r.request);
  auto initiate = [calls, connection, to, backend, unit, version, unit_wide, path, request, cancel,
                   sent](auto handler) {
    using Handler = decltype(handler);
    struct Waiting {
      explicit Waiting(Handler h) : handler(std::move(h)) {}
      Handler handler;
      std::atomic<bool> completed{false};
    };
    auto cancel_slot = cancel;
    const auto ex = asio::get_associated_executor(handler);
    auto waiting = std::make_shared<Waiting>(std::move(handler));
    // Exactly once: with the reply, or (cancelled, its client gone) at once, without it.
    auto complete = [waiting, cancel_slot, ex](BackendReply reply, bool cancelled) mutable {
      if (waiting->completed.exchange(true)) return;
      auto resume = [waiting, cancel_slot, reply = std::move(reply)]() mutable {
        if (cancel_slot.is_connected()) cancel_slot.clear();
        std::move(waiting->handler)(std::move(reply));
      };
      // From inside the cancellation handler, which clearing the slot destroys: later.
      if (cancelled)
        asio::post(ex, std::move(resume));
      else
        asio::dispatch(ex, std::move(resume));
    };
    if (cancel_slot.is_connected()) {
      cancel_slot.assign([complete](asio::cancellation_type) mutable {
        complete(base::fail("its client has gone away"), true);
      });
    }
    // The slot is the bus's until the reply (or the bus's error) is here, whether or not anyone
    // still waits for it.
    auto done = [complete, calls, backend](BackendReply reply) mutable {
      calls->slots().give_back(backend);
      complete(std::move(reply), false);
    };
    auto let_go = [&request, &sent] {
      std::string().swap(*request);
      if (sent) sent();
    };
    if (!connection) {
      let_go();
      done(base::fail("no bus connection"));
      return;
    }
    // The reply is read on the worker that serves the request, where the request goes on.
    const auto watch = bus_watch_for(ex, *connection);
    auto result = unit_wide ? connection->callAsyncOn(watch, to, dbus::kNoTimeout, done, unit,
                                                      version, *request)
                            : connection->callAsyncOn(watch, to, dbus::kNoTimeout, done, unit,
                                                      version, path, *request);
    let_go();
    if (!result) done(std::unexpected(result.error()));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(BackendReply)>(
      std::move(initiate), asio::use_awaitable);
}

// What the watch of a request's client tells its backend call, and the watch itself.
struct ClientLeft {
  bool gone = false;
  asio::cancellation_signal signal;
  std::shared_ptr<void> watch;  // held as long as the call may wait
  explicit ClientLeft(const ClientGone& client_gone) {
    if (!client_gone) return;
    watch = client_gone([this] {
      gone = true;
      signal.emit(asio::cancellation_type::terminal);
    });
  }
  ClientLeft(const ClientLeft&) = delete;
  ClientLeft& operator=(const ClientLeft&) = delete;
  // Where the waits hear of it; an unconnected slot when nothing watches the client.
  asio::cancellation_slot slot() { return watch ? signal.slot() : asio::cancellation_slot(); }
};

}  // namespace

std::shared_ptr<BackendCalls> BackendCalls::create(std::size_t reply_limit, std::size_t backends) {
  const std::size_t margin = std::min(kMargin, reply_limit / 2);
  return std::make_shared<BackendCalls>(reply_limit - margin, backends);
}

std::shared_ptr<BackendCalls> BackendCalls::for_units(const model::ModelState& state) {
  std::set<std::string> names;
  for (const auto& [key, unit] : state.units) {
    if (unit.root.backend_handle) names.insert(unit.root.backend_handle->bus_name);
  }
  const std::size_t limit =
      state.connection ? bus_reply_limit(*state.connection) : default_reply_limit;
  return create(limit, names.size());
}

asio::awaitable<std::expected<ReplyBody, ApiError>> BackendCalls::answer(
    const model::BackendHandle& h, BackendRequest& r, const ClientGone& gone,
    const std::function<void()>& sent) {
  auto self = shared_from_this();
  const std::string& backend = h.bus_name;
  // The client's going away, told by its watch, ends the wait for a slot (the call is not sent)
  // or for the reply (the reply, when it comes, frees the slot). Both waits run on this
  // coroutine's executor, where the watch tells it.
  ClientLeft left(gone);
  const asio::cancellation_slot cancel = left.slot();
  bool granted = slots_.try_take(backend);
  if (!granted) granted = co_await queue_for_slot(*this, backend, cancel);
  if (granted && left.gone) {
    // Gone between the grant and the send.
    slots_.give_back(backend);
    granted = false;
  }
  if (!granted) {
    util::log_debug(kTarget, "Call to the backend of confunit '" + h.unit_id +
                                 "' not sent: its client has gone away");
    std::expected<ReplyBody, ApiError> failed =
        std::unexpected(ApiError{ApiErrorKind::InternalError, ""});
    co_return failed;
  }
  BackendReply reply = co_await send_call(self, h, r, cancel, sent);
  left.watch.reset();
  if (!reply && left.gone) {
    util::log_debug(kTarget, "Reply of the backend of confunit '" + h.unit_id +
                                 "' not awaited: its client has gone away");
    std::expected<ReplyBody, ApiError> failed =
        std::unexpected(ApiError{ApiErrorKind::InternalError, ""});
    co_return failed;
  }
  std::expected<ReplyBody, ApiError> body = read_backend_reply(h.unit_id, std::move(reply));
  co_return body;
}

}  // namespace vantel_api::dbus_handling
