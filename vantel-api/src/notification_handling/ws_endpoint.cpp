#include "vantel-api/src/notification_handling/ws_endpoint.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/base/free_memory.hpp"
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

bool has_body(const server::router::RequestMessage& m) {
  if (m.find(http::field::transfer_encoding) != m.end()) return true;
  const auto length = header(m, http::field::content_length);
  if (!length) return false;
  std::uint64_t n = 0;
  const char* end = length->data() + length->size();
  const auto [at, ec] = std::from_chars(length->data(), end, n);
  return ec != std::errc{} || at != end || n > 0;
}

// The filter table of one session, read by its send task.
struct SharedTable {
  std::mutex mutex;
  Subscriptions filters;
};

// One place of the session counter: taken when an upgrade is accepted, before its answer is
// written, so that upgrades sent back to back cannot get past the limit; given back exactly once
// when the upgrade fails or the session ends (or, earlier, when its closing handshake is done),
// never below zero.
class SessionCount {
 public:
  // None when more than the limit's sessions run already.
  static std::unique_ptr<SessionCount> take(SessionCounter counter) {
    auto v = counter->load(std::memory_order_relaxed);
    do {
      if (v > max_sessions) return nullptr;
    } while (!counter->compare_exchange_weak(v, v + 1, std::memory_order_relaxed));
    return std::unique_ptr<SessionCount>(new SessionCount(std::move(counter)));
  }
  SessionCount(const SessionCount&) = delete;
  SessionCount& operator=(const SessionCount&) = delete;
  ~SessionCount() { release(); }
  void release() {
    if (released_) return;
    released_ = true;
    auto v = counter_->load(std::memory_order_relaxed);
    while (v > 0 && !counter_->compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
    }
  }

 private:
  explicit SessionCount(SessionCounter counter) : counter_(std::move(counter)) {}
  SessionCounter counter_;
  bool released_ = false;
};

// How long a connection whose closing handshake is done waits for the client to close its side.
constexpr auto kCloseWait = std::chrono::seconds(5);

// Beast 1.81 checks only the size of a message against its limit, never that of one frame, and
// ends the read that finds a frame header over it with close code 1009. Handing it, before each
// read, the message's size so far plus the frame limit (at most the message limit) refuses both.
std::size_t read_limit(std::uint64_t message_so_far) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(max_message_bytes, message_so_far + max_frame_bytes));
}

// How long a write to a client may make no progress before the session is ended: 30 s, or the
// milliseconds that VANTEL_WS_WRITE_LIMIT_MS gives (tests make it short).
std::chrono::milliseconds write_limit() {
  static const std::chrono::milliseconds limit = [] {
    std::chrono::milliseconds::rep ms = 0;
    if (const char* v = std::getenv("VANTEL_WS_WRITE_LIMIT_MS")) {
      const char* end = v + std::strlen(v);
      const auto [at, ec] = std::from_chars(v, end, ms);
      if (ec == std::errc{} && at == end && ms > 0) return std::chrono::milliseconds(ms);
    }
    return std::chrono::milliseconds(std::chrono::seconds(30));
  }();
  return limit;
}

// Close codes as the protocol defines them: the library refuses 1014 although the registry holds
// it as it holds 1012 and 1013, and takes every code from 5000 up although none is defined there.
// A client's 1014 reaches the library as 1012, and the echo goes out as 1014 again; the echo of
// a code from 5000 up goes out as 1002, the library's answer to the codes it refuses itself.
constexpr std::uint16_t kCodeAsLibraryTakes = 1012;
constexpr std::uint16_t kCodeRefused = 1002;
constexpr std::uint16_t kFirstUndefinedCode = 5000;

