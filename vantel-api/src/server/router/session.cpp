#include "vantel-api/src/server/router/session.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "vantel-api/src/server/router/client_watch.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::server::router {
namespace {

// What one read of a waiting connection asks for.
constexpr std::size_t kReadSize = 64 * 1024;

constexpr std::string_view kServer = "vantel_api::server";

// Beast keeps the name and the value of a field (with two more bytes) in 16-bit lengths and
// throws for a longer one, out of the reading operation and into the thread that runs it.
constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

// Refuses a field too long to be kept as over the header limit, before it is stored; the same
// goes for the fields of a chunked body's trailer.
class RequestParser : public http::request_parser<http::string_body> {
  void on_field_impl(http::field name, beast::string_view name_text, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_text.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, name_text, value);
  }
};

// Whether the bytes that wait to be parsed of a chunked body are its last chunk and trailer
// (with the line end of the chunk before): "0", any more zeros, then no other hex digit.
bool at_last_chunk(const beast::flat_buffer& buffer) {
  const auto data = buffer.cdata();
  std::string_view rest(static_cast<const char*>(data.data()), data.size());
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  const std::size_t zeros = rest.find_first_not_of('0');
  if (zeros == 0 || zeros == std::string_view::npos) return false;
  return !std::isxdigit(static_cast<unsigned char>(rest[zeros]));
}

// The web server in front names the user in X-Remote-User, and a name the service cannot use is
// for the handler to answer (500, logged), not a malformed request. When the parser stops at
// that field (the field is the first of the bytes left to parse) for a control character in its
// value, the control characters (but CR and LF, which end the field) are turned into a byte the
// parser takes and no user name may hold, 0xFF, and the header can be parsed on. True when
// something was turned.
bool mask_remote_user_controls(beast::flat_buffer& buffer) {
  static constexpr std::string_view kName = "x-remote-user:";
  const auto data = buffer.data();
  char* p = static_cast<char*>(data.data());
  const std::size_t n = data.size();
  if (n < kName.size() || !beast::iequals(beast::string_view(p, kName.size()), kName)) return false;
  bool masked = false;
  for (std::size_t i = kName.size(); i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '\r') {
      // A line that goes on in the next one (obsolete folding) is the same field.
      if (i + 2 < n && p[i + 1] == '\n' && (p[i + 2] == ' ' || p[i + 2] == '\t')) {
        i += 2;
        continue;
      }
      break;
    }
    if (c == '\n') break;
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      p[i] = '\xff';
      masked = true;
    }
  }
  return masked;
}

bool has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

bool expects_continue(const RequestMessage& m) {
  const auto it = m.find(http::field::expect);
  if (it == m.end()) return false;
  return beast::iequals(it->value(), "100-continue");
}

