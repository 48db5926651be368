#include "vantel-api/src/notification_handling/ws_endpoint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>

#include <mutex>

#include "vantel-api/src/notification_handling/filters.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::notification_handling {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using server::router::Response;
using server::router::RouteRequest;

constexpr std::string_view kTarget = "vantel_api::notification_handling";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";

Response plain(http::status status, std::string text) {
  return server::router::text_response(status, kPlain, std::move(text));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first header of that name, as the WebSocket layer reads it too.
std::optional<std::string_view> header(const server::router::RequestMessage& m, http::field f) {
  const auto it = m.find(f);
  if (it == m.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

bool has_token(std::optional<std::string_view> value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  for (;;) {
    const std::size_t comma = rest.find(',');
    if (beast::iequals(trim(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// The filter table of one session, read by its send task.
struct SharedTable {
  std::mutex mutex;
  Subscriptions filters;
};

// Raised when a session starts, lowered exactly once when it ends, never below zero.
class SessionCount {
 public:
  explicit SessionCount(SessionCounter counter) : counter_(std::move(counter)) {
    counter_->fetch_add(1, std::memory_order_relaxed);
  }
  SessionCount(const SessionCount&) = delete;
  SessionCount& operator=(const SessionCount&) = delete;
  ~SessionCount() {
    auto v = counter_->load(std::memory_order_relaxed);
    while (v > 0 && !counter_->compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
    }
  }

 private:
  SessionCounter counter_;
};

template <class WS>
asio::awaitable<void> notification_send_task(std::shared_ptr<WS> ws,
                                             std::shared_ptr<BroadcastChannel::Receiver> rx,
                                             std::shared_ptr<SharedTable> table) {
  for (;;) {
    auto got = co_await rx->recv();
    if (const auto* lagged = std::get_if<Lagged>(&got)) {
      util::log_error(kTarget,
                      "Client disconnected, error parsing header: " + receive_error_text(*lagged));
      co_return;
    }
    if (const auto* closed = std::get_if<Closed>(&got)) {
      util::log_error(kTarget,
                      "Client disconnected, error parsing header: " + receive_error_text(*closed));
      co_return;
    }
    const auto* item = std::get_if<BroadcastChannel::Item>(&got);
    if (item == nullptr) co_return;  // aborted by the session
    for (const PreparedUpdate& prepared : **item) {
      bool pass = false;
      {
        std::lock_guard lock(table->mutex);
        pass = filters_pass(table->filters, prepared.update.obj_type, prepared.match_text);
      }
      if (!pass) continue;
      beast::error_code ec;
      // The item holds the message until this write is done.
      co_await ws->async_write(asio::buffer(prepared.message),
                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        util::log_debug(kTarget, "Client disconnected");
        co_return;
      }
    }
  }
}

template <class WS>
asio::awaitable<void> notification_receive_task(std::shared_ptr<WS> ws) {
  for (;;) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) {
      util::log_debug(kTarget, "Client disconnected, will be removed");
      co_return;
    }
    if (ec) co_return;
    if (ws->got_text()) {
      util::log_debug(kTarget, "Message: " + beast::buffers_to_string(buffer.data()));
    } else {
      util::log_info(kTarget, "Unsupported message type. Only Text and Close are supported");
    }
  }
}

template <class Stream>
asio::awaitable<void> notification_session(std::shared_ptr<websocket::stream<Stream>> ws,
                                           server::router::RequestMessage request,
                                           std::shared_ptr<NotificationState> state,
                                           std::shared_ptr<Subscriptions> handed) {
  using WS = websocket::stream<Stream>;
  beast::get_lowest_layer(*ws).expires_never();
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(http::field::server); }));
  ws->read_message_max(max_message_bytes);
  beast::error_code ec;
  co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // the client went away: no session

  auto table = std::make_shared<SharedTable>();
  {
    std::lock_guard lock(table->mutex);
    table->filters = std::move(*handed);
  }
  SessionCount count(state->sessions);
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<BroadcastChannel::Receiver> rx = state->channel->subscribe(executor);
  ws->text(true);
  ws->control_callback([](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) {
      util::log_info(kTarget, "Unsupported message type. Only Text and Close are supported");
    }
  });

  // Both tasks run on this session's strand; the first to end has the other one stopped.
  auto ended = std::make_shared<int>(0);
  auto wake = std::make_shared<asio::steady_timer>(executor);
  auto on_end = [ended, wake](std::exception_ptr) {
    ++*ended;
    wake->cancel();
  };
  asio::co_spawn(executor, notification_send_task<WS>(ws, rx, table), on_end);
  asio::co_spawn(executor, notification_receive_task<WS>(ws), on_end);
  while (*ended == 0) {
    wake->expires_at(asio::steady_timer::time_point::max());
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  rx->cancel();
  beast::get_lowest_layer(*ws).socket().close(ec);
  while (*ended < 2) {
    wake->expires_at(asio::steady_timer::time_point::max());
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

template <class Stream>
void start_session(Stream stream, server::router::RequestMessage request,
                   std::shared_ptr<NotificationState> state, std::shared_ptr<Subscriptions> table) {
  auto strand = asio::make_strand(stream.get_executor());
  auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
  asio::co_spawn(strand,
                 notification_session<Stream>(std::move(ws), std::move(request), std::move(state),
                                              std::move(table)),
                 asio::detached);
}

}  // namespace

Response notification_ws_handler(const RouteRequest& request,
                                 const std::shared_ptr<NotificationState>& state, bool authorize,
                                 std::string_view group_file) {
  const auto& m = request.message;
  if (m.method() != http::verb::get) {
    return plain(http::status::method_not_allowed, "Request method must be `GET`");
  }
  if (!has_token(header(m, http::field::connection), "upgrade")) {
    return plain(http::status::bad_request, "Connection header did not include 'upgrade'");
  }
  const auto upgrade = header(m, http::field::upgrade);
  if (!upgrade || !beast::iequals(*upgrade, "websocket")) {
    return plain(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
  }
  const auto version = header(m, http::field::sec_websocket_version);
  if (!version || *version != "13") {
    return plain(http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
  }
  const auto key = header(m, http::field::sec_websocket_key);
  if (!key) return plain(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
  // What the WebSocket layer would still refuse: it could not take the connection over.
  if (m.version() < 11 || m.find(http::field::host) == m.end() || key->empty() ||
      key->size() > 24) {
    return plain(http::status::upgrade_required,
                 "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  if (authorize) {
    auto user = rest::read_remote_user(m, true, group_file);
    if (!user) return plain(http::status::internal_server_error, "Internal error");
    if (!rest::block_anonymous_user(user->user)) {
      return plain(http::status::unauthorized, "Anonymous access denied");
    }
  }
  if (state->sessions->load(std::memory_order_relaxed) > max_sessions) {
    return plain(http::status::conflict, "Max number of sessions exceeded");
  }
  const std::string_view target(m.target().data(), m.target().size());
  std::optional<std::string_view> query;
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
  }
  auto table = build_filter_table(query);
  if (!table) return plain(http::status::bad_request, table.error().text);

  Response response;
  auto filters = std::make_shared<Subscriptions>(std::move(*table));
  response.upgrade = [state, filters](server::router::RequestMessage req,
                                      server::router::AnyStream stream) {
    std::visit(
        [&](auto& s) {
          using S = std::decay_t<decltype(s)>;
          start_session<S>(std::move(s), std::move(req), state, filters);
        },
        stream);
  };
  return response;
}

void add_notification_routes(server::router::Router& router,
                             std::shared_ptr<NotificationState> state, bool authorize) {
  router.add(std::string(notification_route), {http::verb::get},
             [state, authorize](RouteRequest& req) -> asio::awaitable<Response> {
               co_return notification_ws_handler(req, state, authorize);
             });
}

}  // namespace vantel_api::notification_handling