// Follows the frames of one direction of the connection as its bytes pass, so that the code of
// a Close frame is seen, and can be changed, on its way.
class FrameCursor {
 public:
  // Calls `on_code(code, set)` for each Close frame whose code passes within these bytes; `set(c)`
  // writes code c (masked as the frame is) over the code's bytes that are among these bytes.
  template <class Byte, class OnCode>
  void pass(Byte* p, std::size_t n, OnCode&& on_code) {
    Byte* hi_at = nullptr;
    while (n > 0) {
      if (have_ < need_) {
        head_[have_++] = static_cast<unsigned char>(*p++);
        --n;
        if (have_ == 2) {
          const unsigned len7 = head_[1] & 0x7F;
          need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) != 0 ? 4 : 0);
        }
        if (have_ == need_) start_payload();
        continue;
      }
      if ((head_[0] & 0x0F) == 0x8 && at_ < 2) {
        const auto plain = static_cast<unsigned char>(static_cast<unsigned char>(*p) ^ mask(at_));
        if (at_ == 0) {
          hi_ = plain;
          hi_at = p;
        } else {
          const auto code = static_cast<std::uint16_t>(hi_ << 8 | plain);
          Byte* lo_at = p;
          on_code(code, [&](std::uint16_t c) {
            if constexpr (!std::is_const_v<Byte>) {
              if (hi_at != nullptr) *hi_at = static_cast<Byte>((c >> 8) ^ mask(0));
              *lo_at = static_cast<Byte>((c & 0xFF) ^ mask(1));
            }
          });
        }
        ++p;
        --n;
        ++at_;
        --left_;
      } else {
        const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
        p += skip;
        n -= skip;
        at_ += skip;
        left_ -= skip;
      }
      if (left_ == 0) next_frame();
    }
  }

 private:
  void start_payload() {
    const unsigned len7 = head_[1] & 0x7F;
    left_ = len7;
    if (len7 >= 126) {
      left_ = 0;
      for (std::size_t i = 2; i < (len7 == 126 ? 4u : 10u); ++i) left_ = left_ << 8 | head_[i];
    }
    at_ = 0;
    if (left_ == 0) next_frame();
  }
  void next_frame() {
    have_ = 0;
    need_ = 2;
  }
  unsigned char mask(std::uint64_t at) const {
    return (head_[1] & 0x80) != 0 ? head_[need_ - 4 + at % 4] : 0;
  }

  std::array<unsigned char, 14> head_{};
  std::size_t have_ = 0;  // header bytes of the current frame seen so far
  std::size_t need_ = 2;  // its header's length, once its second byte is seen
  std::uint64_t left_ = 0;
  std::uint64_t at_ = 0;  // payload bytes passed so far
  unsigned char hi_ = 0;  // the code's first byte, unmasked
};

// The connection of one session as the WebSocket layer sees it. These things of the library's
// own are put right here:
//  - the bytes the client sent right behind its upgrade request were read by the HTTP session
//    already: they are handed out before anything is read from the socket;
//  - the library adds its own Server field to the 101 answer: while `capturing`, writes are
//    kept back, so that the session can send the answer without it;
//  - after the closing handshake the library waits for the client to close its side, for ever:
//    here the wait is bounded, and the socket is closed at its end. Meanwhile what the client
//    still sends is read and dropped, so that the socket is not reset under the Close frame on
//    its way (a refused frame may still be arriving);
//  - the close codes the library judges otherwise than the protocol (above);
//  - the library's writes have no time limit: here each tells since when it waits, so that the
//    session can end one that makes no progress.
template <class Stream>
class SessionStream {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = Stream;

  SessionStream(Stream stream, std::string ahead, executor_type executor)
      : stream_(std::move(stream)), ahead_(std::move(ahead)), executor_(std::move(executor)) {}

