#include "vantel-api/src/server/router/client_watch.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace vantel_api::server::router {

namespace asio = boost::asio;

// What the watches of one context share; the watches and the pending look keep it, so that a
// handle let go after the context has shut its services down finds it still there.
struct ClientWatches::State {
  std::mutex mu;
  std::vector<Watch*> watching;  // under mu
  std::vector<pollfd> polled;    // under mu: the looks' buffer
  std::optional<asio::steady_timer> timer;
  bool ticking = false;  // under mu: a look is due
  bool shut = false;     // under mu
};

struct ClientWatches::Watch : std::enable_shared_from_this<Watch> {
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  Watch(std::shared_ptr<State> s, int f, asio::any_io_executor e, std::function<void()> g, Marks* m)
      : state(std::move(s)), fd(f), on(std::move(e)), gone(std::move(g)), marks(m) {}
  ~Watch() {
    std::lock_guard lock(state->mu);
    unlist();
  }
  // Under the state's mutex: out of the list, if still in it.
  void unlist() noexcept {
    if (index == kNone) return;
    auto& list = state->watching;
    list[index] = list.back();
    list[index]->index = index;
    list.pop_back();
    index = kNone;
  }
  std::shared_ptr<State> state;
  int fd;
  asio::any_io_executor on;
  std::function<void()> gone;
  Marks* marks;  // probed: under the state's mutex, while listed; gone: on `on`
  Marks own;
  std::size_t index = kNone;  // in state->watching, under its mutex
};

ClientWatches::ClientWatches(asio::execution_context& context)
    : service(context), state_(std::make_shared<State>()) {}

ClientWatches::~ClientWatches() = default;

ClientWatches& ClientWatches::of(const asio::any_io_executor& ex) {
  return asio::use_service<ClientWatches>(asio::query(ex, asio::execution::context));
}

std::shared_ptr<void> ClientWatches::watch(int fd, const asio::any_io_executor& timers,
                                           asio::any_io_executor on, std::function<void()> gone,
                                           Marks* marks) {
  auto w = std::make_shared<Watch>(state_, fd, std::move(on), std::move(gone), marks);
  if (w->marks == nullptr) w->marks = &w->own;
  std::lock_guard lock(state_->mu);
  if (state_->shut) return w;
  state_->watching.push_back(w.get());
  w->index = state_->watching.size() - 1;
  if (!state_->ticking) {
    if (!state_->timer) state_->timer.emplace(timers);
    arm(state_);
  }
  return w;
}

std::size_t ClientWatches::watched() const {
  std::lock_guard lock(state_->mu);
  return state_->watching.size();
}

// Under the mutex. Without the memory for the wait, no look is due: the next watch tries again.
void ClientWatches::arm(const std::shared_ptr<State>& state) {
  try {
    state->timer->expires_after(kPeriod);
    state->timer->async_wait([state](const boost::system::error_code& ec) {
      if (!ec) look(state);
    });
    state->ticking = true;
  } catch (...) {
    state->ticking = false;
  }
}

namespace {

// A client over TCP that has sent the end of its bytes is sent one urgent byte: if it has closed
// its socket, its side answers with a reset, which the next look sees. Over a unix socket a
// closed client is seen by its hang-up, and nothing is sent.
void probe(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return;
  if (domain != AF_INET && domain != AF_INET6) return;
  static constexpr char kByte = 0;
  (void)::send(fd, &kByte, 1, MSG_OOB | MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

void ClientWatches::look(const std::shared_ptr<State>& state) {
  std::lock_guard lock(state->mu);
  state->ticking = false;
  if (state->shut) return;
  auto& list = state->watching;
  if (list.empty()) {
    // A burst of waiting requests leaves no large buffers behind.
    if (list.capacity() > 64) std::vector<Watch*>().swap(list);
    if (state->polled.capacity() > 64) std::vector<pollfd>().swap(state->polled);
    return;
  }
  auto& fds = state->polled;
  fds.clear();
  try {
    for (const Watch* w : list) fds.push_back(pollfd{w->fd, POLLRDHUP, 0});
  } catch (...) {
    fds.clear();  // no memory for this look: the next one tries again
  }
  int n = 0;
  if (!fds.empty()) {
    do {
      n = ::poll(fds.data(), fds.size(), 0);
    } while (n < 0 && errno == EINTR);
  }
  // From the back, as a watch taken out is replaced by the last one.
  for (std::size_t i = n > 0 ? fds.size() : 0; i-- > 0;) {
    Watch* w = list[i];
    if ((fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
      // Only the end of the client's bytes: it may still read.
      if ((fds[i].revents & POLLRDHUP) != 0 && !w->marks->probed) {
        w->marks->probed = true;
        probe(w->fd);
      }
      continue;
    }
    // Told on the request's executor, where the handle is let go too: a handle let go by then
    // hears nothing. Without the memory to tell it, it stays for the next look.
    try {
      asio::post(w->on, [weak = w->weak_from_this()] {
        if (auto alive = weak.lock()) {
          alive->marks->gone = true;
          if (alive->gone) alive->gone();
        }
      });
    } catch (...) {
      continue;
    }
    w->unlist();
  }
  arm(state);
}

void ClientWatches::shutdown() {
  std::lock_guard lock(state_->mu);
  state_->shut = true;
  for (Watch* w : state_->watching) w->index = Watch::kNone;
  state_->watching.clear();
  state_->timer.reset();
}

}  // namespace vantel_api::server::router