// The header goes out in one write with the first chunk. Written apart, the chunk would wait for
// the peer's delayed acknowledgement of the header (the sockets keep Nagle's algorithm on): some
// 40 ms for every small file.
template <class Stream>
asio::awaitable<bool> send_file(Stream& stream, const http::response_header<>& header,
                                const FileBody& file, BlockingExecutor blocking) {
  http::fields::writer head{header, header.version(), header.result_int()};
  beast::error_code ec;
  if (file.length == 0) {
    co_await asio::async_write(stream, head.get(), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  if (file.held) {
    const auto part =
        asio::buffer(file.held->data() + file.offset, static_cast<std::size_t>(file.length));
    co_await asio::async_write(stream, beast::buffers_cat(head.get(), part),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  // No buffer of its own when the handler's first bytes are the whole part.
  const bool whole = file.first.size() >= file.length;
  std::vector<char> chunk(
      whole ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(file.length, kFileChunk)));
  std::uint64_t offset = file.offset;
  std::uint64_t left = file.length;
  bool first = true;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk));
    const char* data = chunk.data();
    ssize_t n;
    if (first && !file.first.empty()) {
      data = file.first.data();
      n = static_cast<ssize_t>(std::min<std::size_t>(file.first.size(), want));
    } else {
      const int fd = file.fd;
      char* into = chunk.data();
      std::function<ssize_t()> read_chunk = [fd, into, want, offset]() {
        ssize_t r;
        do {
          r = ::pread(fd, into, want, static_cast<off_t>(offset));
        } while (r < 0 && errno == EINTR);
        return r;
      };
      n = co_await run_blocking<ssize_t>(blocking, std::move(read_chunk));
    }
    // A file that shrank cannot keep the length already promised: end the connection.
    if (n <= 0) co_return false;
    const auto data_buffer = asio::buffer(data, static_cast<std::size_t>(n));
    if (first) {
      co_await asio::async_write(stream, beast::buffers_cat(head.get(), data_buffer),
                                 asio::redirect_error(asio::use_awaitable, ec));
      first = false;
    } else {
      co_await asio::async_write(stream, data_buffer,
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return false;
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
  co_return true;
}

// A socket closed with request bytes still unread answers them with a reset, and the reset can
// throw away the answer before the client has read it (a refused large body is still on its way
// when the 413 goes out). So after the answer, what the client still sends is read and dropped
// until it closes, for a bounded time and amount.
template <class Stream>
asio::awaitable<void> drain_unread(Stream& stream, beast::flat_buffer& buffer) {
  static constexpr std::size_t kMaxDrained = 16 * 1024 * 1024;
  stream.expires_after(std::chrono::seconds(2));
  std::size_t drained = 0;
  beast::error_code ec;
  while (drained < kMaxDrained) {
    buffer.clear();
    const std::size_t n = co_await stream.async_read_some(
        buffer.prepare(64 * 1024), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
  stream.expires_never();
}

// The answer to a request that cannot be read, if it gets one: a peer that went away, or left
// in the middle of its request, gets none.
std::string_view refusal(const beast::error_code& ec) {
  if (ec == http::error::header_limit) {
    return "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
           "Content-Length: 0\r\n\r\n";
  }
  if (ec == beast::error::timeout) {
    return "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  }
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  }
  return {};
}

// Answers a request that could not be read and ends the connection. The answer gets a short
// time to go out (the client may not read at all); then what the client still sends is dropped
// for a while, as after a refused body.
template <class Stream>
asio::awaitable<void> refuse(Stream& stream, beast::flat_buffer& buffer, beast::error_code why) {
  const std::string_view answer = refusal(why);
  if (answer.empty()) co_return;
  beast::error_code ec;
  stream.expires_after(std::chrono::seconds(5));
  co_await asio::async_write(stream, asio::buffer(answer.data(), answer.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  stream.expires_never();
  if (ec) co_return;
  stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
  co_await drain_unread(stream, buffer);
}

// Hands a request's watch of its client (RouteRequest::client_gone) to the watches of the
// connection's context.
struct ClientWatcher {
  ClientWatches& watches;
  int fd;
  asio::any_io_executor timers;  // the connection's context
  asio::any_io_executor on;      // the session's strand
  std::shared_ptr<void> operator()(std::function<void()> gone) const {
    return watches.watch(fd, timers, on, std::move(gone));
  }
};

// What RouteRequest::client_gone holds: small enough for std::function to keep without an
// allocation. (A lambda written inside the session's coroutine returned its handle with a
// wrong control block under g++ 12.)
struct WatchClient {
  const ClientWatcher* watcher;
  std::shared_ptr<void> operator()(std::function<void()> gone) const {
    return (*watcher)(std::move(gone));
  }
};

template <class Stream>
asio::awaitable<void> run_session(Stream stream, std::shared_ptr<const Router> router,
                                  BlockingExecutor blocking, SessionLimits limits) {
  // Room for a whole header and one read more; a chunked body's line or trailer that does not
  // fit is refused.
  beast::flat_buffer buffer(limits.header_bytes + kReadSize);
  // The stream's own time limit closes the socket when it passes; the limits of the header and
  // the body only stop the read, so that the 408 can still go out. Each limit is a deadline for
  // the whole header or body, however the bytes trickle in.
  asio::steady_timer read_timer(co_await asio::this_coro::executor);
  std::uint64_t armed = 0;  // which deadline runs; a stale expiry of an earlier one is ignored
  bool late = false;
  auto arm = [&](std::chrono::steady_clock::duration limit) {
    const std::uint64_t mine = ++armed;
    late = false;
    read_timer.expires_after(limit);
    read_timer.async_wait([&, mine](const beast::error_code& wait_ec) {
      // Runs on this session's strand; after the session has ended it only sees the abort.
      if (wait_ec || armed != mine) return;
      late = true;
      beast::error_code ignored;
      stream.socket().cancel(ignored);
    });
  };
  auto disarm = [&] {
    ++armed;
    read_timer.cancel();
  };
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  const ClientWatcher watcher{ClientWatches::of(stream.get_executor()),
                              stream.socket().native_handle(), stream.get_executor(), strand};
  for (;;) {
    RequestParser parser;
    // The route decides the body limit once the header is read; a declared length is checked
    // against it here, a chunked body by the parser while it reads.
    parser.body_limit(boost::none);
    parser.header_limit(limits.header_bytes);
    beast::error_code ec;
    if (buffer.size() == 0) {
      // Idle until the next request begins.
      stream.expires_after(limits.idle_time);
      const std::size_t n = co_await stream.async_read_some(
          buffer.prepare(kReadSize), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;  // idle for too long, the peer closed, or the connection broke
      buffer.commit(n);
    }
    stream.expires_never();
    arm(limits.header_time);
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    while (ec == http::error::bad_value && !late && mask_remote_user_controls(buffer)) {
      co_await http::async_read_header(stream, buffer, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
    }
    disarm();
    if (ec) {
      if (late) ec = beast::error::timeout;
      co_await refuse(stream, buffer, ec);
      co_return;
    }
    const auto& header = parser.get();
    const std::string_view target(header.target().data(), header.target().size());
    Router::Match match = router->match(header.method(), target_path(target));

    RouteRequest request;
    // Held until the answer is written.
    BodyBudget::Share body_share;
    bool close_after = false;
    if (match.handler != nullptr && match.body_limit && !parser.is_done() &&
        parser.content_length() && *parser.content_length() > *match.body_limit) {
      request.body = BodyStatus::TooLarge;
      close_after = true;
    } else if (match.handler != nullptr && match.body_limit && !parser.is_done()) {
      if (limits.body_budget) {
        body_share = co_await limits.body_budget->take(
            static_cast<std::size_t>(parser.content_length().value_or(*match.body_limit)));
      }
      if (expects_continue(header)) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      parser.body_limit(*match.body_limit);
      arm(limits.body_time);
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      disarm();
      if (ec && late) ec = beast::error::timeout;
      if (ec == http::error::buffer_overflow) {
        // A chunk line, or the trailer, longer than the buffer.
        ec = at_last_chunk(buffer) ? http::error::header_limit : http::error::bad_chunk;
      }
      if (ec == http::error::body_limit) {
        request.body = BodyStatus::TooLarge;
        close_after = true;
      } else if (ec) {
        co_await refuse(stream, buffer, ec);  // a malformed chunked body, or one too slow
        co_return;
      } else {
        request.body = BodyStatus::Read;
      }
    } else if (match.handler != nullptr && match.body_limit) {
      request.body = BodyStatus::Read;  // an empty body
    } else if (!parser.is_done()) {
      close_after = true;  // the body stays unread
    }
    request.message = parser.release();
    if (request.body == BodyStatus::TooLarge) request.message.body().clear();
    request.path = std::move(match.capture);
    request.client_gone = WatchClient{&watcher};

    Response response;
    if (match.handler != nullptr) {
      bool failed = false;
      try {
        response = co_await (*match.handler)(request);
      } catch (const std::exception& e) {
        util::log_error(kServer, "Request handler failed: " + util::cut_for_log(e.what()));
        failed = true;
      } catch (...) {
        util::log_error(kServer, "Request handler failed");
        failed = true;
      }
      // A handler that throws (out of memory, a library fault) answers 500, and the connection,
      // in whatever state the handler left it, ends.
      if (failed) {
        response =
            match.failure ? match.failure() : empty_response(http::status::internal_server_error);
        close_after = true;
      }
    } else {
      response = empty_response(match.status);
      if (!match.allow.empty()) response.message.set(http::field::allow, match.allow);
    }
    if (response.upgrade) {
      std::string ahead = beast::buffers_to_string(buffer.data());
      response.upgrade(std::move(request.message), std::move(stream), std::move(ahead));
      co_return;
    }

    auto& m = response.message;
    const bool head = request.message.method() == http::verb::head;
    const bool keep_alive = request.message.keep_alive() && !close_after;
    m.version(request.message.version());
    m.keep_alive(keep_alive);
    if (!response.file && !has_no_body(m.result_int())) m.content_length(m.body().size());
    if (response.file && !head) {
      const bool sent = co_await send_file(stream, m.base(), *response.file, blocking);
      if (!sent) co_return;
    } else if (head || response.file) {
      m.body().clear();
      http::response_serializer<http::string_body> serializer{m};
      co_await http::async_write_header(stream, serializer,
                                        asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    } else {
      co_await http::async_write(stream, m, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    if (!keep_alive) {
      stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
      if (close_after) co_await drain_unread(stream, buffer);
      co_return;
    }
  }
}

void log_failure(std::string_view what, std::exception_ptr failed) noexcept {
  try {
    std::string text(what);
    try {
      std::rethrow_exception(failed);
    } catch (const std::exception& e) {
      text += ": " + util::cut_for_log(e.what());
    } catch (...) {
    }
    util::log_error(kServer, text);
  } catch (...) {
    // Not even the line could be made.
  }
}

bool skip_at_once(const beast::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

// Descriptors that connections leave to the rest of the service (web-UI files, the bus, the
// sanitizer runtimes of test builds) while clients hold every connection they can get.
constexpr long kDescriptorReserve = 32;

// Whether only the reserve of descriptors is left. Descriptors are handed out lowest first, so
// the number a duplicate gets tells how many are in use.
bool near_descriptor_limit(int listener_fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const int probe = ::fcntl(listener_fd, F_DUPFD_CLOEXEC, 0);
  if (probe < 0) return true;
  ::close(probe);
  return static_cast<long>(probe) >= static_cast<long>(limit.rlim_cur) - kDescriptorReserve;
}

template <class Stream, class Acceptor>
asio::awaitable<void> accept_loop(Acceptor listener, std::shared_ptr<const Router> router,
                                  BlockingExecutor blocking, SessionLimits limits,
                                  ConnectionExecutor spread) {
  asio::steady_timer pause(listener.get_executor());
  for (;;) {
    beast::error_code ec;
    if (near_descriptor_limit(listener.native_handle())) {
      // As when none is left: new connections wait until descriptors are free again.
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const asio::any_io_executor on = spread ? spread() : listener.get_executor();
    auto socket = co_await listener.async_accept(on, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (skip_at_once(ec)) continue;
      // Out of descriptors or memory: try again later rather than spin.
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    set_cloexec(socket.native_handle());
    auto strand = asio::make_strand(socket.get_executor());
    // What the session lets out ends that connection only.
    asio::co_spawn(strand,
                   run_session(Stream(typename Stream::socket_type(std::move(socket))), router,
                               blocking, limits),
                   [](std::exception_ptr failed) {
                     if (failed) log_failure("Connection ended by an exception", failed);
                   });
  }
}

}  // namespace

void set_cloexec(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void run_guarded(asio::io_context& io) noexcept {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      log_failure("Connection ended by an exception", std::current_exception());
    }
  }
}

asio::awaitable<void> serve_tcp(asio::ip::tcp::acceptor listener,
                                std::shared_ptr<const Router> router, BlockingExecutor blocking,
                                SessionLimits limits, ConnectionExecutor spread) {
  return accept_loop<ConnectionStream>(std::move(listener), std::move(router), std::move(blocking),
                                       limits, std::move(spread));
}

asio::awaitable<void> serve_uds(asio::local::stream_protocol::acceptor listener,
                                std::shared_ptr<const Router> router, BlockingExecutor blocking,
                                SessionLimits limits, ConnectionExecutor spread) {
  return accept_loop<ConnectionStream>(std::move(listener), std::move(router), std::move(blocking),
                                       limits, std::move(spread));
}

}  // namespace vantel_api::server::router
