#pragma once
// Serving HTTP/1 connections through a router: the accept loops of the loopback TCP port and the
// unix socket, and one coroutine per connection.
//
// A connection reads one request header after the other (keep-alive), routes it, reads the body
// only for routes with a body limit, answers and goes on; HEAD is answered without a body. A
// body that is left unread, or over the limit, ends the connection after the answer. A header
// that is malformed is answered 400, one over the size limit (or with a field of more than
// 65,533 bytes, in the header or in a chunked body's trailer) 431 and one not complete in time
// 408, each closing the connection; so is a body not complete in time. A connection idle between
// requests for too long is closed. A handler that throws ends its connection after a 500. An
// upgraded connection belongs to its handler and has no time limits from here. Accepting
// pauses while only a small reserve of descriptors is left, as it does when none is. No
// TCP_NODELAY, no SO_KEEPALIVE; every socket is close-on-exec.
//
// While a handler waits, it may have the client's going away watched (client_watch.hpp): a
// client that closes or resets its connection is gone, whether or not it sent more bytes first
// (bytes it sent stay unread), and gets no answer; one that only shut its sending side down
// still gets its answer. A body's share of the bodies' budget (body_budget.hpp) grows as its
// bytes arrive; a wait for it counts against the body's time limit and ends when the client
// goes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "vantel-api/src/server/router/body_budget.hpp"
#include "vantel-api/src/server/router/router.hpp"

namespace vantel_api::server::router {

// Where file bodies are read (the pool for blocking work).
using BlockingExecutor = asio::any_io_executor;

// Runs `work` on the blocking pool and resumes the awaiting coroutine on its own executor with
// the result. What `work` throws is thrown in the awaiting coroutine (a pool thread that let it
// out would end the process).
template <class T>
asio::awaitable<T> run_blocking(BlockingExecutor pool, std::function<T()> work) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
      [pool](auto handler, std::function<T()> job) {
        asio::post(pool, [job = std::move(job), handler = std::move(handler)]() mutable {
          std::exception_ptr failed;
          T result{};
          try {
            result = job();
          } catch (...) {
            failed = std::current_exception();
          }
          auto ex = asio::get_associated_executor(handler);
          asio::dispatch(
              ex, [handler = std::move(handler), failed, result = std::move(result)]() mutable {
                std::move(handler)(failed, std::move(result));
              });
        });
      },
      asio::use_awaitable, std::move(work));
}

// The limits of a connection before its request is handled, as web servers set them by default.
struct SessionLimits {
  // A request header must be complete this long after its first byte arrived.
  std::chrono::steady_clock::duration header_time = std::chrono::seconds(30);
  // A connection waits this long for the first byte of its next request (of its first one, too).
  std::chrono::steady_clock::duration idle_time = std::chrono::seconds(60);
  // A request body that is read must be complete this long after its header: time for the
  // largest body a route takes (1 MB) at some 17 kB/s.
  std::chrono::steady_clock::duration body_time = std::chrono::seconds(60);
  // Request line and header fields together; room for the longest filter of the WebSocket
  // endpoint (65,535 characters) percent-encoded in the request target.
  std::uint32_t header_bytes = 256 * 1024;
  // What the bodies of all connections may hold at once; none: no bound but the route's limit.
  // Memory that a burst of connections leaves behind is given back to the system in any case.
  std::shared_ptr<BodyBudget> body_budget = nullptr;
};

// Where an accepted connection is served; unset, on the listener's executor.
using ConnectionExecutor = std::function<asio::any_io_executor()>;

// Never end on their own; an accept error other than a refused, reset or aborted connection
// pauses accepting for one second.
asio::awaitable<void> serve_tcp(asio::ip::tcp::acceptor listener,
                                std::shared_ptr<const Router> router, BlockingExecutor blocking,
                                SessionLimits limits = {}, ConnectionExecutor spread = {});
asio::awaitable<void> serve_uds(asio::local::stream_protocol::acceptor listener,
                                std::shared_ptr<const Router> router, BlockingExecutor blocking,
                                SessionLimits limits = {}, ConnectionExecutor spread = {});

// Marks a descriptor close-on-exec (Asio creates sockets without the flag).
void set_cloexec(int fd) noexcept;

// Runs `io` until it is stopped. An exception that a completion handler lets out (a fault of a
// library, out of memory) has ended the operation and the connection it belonged to; it is
// logged and running goes on.
void run_guarded(asio::io_context& io) noexcept;

}  // namespace vantel_api::server::router