  executor_type get_executor() const noexcept { return executor_; }
  Stream& next_layer() noexcept { return stream_; }
  const Stream& next_layer() const noexcept { return stream_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          if (ahead_.empty()) {
            auto ex = asio::get_associated_executor(handler, executor_);
            stream_.async_read_some(
                into, asio::bind_executor(ex, [this, into, h = std::move(handler)](
                                                  beast::error_code ec, std::size_t n) mutable {
                  read_codes(into, n);
                  std::move(h)(ec, n);
                }));
            return;
          }
          const std::size_t n = asio::buffer_copy(into, asio::buffer(ahead_));
          ahead_.erase(0, n);
          if (ahead_.empty()) std::string().swap(ahead_);
          read_codes(into, n);
          complete(std::move(handler), n);
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& from) {
          if (!capturing_) {
            writing_ = true;
            write_since_ = std::chrono::steady_clock::now();
            auto ex = asio::get_associated_executor(handler, executor_);
            auto done = asio::bind_executor(ex, [this, from, h = std::move(handler)](
                                                    beast::error_code ec, std::size_t n) mutable {
              writing_ = false;
              // What went out, as the library wrote it, moves the cursor on.
              each_range(from, n, [this](const void* p, std::size_t len) {
                out_.pass(static_cast<const unsigned char*>(p), len,
                          [this](std::uint16_t, auto&&) { echo_.reset(); });
              });
              std::move(h)(ec, n);
            });
            if (!echo_) {
              stream_.async_write_some(from, std::move(done));
              return;
            }
            // The echo of the client's Close frame may be among these bytes: a copy goes out
            // with its code changed.
            out_copy_.resize(asio::buffer_size(from));
            asio::buffer_copy(asio::buffer(out_copy_), from);
            FrameCursor probe = out_;
            probe.pass(out_copy_.data(), out_copy_.size(), [this](std::uint16_t code, auto&& set) {
              if (code == echo_->first) set(echo_->second);
            });
            stream_.async_write_some(asio::buffer(out_copy_), std::move(done));
            return;
          }
          const std::size_t n = asio::buffer_size(from);
          const std::size_t old = captured_.size();
          captured_.resize(old + n);
          asio::buffer_copy(asio::buffer(captured_.data() + old, n), from);
          complete(std::move(handler), n);
        },
        token, buffers);
  }

  void capture(bool on) { capturing_ = on; }
  // Since when the write under way waits; none while nothing is being written.
  std::optional<std::chrono::steady_clock::time_point> write_waiting_since() const {
    if (!writing_) return std::nullopt;
    return write_since_;
  }
  std::string take_captured() { return std::exchange(captured_, {}); }

  // Called once when the closing handshake is done.
  void on_closed(std::function<void()> hook) { on_closed_ = std::move(hook); }

  // The end of the connection after the closing handshake (the library's teardown).
  template <class Handler>
  void async_end(Handler handler) {
    if (auto hook = std::exchange(on_closed_, nullptr)) hook();
    auto ex = asio::get_associated_executor(handler, executor_);
    asio::co_spawn(executor_, drain_and_close(),
                   asio::bind_executor(ex, [h = std::move(handler)](std::exception_ptr) mutable {
                     std::move(h)(beast::error_code{});
                   }));
  }
  void end_now() {
    beast::error_code ec;
    stream_.socket().shutdown(asio::socket_base::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  template <class Handler>
  void complete(Handler handler, std::size_t n) {
    auto ex = asio::get_associated_executor(handler, executor_);
    asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(beast::error_code{}, n); });
  }

  // Calls `f(data, length)` for the first `n` bytes of a buffer sequence.
  template <class Buffers, class F>
  static void each_range(const Buffers& buffers, std::size_t n, F&& f) {
    for (auto b : beast::buffers_range_ref(buffers)) {
      if (n == 0) break;
      const std::size_t len = std::min(n, b.size());
      f(b.data(), len);
      n -= len;
    }
  }

  // The client's Close codes on their way to the library.
  template <class MutableBuffers>
  void read_codes(const MutableBuffers& into, std::size_t n) {
    each_range(into, n, [this](void* p, std::size_t len) {
      in_.pass(static_cast<unsigned char*>(p), len, [this](std::uint16_t code, auto&& set) {
        if (code == 1014) {
          set(kCodeAsLibraryTakes);
          echo_.emplace(kCodeAsLibraryTakes, code);
        } else if (code >= kFirstUndefinedCode) {
          echo_.emplace(code, kCodeRefused);
        }
      });
    });
  }

  asio::awaitable<void> drain_and_close() {
    static constexpr std::size_t kMaxDrained = max_message_bytes + max_frame_bytes;
    beast::error_code ec;
    stream_.socket().shutdown(asio::socket_base::shutdown_send, ec);
    if (!ec) {
      stream_.expires_after(kCloseWait);
      std::vector<char> scratch(64 * 1024);
      std::size_t drained = 0;
      while (drained < kMaxDrained) {
        const std::size_t n = co_await stream_.async_read_some(
            asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        drained += n;
      }
    }
    stream_.expires_never();
    stream_.socket().close(ec);
  }

  Stream stream_;
  std::string ahead_;
  executor_type executor_;
  bool capturing_ = false;
  std::string captured_;
  std::function<void()> on_closed_;
  bool writing_ = false;
  std::chrono::steady_clock::time_point write_since_;
  FrameCursor in_;
  FrameCursor out_;
  // The code the library will echo to the client's Close frame, and the code to send instead.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> echo_;
  std::vector<unsigned char> out_copy_;
};

