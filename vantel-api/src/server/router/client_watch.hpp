#pragma once
// Watches the clients of requests that wait (for a slot at their backend, for its answer) for
// their going away. A wait for each socket's readiness would cost system calls for every
// request, however soon it is answered, and readiness tells nothing while a client's next
// request waits unread on its socket: the wait would end again and again at once. So the
// waiting clients of one io_context are looked at together, a few times a second while any
// waits, with one poll() for their shutdown (POLLRDHUP): a client that has shut its side of the
// connection down, or reset it, is gone, whatever bytes it sent before; those bytes stay unread.
// A watch costs an entry in a list; a request answered before the next look costs nothing more.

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
  // while the handle is held; the handle may be let go on any thread.
  std::shared_ptr<void> watch(int fd, const boost::asio::any_io_executor& timers,
                              boost::asio::any_io_executor on, std::function<void()> gone);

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
