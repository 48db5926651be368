#pragma once
// Watches the clients of requests that wait (for a slot at their backend, for its answer) for
// their going away. A wait for each socket's readiness would cost system calls for every
// request, however soon it is answered, and readiness tells nothing while a client's next
// request waits unread on its socket: the wait would end again and again at once. So the
// waiting clients of one io_context are looked at together, a few times a second while any
// waits, with one poll(): a client that has closed its connection, or reset it, is gone, whatever
// bytes it sent before; those bytes stay unread. A client that has only shut its sending side
// down (as `nc -N` and some HTTP clients do once their request is out) still reads its answer and
// is not gone. Over a unix socket the two are told apart by the hang-up; over TCP the end of the
// client's bytes looks the same for both, so the service then sends the client one urgent byte,
// once: a client that has closed answers it with a reset, and one that still reads never sees it
// among its bytes (an urgent byte is kept out of the stream). A watch costs an entry in a list; a
// request answered before the next look costs nothing more.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace vantel_api::server::router {

class ClientWatches : public boost::asio::execution_context::service {
 public:
  using key_type = ClientWatches;
  static inline boost::asio::execution_context::id id;

  // How often the waiting clients are looked at.
  static constexpr std::chrono::milliseconds kPeriod{200};

  explicit ClientWatches(boost::asio::execution_context& context);
  ~ClientWatches() override;

  // The watches of the execution context that `ex` belongs to.
  static ClientWatches& of(const boost::asio::any_io_executor& ex);

  // Watches the client on the socket `fd` for as long as the handle is held: once the client
  // has gone, `gone` runs on `on` (the request's executor), unless the handle has been let go
  // by then. `timers` is an executor of this context, for the looks. The socket must stay open
  // while the handle is held; the handle may be let go on any thread. `marks`, when given, are
  // the connection's own, kept by all its watches one after the other; they must live while a
  // watch of them is held.
  struct Marks {
    // The client was sent the urgent byte: a second one would put the first among its bytes.
    // Read and set by the looks.
    bool probed = false;
    // The client has gone: set on `on`, before `gone` runs.
    bool gone = false;
  };
  std::shared_ptr<void> watch(int fd, const boost::asio::any_io_executor& timers,
                              boost::asio::any_io_executor on, std::function<void()> gone,
                              Marks* marks = nullptr);

  // The clients watched now.
  std::size_t watched() const;

 private:
  struct State;
  struct Watch;
  static void look(const std::shared_ptr<State>& state);
  static void arm(const std::shared_ptr<State>& state);
  void shutdown() override;
  std::shared_ptr<State> state_;
};

}  // namespace vantel_api::server::router