template <class Stream, class Handler>
void async_teardown(beast::role_type, SessionStream<Stream>& stream, Handler&& handler) {
  stream.async_end(std::forward<Handler>(handler));
}

template <class Stream>
void teardown(beast::role_type, SessionStream<Stream>& stream, beast::error_code& ec) {
  stream.end_now();
  ec = {};
}

// The 101 answer as the library wrote it, without the Server field it insists on.
std::string without_server_field(std::string answer) {
  const std::size_t head_end = answer.find("\r\n\r\n");
  std::size_t at = 0;
  while ((at = answer.find("\r\n", at)) != std::string::npos && at < head_end) {
    const std::size_t line = at + 2;
    const std::size_t line_end = answer.find("\r\n", line);
    if (line_end == std::string::npos) break;
    if (beast::iequals(std::string_view(answer).substr(line, 7), "Server:")) {
      answer.erase(at, line_end - at);
      break;
    }
    at = line_end;
  }
  return answer;
}

// Logged text of a client's message: at most this many bytes of it, cut at a character boundary.
constexpr std::size_t kLoggedBytes = 1024;

std::string logged_message(std::string_view kept, std::uint64_t size) {
  if (size <= kept.size()) return std::string(kept);
  std::size_t end = kept.size();
  // Step back over a character that the cut split.
  std::size_t back = 0;
  while (back < 4 && back < end &&
         (static_cast<unsigned char>(kept[end - 1 - back]) & 0xC0) == 0x80) {
    ++back;
  }
  if (back < end) {
    const auto lead = static_cast<unsigned char>(kept[end - 1 - back]);
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need > back + 1) end -= back + 1;
  }
  return std::string(kept.substr(0, end)) + "... (" + std::to_string(size) + " bytes)";
}

// What a session holds besides its filters (its read piece, the stream's buffers), roughly.
constexpr std::size_t kSessionBytes = 96 * 1024;

// A session that ends leaves its memory free inside the heap, where the allocator keeps it for
// good: once a megabyte has been freed so, or the last session is gone, it is given back.
void session_memory_freed(std::size_t bytes, bool last) {
  static std::atomic<std::size_t> freed{0};
  const std::size_t total = freed.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (total < (std::size_t{1} << 20) && !last) return;
  freed.store(0, std::memory_order_relaxed);
  base::giveBackFreeMemory();
}

