#include "vantel-api/src/server/router/session.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/cancellation_signal.hpp>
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
#include <mutex>
#include <string>
#include <vector>

#include "libs/base/free_memory.hpp"
#include "vantel-api/src/server/router/client_watch.hpp"
#include "vantel-api/src/server/router/connection_records.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::server::router {
namespace {

// What one read of a body asks for at most.
constexpr std::size_t kReadSize = 64 * 1024;
// What a connection's buffer takes at its first read: room for the header of nearly every
// request. It grows with a larger header, and goes back to this after one.
constexpr std::size_t kFirstRead = 4 * 1024;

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
  // The body's text grows with the bytes that arrive, not with the length announced: an
  // announcement alone takes no memory.
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override {
    ec = {};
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
// connection's context; a client seen gone is marked so in the connection's marks, and gets no
// answer.
struct ClientWatcher {
  ClientWatches& watches;
  int fd;
  asio::any_io_executor timers;  // the connection's context
  asio::any_io_executor on;      // the session's strand
  ClientWatches::Marks* marks;   // the connection's, read on its strand
  std::shared_ptr<void> operator()(std::function<void()> gone) const {
    return watches.watch(fd, timers, on, std::move(gone), marks);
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

// What RouteRequest::let_go_of_body holds.
struct LetGoOfBody {
  BodyBudget::Share* share;
  void operator()() const { share->reset(); }
};

// Ends a wait of the session (for the budget) when its deadline passes or its client leaves.
struct StopWaiting {
  asio::cancellation_signal* signal;
  void operator()() const { signal->emit(asio::cancellation_type::terminal); }
};

// Lets `share` hold `bytes` (beyond the budget's free part), waiting for them when they do not
// fit; the wait ends with `stop` (the body's deadline: timeout; the client's going away, seen by
// a watch of it: connection_aborted, with `left` set).
asio::awaitable<beast::error_code> hold(BodyBudget& budget, BodyBudget::Share& share,
                                        std::size_t bytes, asio::cancellation_signal& stop,
                                        const ClientWatcher& watcher, const bool& left) {
  beast::error_code why;
  if (bytes <= budget.free_part() || share.covers(bytes)) co_return why;
  auto watch = watcher(StopWaiting{&stop});
  const bool got = co_await budget.grow(share, bytes, stop.slot());
  watch.reset();
  if (!got) {
    why = beast::error::timeout;
    if (left) why = asio::error::connection_aborted;
  }
  co_return why;
}

// Reads the body of the request whose header `parser` holds. Its share of the budget (when it
// has one) grows with what arrives: the first bytes, up to the budget's free part, are read
// without one; bytes that came with the header, and those every read may bring, are held before
// they are parsed or read (see hold). A chunk line, or the trailer, longer than the buffer gives
// buffer_overflow.
template <class Stream>
asio::awaitable<beast::error_code> read_body(Stream& stream, beast::flat_buffer& buffer,
                                             RequestParser& parser, BodyBudget::Share& share,
                                             BodyBudget* budget, asio::cancellation_signal& stop,
                                             const ClientWatcher& watcher, const bool& left) {
  beast::error_code ec;
  for (;;) {
    if (share) {
      ec = co_await hold(*budget, share, parser.get().body().size() + buffer.size(), stop, watcher,
                         left);
      if (ec) co_return ec;
    }
    while (buffer.size() > 0 && !parser.is_done()) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) co_return ec;
      if (used == 0) break;
    }
    if (parser.is_done()) co_return ec;
    if (buffer.size() >= buffer.max_size()) co_return http::error::buffer_overflow;
    std::size_t read = std::min(kReadSize, buffer.max_size() - buffer.size());
    if (share) {
      // What the body may hold once this read is parsed.
      const std::size_t arrived = parser.get().body().size() + buffer.size();
      if (arrived < budget->free_part()) read = std::min(read, budget->free_part() - arrived);
      ec = co_await hold(*budget, share, arrived + read, stop, watcher, left);
      if (ec) co_return ec;
    }
    const std::size_t n = co_await stream.async_read_some(
        buffer.prepare(read), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      parser.put_eof(ec);
      if (!ec) ec = http::error::partial_message;
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

// What a burst of connections took (their buffers, coroutine frames, parsers, the requests
// they waited with) goes back to the allocator as they end, and stays there. Once many have
// ended and none has for a quiet second, it is given back to the system.
class ConnectionBursts : public std::enable_shared_from_this<ConnectionBursts> {
 public:
  explicit ConnectionBursts(const asio::any_io_executor& timers)
      : strand_(asio::make_strand(timers)), timer_(strand_) {}
  void opened() {
    std::lock_guard lock(mutex_);
    ++live_;
    peak_ = std::max(peak_, live_);
  }
  void closed() {
    bool watch = false;
    {
      std::lock_guard lock(mutex_);
      --live_;
      last_closed_ = std::chrono::steady_clock::now();
      if (!watching_ && peak_ >= live_ + kBurst) watching_ = watch = true;
    }
    if (!watch) return;
    asio::post(strand_, [self = shared_from_this()] {
      self->timer_.expires_after(kQuiet);
      self->wait();
    });
  }

 private:
  // Fewer ended connections than this are not worth a look: the allocator keeps what the
  // ordinary traffic needs anyway.
  static constexpr std::size_t kBurst = 64;
  static constexpr std::chrono::seconds kQuiet{1};
  void wait() {
    timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (ec) return;
      bool give = false;
      {
        std::lock_guard lock(self->mutex_);
        const auto due = self->last_closed_ + kQuiet;
        if (std::chrono::steady_clock::now() < due) {
          self->timer_.expires_at(due);
        } else {
          self->watching_ = false;
          self->peak_ = self->live_;
          give = true;
        }
      }
      if (give) {
        base::giveBackFreeMemory();
      } else {
        self->wait();
      }
    });
  }
  std::mutex mutex_;
  std::size_t live_ = 0;
  std::size_t peak_ = 0;
  bool watching_ = false;
  std::chrono::steady_clock::time_point last_closed_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
};

// Counts one connection for as long as its session runs.
struct CountedConnection {
  std::shared_ptr<ConnectionBursts> bursts;
  explicit CountedConnection(std::shared_ptr<ConnectionBursts> b) : bursts(std::move(b)) {
    bursts->opened();
  }
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;
  ~CountedConnection() { bursts->closed(); }
};

// The deadline of reading a header or a body: a time limit for the whole of it, however the
// bytes trickle in. When it passes, `expire` runs (it stops the reads and the wait for the
// budget, so that the 408 can still go out) and late() holds until the next arm().
class ReadDeadline {
 public:
  ReadDeadline(const asio::any_io_executor& ex, std::function<void()> expire)
      : timer_(ex), expire_(std::move(expire)) {}
  void arm(std::chrono::steady_clock::duration limit) {
    const std::uint64_t mine = ++armed_;
    late_ = false;
    timer_.expires_after(limit);
    timer_.async_wait([this, mine](const beast::error_code& ec) {
      // Runs on the session's strand; after the session has ended it only sees the abort.
      if (ec || armed_ != mine) return;
      late_ = true;
      expire_();
    });
  }
  void disarm() {
    ++armed_;
    timer_.cancel();
  }
  bool late() const noexcept { return late_; }

 private:
  asio::steady_timer timer_;
  std::function<void()> expire_;
  std::uint64_t armed_ = 0;  // which deadline runs; a stale expiry of an earlier one is ignored
  bool late_ = false;
};

// What a passed deadline does to a session: its reads and its wait for the budget stop.
template <class Stream>
struct StopReading {
  Stream* stream;
  asio::cancellation_signal* stop;
  void operator()() const {
    beast::error_code ignored;
    stream->socket().cancel(ignored);
    stop->emit(asio::cancellation_type::terminal);
  }
};

// Runs the route's handler, or answers for the route that has none. A handler that throws (out
// of memory, a library fault) answers 500 and sets `close_after`: the connection, in whatever
// state the handler left it, ends.
asio::awaitable<Response> handle(Router::Match& match, RouteRequest& request, bool& close_after) {
  Response response;
  if (match.handler == nullptr) {
    response = empty_response(match.status);
    if (!match.allow.empty()) response.message.set(http::field::allow, match.allow);
    co_return response;
  }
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
  if (failed) {
    response =
        match.failure ? match.failure() : empty_response(http::status::internal_server_error);
    close_after = true;
  }
  co_return response;
}

// Writes the answer to `request` (HEAD: without its body); true when the connection goes on
// with the next request. A connection that does not ends here, after what the client still
// sends has been dropped for a while when its request was left unread (`close_after`).
template <class Stream>
asio::awaitable<bool> write_answer(Stream& stream, Response& response,
                                   const RequestMessage& request, bool close_after,
                                   beast::flat_buffer& buffer, BlockingExecutor blocking) {
  beast::error_code ec;
  auto& m = response.message;
  const bool head = request.method() == http::verb::head;
  const bool keep_alive = request.keep_alive() && !close_after;
  m.version(request.version());
  m.keep_alive(keep_alive);
  if (!response.file && !has_no_body(m.result_int())) m.content_length(m.body().size());
  if (response.file && !head) {
    const bool sent = co_await send_file(stream, m.base(), *response.file, blocking);
    if (!sent) co_return false;
  } else if (head || response.file) {
    m.body().clear();
    http::response_serializer<http::string_body> serializer{m};
    co_await http::async_write_header(stream, serializer,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  } else {
    co_await http::async_write(stream, m, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  if (keep_alive) co_return true;
  stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
  if (close_after) co_await drain_unread(stream, buffer);
  co_return false;
}

// One request of a connection, from its header to its answer: the parser that reads it, its
// route, what its handler is given, the share of the bodies' budget its body holds, and whether
// the connection ends after the answer. It stays where it is: the request holds the address of
// its share.
struct Exchange {
  RequestParser parser;
  Router::Match match;
  RouteRequest request;
  // Held while the body is read and checked: the handler lets go of it once its backend call
  // is sent, the session once the handler is done.
  BodyBudget::Share body_share;
  bool close_after = false;

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
};

// What a connection keeps from one request to the next, and the steps of reading a request:
// the bytes the client sent ahead, the deadlines of a header and of a body, and the watch of the
// client. `stream` and `limits` are the session's, and outlive it.
template <class Stream>
class Connection {
 public:
  // `strand`: the session's executor, where the deadlines expire and the watches tell.
  Connection(Stream& stream, const SessionLimits& limits, const asio::any_io_executor& strand)
      : stream_(stream),
        limits_(limits),
        buffer_(limits.header_bytes + kReadSize),
        deadline_(strand, StopReading<Stream>{&stream, &stop_waiting_}),
        watcher_{ClientWatches::of(stream.get_executor()), stream.socket().native_handle(),
                 stream.get_executor(), strand, &marks_} {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads the next request into `exchange`: its header, its route, and its body as the route
  // wants it. False when the connection ends instead (idle for too long, closed, refused, or the
  // client gone).
  asio::awaitable<bool> read_request(const Router& router, Exchange& exchange) {
    RequestParser& parser = exchange.parser;
    // The route decides the body limit once the header is read; a declared length is checked
    // against it here, a chunked body by the parser while it reads.
    parser.body_limit(boost::none);
    parser.header_limit(limits_.header_bytes);
    bool read = co_await read_header(parser);
    if (!read) co_return false;
    const auto& header = parser.get();
    const std::string_view target(header.target().data(), header.target().size());
    exchange.match = router.match(header.method(), target_path(target));
    if (reads_body(exchange)) {
      read = co_await read_routed_body(exchange);
      if (!read) co_return false;
    }
    RouteRequest& request = exchange.request;
    request.message = parser.release();
    if (request.body == BodyStatus::TooLarge) {
      request.message.body().clear();
      exchange.body_share.reset();
    }
    request.path = std::move(exchange.match.capture);
    request.client_gone = WatchClient{&watcher_};
    if (exchange.body_share) request.let_go_of_body = LetGoOfBody{&exchange.body_share};
    co_return true;
  }

  // Once a watch has seen the client go, it gets no answer, and the connection ends.
  bool client_gone() const noexcept { return marks_.gone; }

  // Gives the connection, with the bytes the client sent behind the request, to the handler that
  // upgraded it; the session then ends.
  void hand_over(Response& response, RouteRequest& request) {
    std::string ahead = beast::buffers_to_string(buffer_.data());
    response.upgrade(std::move(request.message), std::move(stream_), std::move(ahead));
  }

  // Writes the answer to the exchange's request; true when the connection goes on (see
  // write_answer).
  asio::awaitable<bool> answer(Response& response, const Exchange& exchange,
                               BlockingExecutor blocking) {
    return write_answer(stream_, response, exchange.request.message, exchange.close_after, buffer_,
                        std::move(blocking));
  }

 private:
  // Reads the next request's header: waits, idle for at most the idle time, for its first bytes
  // unless some wait already, then reads the whole header within its deadline. False when the
  // connection ends instead: no request came (idle for too long, the peer closed, or the
  // connection broke), or the header could not be read and has been refused (see refuse).
  asio::awaitable<bool> read_header(RequestParser& parser) {
    beast::error_code ec;
    if (buffer_.size() == 0) {
      // A large header's room is not kept for the requests after it.
      if (buffer_.capacity() > kFirstRead) buffer_.shrink_to_fit();
      // Idle until the next request begins.
      stream_.expires_after(limits_.idle_time);
      const std::size_t n = co_await stream_.async_read_some(
          buffer_.prepare(kFirstRead), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;  // idle for too long, the peer closed, or the connection broke
      buffer_.commit(n);
    }
    stream_.expires_never();
    deadline_.arm(limits_.header_time);
    co_await http::async_read_header(stream_, buffer_, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    while (ec == http::error::bad_value && !deadline_.late() &&
           mask_remote_user_controls(buffer_)) {
      co_await http::async_read_header(stream_, buffer_, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
    }
    deadline_.disarm();
    if (!ec) co_return true;
    if (deadline_.late()) ec = beast::error::timeout;
    co_await refuse(stream_, buffer_, ec);
    co_return false;
  }

  // Whether the body is to be read, as the exchange's route wants it (see read_routed_body).
  // Else it is refused unread when its declared length is over the route's limit, or left
  // unread when the route reads none (the connection then ends after the answer).
  static bool reads_body(Exchange& exchange) {
    const RequestParser& parser = exchange.parser;
    const Router::Match& match = exchange.match;
    if (match.handler != nullptr && match.body_limit && !parser.is_done() &&
        parser.content_length() && *parser.content_length() > *match.body_limit) {
      exchange.request.body = BodyStatus::TooLarge;
      exchange.close_after = true;
    } else if (match.handler != nullptr && match.body_limit && !parser.is_done()) {
      return true;
    } else if (match.handler != nullptr && match.body_limit) {
      exchange.request.body = BodyStatus::Read;  // an empty body
    } else if (!parser.is_done()) {
      exchange.close_after = true;  // the body stays unread
    }
    return false;
  }

  // Reads a body of at most the route's limit within its deadline, after a 100 Continue when the
  // client waits for one; its share of the budget opens when it may need more than the free
  // part. A body over the limit is TooLarge, and the connection ends after the answer. A
  // malformed or late body is refused, and a client gone meanwhile gets nothing: false.
  asio::awaitable<bool> read_routed_body(Exchange& exchange) {
    RequestParser& parser = exchange.parser;
    const std::uint64_t limit = *exchange.match.body_limit;
    BodyBudget* budget = limits_.body_budget.get();
    const std::uint64_t need = parser.content_length().value_or(limit);
    if (budget != nullptr && need > budget->free_part()) {
      exchange.body_share = budget->open(static_cast<std::size_t>(need));
    }
    if (expects_continue(parser.get())) {
      const bool sent = co_await send_continue();
      if (!sent) co_return false;
    }
    parser.body_limit(limit);
    deadline_.arm(limits_.body_time);
    beast::error_code ec = co_await read_body(stream_, buffer_, parser, exchange.body_share, budget,
                                              stop_waiting_, watcher_, marks_.gone);
    deadline_.disarm();
    if (marks_.gone) co_return false;
    if (ec && deadline_.late()) ec = beast::error::timeout;
    if (ec == http::error::buffer_overflow) {
      // A chunk line, or the trailer, longer than the buffer.
      ec = at_last_chunk(buffer_) ? http::error::header_limit : http::error::bad_chunk;
    }
    if (ec == http::error::body_limit) {
      exchange.request.body = BodyStatus::TooLarge;
      exchange.close_after = true;
    } else if (ec) {
      co_await refuse(stream_, buffer_, ec);  // a malformed chunked body, or one too slow
      co_return false;
    } else {
      exchange.request.body = BodyStatus::Read;
    }
    if (budget != nullptr) budget->complete(exchange.body_share);
    co_return true;
  }

  // Tells the client that waits for it to send its body; false when the connection broke.
  asio::awaitable<bool> send_continue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::error_code ec;
    co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  Stream& stream_;
  const SessionLimits& limits_;
  // Room for a whole header and one read more; a chunked body's line or trailer that does not
  // fit is refused. The buffer takes only what the requests need.
  beast::flat_buffer buffer_;
  // The stream's own time limit closes the socket when it passes; the deadlines of the header
  // and the body only stop the read (and a wait for the budget), so that the 408 can still go
  // out.
  asio::cancellation_signal stop_waiting_;
  ReadDeadline deadline_;
  ClientWatches::Marks marks_;  // read on the session's strand
  ClientWatcher watcher_;
};

// Serves one connection: reads a request, hands the connection over when its handler upgrades
// it, else writes the answer, and goes on with the next request for as long as the connection
// is kept alive.
template <class Stream>
asio::awaitable<void> run_session(Stream stream, std::shared_ptr<const Router> router,
                                  BlockingExecutor blocking, SessionLimits limits,
                                  std::shared_ptr<ConnectionBursts> bursts) {
  const CountedConnection counted(std::move(bursts));
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  Connection<Stream> connection(stream, limits, strand);
  for (;;) {
    Exchange exchange;
    const bool read = co_await connection.read_request(*router, exchange);
    if (!read) co_return;
    Response response = co_await handle(exchange.match, exchange.request, exchange.close_after);
    exchange.body_share.reset();
    // A client that has gone gets no answer, whatever the handler made of its going.
    if (connection.client_gone()) co_return;
    if (response.upgrade) {
      connection.hand_over(response, exchange.request);
      co_return;
    }
    const bool goes_on = co_await connection.answer(response, exchange, blocking);
    if (!goes_on) co_return;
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

// Starts the session of an accepted connection, posted to the worker that serves it: the
// session's memory is taken there. The records that the worker keeps for good (its reactor's
// record of the socket, its strands' mutexes) are made ahead, in blocks (ConnectionRecords), so
// that none sits between the session's blocks and keeps the freed heap from going back to the
// system after a burst of connections.
template <class Stream, class Socket>
struct StartSession {
  Socket socket;
  std::shared_ptr<const Router> router;
  BlockingExecutor blocking;
  SessionLimits limits;
  std::shared_ptr<ConnectionBursts> bursts;
  ConnectionRecords::Held record;
  void operator()() {
    auto strand = asio::make_strand(socket.get_executor());
    // What the session lets out ends that connection only.
    asio::co_spawn(
        strand,
        run_session(Stream(typename Stream::socket_type(std::move(socket))), std::move(router),
                    std::move(blocking), std::move(limits), std::move(bursts)),
        [record = std::move(record)](std::exception_ptr failed) {
          if (failed) log_failure("Connection ended by an exception", failed);
        });
  }
};

template <class Stream, class Acceptor>
asio::awaitable<void> accept_loop(Acceptor listener, std::shared_ptr<const Router> router,
                                  BlockingExecutor blocking, SessionLimits limits,
                                  ConnectionExecutor spread) {
  asio::steady_timer pause(listener.get_executor());
  const auto bursts = std::make_shared<ConnectionBursts>(listener.get_executor());
  ConnectionRecords records;
  for (;;) {
    beast::error_code ec;
    if (near_descriptor_limit(listener.native_handle())) {
      // As when none is left: new connections wait until descriptors are free again.
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const asio::any_io_executor on = spread ? spread() : listener.get_executor();
    ConnectionRecords::Held record = records.opening(on);
    auto socket = co_await listener.async_accept(on, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (skip_at_once(ec)) continue;
      // Out of descriptors or memory: try again later rather than spin.
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    set_cloexec(socket.native_handle());
    asio::post(on, StartSession<Stream, decltype(socket)>{std::move(socket), router, blocking,
                                                          limits, bursts, std::move(record)});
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
