#include "vantel-api/src/dbus_handling/bus_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace vantel_api::dbus_handling {
namespace {

namespace asio = boost::asio;

// One connection's socket in one io_context. Everything but the two entry points runs on the
// context's thread (the service runs each worker context on one thread), so nothing here needs
// a lock of its own.
class ContextWatch : public dbus::SocketWatch, public std::enable_shared_from_this<ContextWatch> {
 public:
  explicit ContextWatch(asio::io_context& io) : io_(io) {}

  void watchReadable(int fd, std::function<void()> ready) override {
    asio::dispatch(io_, [self = shared_from_this(), fd, ready = std::move(ready)]() mutable {
      self->arm(fd, std::move(ready));
    });
  }

  void forget() override {
    asio::dispatch(io_, [self = shared_from_this()] {
      self->forgotten_.store(true);
      self->ready_ = nullptr;
      self->socket_.reset();  // closes our duplicate; a wait still set ends aborted
    });
  }

  bool forgotten() const noexcept { return forgotten_.load(); }

 private:
  void arm(int fd, std::function<void()> ready) {
    if (forgotten_.load()) return;
    ready_ = std::move(ready);
    if (!socket_) {
      // A duplicate of our own: the descriptor sd-bus owns is never closed or changed by Asio.
      const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (own < 0) {
        fire_later();
        return;
      }
      boost::system::error_code ec;
      socket_.emplace(io_);
      socket_->assign(own, ec);
      if (ec) {
        ::close(own);
        socket_.reset();
        fire_later();
        return;
      }
    }
    if (!waiting_) {
      waiting_ = true;
      socket_->async_wait(asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this()](const boost::system::error_code&) {
                            self->waiting_ = false;
                            auto ready = std::move(self->ready_);
                            self->ready_ = nullptr;
                            if (ready) ready();
                            // Not set again: the connection reads elsewhere now. The duplicate
                            // goes, or the reactor would wake this thread for every message
                            // that comes in on the bus.
                            if (!self->waiting_) self->socket_.reset();
                          });
    }
    // Asio watches the descriptor edge-triggered: bytes that came in before the wait was set
    // would not end it. So a socket that is readable already ends the wait at once.
    pollfd p{socket_->native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      boost::system::error_code ignored;
      socket_->cancel(ignored);
    }
  }

  // Without a descriptor of its own the watch cannot wait: it says "ready" at once, and the
  // connection reads what there is (nothing, or the reply).
  void fire_later() {
    asio::post(io_, [self = shared_from_this()] {
      auto ready = std::move(self->ready_);
      self->ready_ = nullptr;
      if (ready) ready();
    });
  }

  asio::io_context& io_;
  std::optional<asio::posix::stream_descriptor> socket_;
  std::function<void()> ready_;
  bool waiting_ = false;
  std::atomic<bool> forgotten_{false};  // read by WatchService::get on any thread
};

// The watches of one io_context, by connection.
class WatchService : public asio::execution_context::service {
 public:
  using key_type = WatchService;
  static inline asio::execution_context::id id;
  explicit WatchService(asio::execution_context& ctx) : service(ctx) {}

  std::shared_ptr<dbus::SocketWatch> get(asio::io_context& io, const dbus::Connection* c) {
    std::lock_guard lock(mutex_);
    auto& w = watches_[c];
    // A watch told that its connection ended is not used again (another connection may have
    // been made at the same address since).
    if (!w || w->forgotten()) w = std::make_shared<ContextWatch>(io);
    return w;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    watches_.clear();
  }
  std::mutex mutex_;
  std::map<const dbus::Connection*, std::shared_ptr<ContextWatch>> watches_;
};

// The io_context under an executor as the service makes them: the context's own, or a strand
// of it (wrapped once more in an any_io_executor, as co_spawn on a strand gives it).
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  using Plain = asio::io_context::executor_type;
  if (const auto* p = ex.target<Plain>()) return &p->context();
  if (const auto* s = ex.target<asio::strand<Plain>>()) {
    const Plain inner = s->get_inner_executor();
    return &inner.context();
  }
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    // A copy of its own: `target` points into the executor it is asked of.
    const asio::any_io_executor inner = s->get_inner_executor();
    if (const auto* p = inner.target<Plain>()) return &p->context();
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<dbus::SocketWatch> bus_watch_for(const asio::any_io_executor& ex,
                                                 const dbus::Connection& connection) {
  asio::io_context* io = io_context_of(ex);
  if (io == nullptr) return {};
  return asio::use_service<WatchService>(*io).get(*io, &connection);
}

}  // namespace vantel_api::dbus_handling