// Ends a connection at once, as a lagging or stuck client's is ended: what is still queued for
// it is dropped and it is sent a reset, so that the kernel does not go on trickling megabytes to
// a client that reads nothing, or a byte now and then, while its end of the connection stays.
template <class WS>
void abort_connection(WS& ws) {
  auto& socket = beast::get_lowest_layer(ws).socket();
  beast::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

template <class WS>
asio::awaitable<void> notification_send_task(std::shared_ptr<WS> ws,
                                             std::shared_ptr<BroadcastChannel::Receiver> rx,
                                             std::shared_ptr<SharedTable> table,
                                             std::shared_ptr<bool> lagged_out) {
  struct Write {
    explicit Write(asio::any_io_executor ex) : wake(std::move(ex)) {}
    bool done = true;
    beast::error_code ec;
    asio::steady_timer wake;  // cancelled when the write is done
  };
  auto write = std::make_shared<Write>(co_await asio::this_coro::executor);
  for (;;) {
    auto got = co_await rx->recv();
    if (const auto* lagged = std::get_if<Lagged>(&got)) {
      util::log_error(kTarget,
                      "Client disconnected, error parsing header: " + receive_error_text(*lagged));
      *lagged_out = true;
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
        pass = filters_pass(table->filters, prepared.obj_type, prepared.obj_path(),
                            prepared.memo.get());
      }
      if (!pass) continue;
      // The item holds the message until this write is done. While it waits, the receiver is
      // watched: a client that reads too slowly, or not at all, falls behind the channel, and is
      // closed as lagged then, not only once the write is done.
      write->done = false;
      ws->async_write(asio::buffer(prepared.message),
                      [write, rx](beast::error_code ec, std::size_t) {
                        write->done = true;
                        write->ec = ec;
                        rx->interrupt();
                        write->wake.cancel();
                      });
      const std::optional<Lagged> lagged = co_await rx->wait_lagged();
      const bool closed = lagged && !write->done;
      if (closed) {
        util::log_error(
            kTarget, "Client disconnected, error parsing header: " + receive_error_text(*lagged));
        *lagged_out = true;
        abort_connection(*ws);
      }
      while (!write->done) {
        write->wake.expires_at(asio::steady_timer::time_point::max());
        beast::error_code ignored;
        co_await write->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      if (closed) co_return;
      if (write->ec) {
        util::log_debug(kTarget, "Client disconnected");
        co_return;
      }
    }
  }
}

template <class WS>
asio::awaitable<void> notification_receive_task(std::shared_ptr<WS> ws) {
  // The message is read piece by piece; only its beginning is kept, for the log.
  std::vector<char> piece(64 * 1024);
  std::string kept;
  std::uint64_t size = 0;
  for (;;) {
    ws->read_message_max(read_limit(size));
    beast::error_code ec;
    const std::size_t n = co_await ws->async_read_some(
        asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) {
      util::log_debug(kTarget, "Client disconnected, will be removed");
      co_return;
    }
    if (ec) co_return;
    size += n;
    if (kept.size() < kLoggedBytes) {
      kept.append(piece.data(), std::min(n, kLoggedBytes - kept.size()));
    }
    if (!ws->is_message_done()) continue;
    if (ws->got_text()) {
      util::log_debug(kTarget, "Message: " + logged_message(kept, size));
    } else {
      util::log_info(kTarget, "Unsupported message type. Only Text and Close are supported");
    }
    kept.clear();
    size = 0;
  }
}

// Ends the session whose write has made no progress for the write limit: the socket is closed,
// which ends both tasks. Ends by itself once `stop` is set and `timer` cancelled.
template <class WS>
asio::awaitable<void> notification_write_watch(std::shared_ptr<WS> ws,
                                               std::shared_ptr<asio::steady_timer> timer,
                                               std::shared_ptr<bool> stop) {
  const auto limit = write_limit();
  while (!*stop) {
    const auto since = ws->next_layer().write_waiting_since();
    timer->expires_at((since ? *since : std::chrono::steady_clock::now()) + limit);
    beast::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (*stop) co_return;
    const auto now_since = ws->next_layer().write_waiting_since();
    if (now_since && std::chrono::steady_clock::now() - *now_since >= limit) {
      abort_connection(*ws);
      co_return;
    }
  }
}

template <class Stream>
asio::awaitable<void> notification_session(
    std::shared_ptr<websocket::stream<SessionStream<Stream>>> ws,
    server::router::RequestMessage request, std::shared_ptr<NotificationState> state,
    std::shared_ptr<Subscriptions> handed, std::unique_ptr<SessionCount> count) {
  using WS = websocket::stream<SessionStream<Stream>>;
  beast::get_lowest_layer(*ws).expires_never();
  // Exactly the three fields of the answer, in this order (the library's Server field goes
  // when the answer is sent).
  ws->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    if (res.result() != http::status::switching_protocols) return;
    const std::string accept(res[http::field::sec_websocket_accept]);
    res.clear();
    res.set(http::field::connection, "upgrade");
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::sec_websocket_accept, accept);
  }));
  ws->read_message_max(read_limit(0));
  beast::error_code ec;
  ws->next_layer().capture(true);
  co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  ws->next_layer().capture(false);
  const std::string answer = without_server_field(ws->next_layer().take_captured());
  beast::error_code write_ec;
  co_await asio::async_write(ws->next_layer().next_layer(), asio::buffer(answer),
                             asio::redirect_error(asio::use_awaitable, write_ec));
  if (ec || write_ec) co_return;  // refused, or the client went away: no session, slot given back
  // The request is not needed any more: a long query (up to the header limit) is let go now, not
  // when the session ends.
  request = server::router::RequestMessage{};

  auto table = std::make_shared<SharedTable>();
  {
    std::lock_guard lock(table->mutex);
    table->filters = std::move(*handed);
  }
  // A session whose closing handshake is done no longer counts, even while the client keeps
  // its side of the connection open for a while.
  ws->next_layer().on_closed([&count] { count->release(); });
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<BroadcastChannel::Receiver> rx = state->channel->subscribe(executor);
  ws->text(true);
  ws->control_callback([](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) {
      util::log_info(kTarget, "Unsupported message type. Only Text and Close are supported");
    }
  });

  // The tasks run on this session's strand; the first to end has the others stopped.
  auto ended = std::make_shared<int>(0);
  auto wake = std::make_shared<asio::steady_timer>(executor);
  auto on_end = [ended, wake](std::exception_ptr) {
    ++*ended;
    wake->cancel();
  };
  auto watch_timer = std::make_shared<asio::steady_timer>(executor);
  auto stop_watch = std::make_shared<bool>(false);
  auto lagged = std::make_shared<bool>(false);
  asio::co_spawn(executor, notification_send_task<WS>(ws, rx, table, lagged), on_end);
  asio::co_spawn(executor, notification_receive_task<WS>(ws), on_end);
  asio::co_spawn(executor, notification_write_watch<WS>(ws, watch_timer, stop_watch), on_end);
  while (*ended == 0) {
    wake->expires_at(asio::steady_timer::time_point::max());
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  rx->cancel();
  *stop_watch = true;
  watch_timer->cancel();
  if (*lagged) {
    abort_connection(*ws);
  } else {
    beast::get_lowest_layer(*ws).socket().close(ec);
  }
  while (*ended < 3) {
    wake->expires_at(asio::steady_timer::time_point::max());
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  ws->next_layer().on_closed(nullptr);
  std::size_t held = kSessionBytes;
  for (const auto& [key, filter] : table->filters) held += filter.pattern.glob().held_bytes();
  table.reset();
  rx.reset();
  ws.reset();
  handed.reset();
  count.reset();
  session_memory_freed(held, state->sessions->load(std::memory_order_relaxed) == 0);
}

template <class Stream>
void start_session(Stream stream, std::string ahead, server::router::RequestMessage request,
                   std::shared_ptr<NotificationState> state, std::shared_ptr<Subscriptions> table,
                   std::unique_ptr<SessionCount> count) {
  auto strand = asio::make_strand(stream.get_executor());
  auto ws = std::make_shared<websocket::stream<SessionStream<Stream>>>(
      std::move(stream), std::move(ahead), asio::any_io_executor(strand));
  asio::co_spawn(strand,
                 notification_session<Stream>(std::move(ws), std::move(request), std::move(state),
                                              std::move(table), std::move(count)),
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
  // What follows the request's header belongs to the WebSocket connection: a body would be read
  // as its frames.
  if (has_body(m)) {
    return plain(http::status::bad_request, "WebSocket upgrade request must not have a body");
  }
  if (authorize) {
    auto user = rest::read_remote_user(m, true, group_file);
    if (!user) return plain(http::status::internal_server_error, "Internal error");
    if (!rest::block_anonymous_user(user->user)) {
      return plain(http::status::unauthorized, "Anonymous access denied");
    }
  }
  // The slot goes with the upgrade; every answer but the 101 gives it back.
  auto count = SessionCount::take(state->sessions);
  if (!count) return plain(http::status::conflict, "Max number of sessions exceeded");
  const std::string_view target(m.target().data(), m.target().size());
  std::optional<std::string_view> query;
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
  }
  auto table = build_filter_table(query);
  if (!table) return plain(http::status::bad_request, table.error().text);

  Response response;
  auto filters = std::make_shared<Subscriptions>(std::move(*table));
  auto slot = std::make_shared<std::unique_ptr<SessionCount>>(std::move(count));
  response.upgrade = [state, filters, slot](server::router::RequestMessage req,
                                            server::router::AnyStream stream, std::string ahead) {
    start_session<server::router::AnyStream>(std::move(stream), std::move(ahead), std::move(req),
                                             state, filters, std::move(*slot));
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
