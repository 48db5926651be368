// Connections: opening, the loop thread, closing, client calls and the registry of exports.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <future>
#include <optional>

#include "libs/dbus/internal.hpp"

namespace dbus {

namespace detail {

namespace {

// Handler threads do little but call into the program; a small stack keeps hundreds of calls in
// flight cheap. The sanitizers need more room per frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kHandlerStack = 1024 * 1024;
#else
constexpr std::size_t kHandlerStack = 256 * 1024;
#endif
// Handler threads kept parked for the next calls, and how long an unused one waits before it
// ends: enough for the calls a program has in flight at once, none kept for a bus that is quiet.
constexpr std::size_t kParkedHandlers = 8;
constexpr std::chrono::milliseconds kHandlerIdle = std::chrono::seconds(10);
// Method calls the loop reads before it dispatches them (and refuses those beyond a call limit).
constexpr std::size_t kReadBatch = 64;
// A reader that has sent no call of its own for this long leaves the reading to the next
// program loop that sends one: the loop of the client that is busy now reads its own replies.
constexpr std::chrono::milliseconds kReaderTakeOver{10};
// How often the loop thread looks at a reader while one reads the socket: one that has not read
// since the last look (gone idle, or busy with something else) gives the reading back, so no
// reply waits much longer than this for a program loop that does not come round to it.
constexpr std::chrono::milliseconds kReaderCheck{100};

}  // namespace

State::State() : handlers(kParkedHandlers, kHandlerIdle, kHandlerStack) {}

void State::armTimer(bool earlierOnly) {
  std::uint64_t until = UINT64_MAX;
  if (bus == nullptr || sd_bus_get_timeout(bus, &until) < 0) until = UINT64_MAX;
  if (until == armed || (earlierOnly && until > armed)) return;
  itimerspec t{};
  if (until != UINT64_MAX) {
    // Zero would disarm the timer: a deadline that is due already fires at once instead.
    const std::uint64_t at = until == 0 ? 1 : until;
    t.it_value.tv_sec = time_t(at / 1000000u);
    t.it_value.tv_nsec = long(at % 1000000u) * 1000;
  }
  if (timerfd_settime(timer, TFD_TIMER_ABSTIME, &t, nullptr) == 0) {
    armed = until;
  } else {
    wakeUp();  // the loop sets it itself
  }
}

void State::run() {
  using Clock = std::chrono::steady_clock;
  auto self = shared_from_this();
  loopId.store(std::this_thread::get_id());
  BusMutex::dropOnlyWhenAsked();
  int failure = 0;  // errno of what ended the loop
  // While a program loop reads the socket: when the loop thread looks at it next, and how often
  // it had read at the last look.
  Clock::time_point look{};
  std::uint64_t seen = 0;
  bool looked = false;     // woken only by the time of the next look
  bool timerReady = true;  // the poll saw the timer fire (a read of it costs a system call)
  for (;;) {
    std::vector<sd_bus_message*> calls, done;
    int fd = -1;
    int events = 0;
    bool dead = false;
    bool delegated = false;
    {
      std::lock_guard lk(mu);
      if (stop.load() || bus == nullptr) break;
      std::uint64_t fired = 0;
      if (timerReady && ::read(timer, &fired, sizeof fired) > 0) {
        armed = UINT64_MAX;  // a one-shot timer ran out
      }
      timerReady = false;
      if (reader) {
        const auto now = Clock::now();
        if (look == Clock::time_point{}) {
          look = now + kReaderCheck;
          seen = readerReads;
        } else if (now >= look) {
          // Idle since the last look, or held up by other work: the reading comes back here.
          if (readerReads == seen) {
            reader.reset();
            readerArmed = false;
          }
          look = now + kReaderCheck;
          seen = readerReads;
        }
      }
      if (readerFailure != 0) {
        // A reader found the connection broken: it is reported from here, once.
        dead = true;
        failure = readerFailure;
      }
      // A call read from the socket holds its descriptors until it is dispatched, so a flood is
      // taken a batch at a time: what waits here can never use up the process's descriptors.
      // A look that leaves the reader reading leaves the socket to it, too.
      const bool leave = looked && reader != nullptr;
      looked = false;
      while (!dead && !leave && incoming.size() < kReadBatch) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
          dead = true;
          failure = -r;
          break;
        }
        if (r == 0) break;
      }
      calls.swap(incoming);
      done.swap(replies);
      if (!dead) {
        fd = sd_bus_get_fd(bus);
        events = sd_bus_get_events(bus);
        if (fd < 0 || events < 0) {
          dead = true;
          failure = fd < 0 ? -fd : -events;
        }
        armTimer(false);
      }
      delegated = reader != nullptr;
      if (!delegated) look = {};
    }
    for (auto* m : done) complete(m);
    for (auto* m : calls) dispatch(m);
    if (dead) break;
    if (!calls.empty() || !done.empty()) continue;

    // While a reader reads the socket this thread waits only for what stays its own: writes the
    // socket did not take at once, deadlines, a wake-up, and the next look at the reader.
    int waitMs = -1;
    if (delegated) {
      events &= ~POLLIN;
      if (events == 0) fd = -1;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(look - Clock::now());
      waitMs = int(std::max<std::int64_t>(left.count(), 0));
    }
    mu.dropLeftNow();
    pollfd p[3] = {{fd, short(events), 0}, {wake, POLLIN, 0}, {timer, POLLIN, 0}};
    const int n = ::poll(p, 3, waitMs);
    if (n < 0 && errno != EINTR) {
      failure = errno;
      break;
    }
    looked = n == 0;
    timerReady = (p[2].revents & POLLIN) != 0;
    if ((p[1].revents & POLLIN) != 0) {
      std::uint64_t n;
      while (::read(wake, &n, sizeof n) > 0) {
      }
    }
  }
  {
    // From here on the holders send every call left, this one first what is left now (before
    // the pending calls are failed, so that none of them is left pending).
    std::lock_guard lk(mu);
    mu.serve({});
  }
  failPending("dbus: the connection is closed");
  forgetWatches();
  if (stop.load()) return;
  const base::Error lost =
      base::Error::fromErrno("dbus: the connection to the bus is lost", failure);
  LostHandler handler;
  {
    std::lock_guard lk(lostMu);
    lostWith = lost;
    handler = onLost;
  }
  if (handler) handler(lost);
}

void State::offerReader(const std::shared_ptr<SocketWatch>& w) {
  const auto now = std::chrono::steady_clock::now();
  if (now < readerShared) return;
  if (reader != w) {
    if (reader && now - readerSent < kReaderTakeOver) {
      // Several program loops send at once: the loop thread reads for all of them, as one
      // reader would only hand most replies on to the others, and in a batch less often.
      reader.reset();
      readerArmed = false;
      readerShared = now + kReaderCheck;
      wakeUp();
      return;
    }
    // The one reading before, if any, finds itself replaced when its watch fires, and stops.
    reader = w;
    readerArmed = false;
    bool known = false;
    std::erase_if(watches, [&](const std::weak_ptr<SocketWatch>& x) {
      auto l = x.lock();
      if (l == w) known = true;
      return !l;
    });
    if (!known) watches.push_back(w);
  }
  readerSent = now;
  if (readerArmed) return;
  readerArmed = true;
  armReader(w, sd_bus_get_fd(bus));
}

void State::armReader(const std::shared_ptr<SocketWatch>& w, int fd) {
  std::weak_ptr<State> weak = shared_from_this();
  std::weak_ptr<SocketWatch> ww = w;
  w->watchReadable(fd, [weak, ww] {
    auto s = weak.lock();
    auto watch = ww.lock();
    if (s && watch) s->readerReady(watch);
  });
}

void State::readerReady(const std::shared_ptr<SocketWatch>& w) {
  std::vector<sd_bus_message*> done;
  int fd = -1;
  {
    std::lock_guard lk(mu);
    if (stop.load() || bus == nullptr || reader != w) return;
    readerArmed = false;
    ++readerReads;
    int r = 0;
    // Method calls stay in `incoming` for the loop thread, which hands them out; only replies
    // are completed here.
    while (incoming.size() < kReadBatch) {
      r = sd_bus_process(bus, nullptr);
      if (r <= 0) break;
    }
    done.swap(replies);
    bool wakeLoop = !incoming.empty() || r > 0;
    if (r < 0) {
      readerFailure = -r;
      reader.reset();
      wakeLoop = true;
    } else {
      armTimer(false);
      std::uint64_t queued = 0;
      if (sd_bus_get_n_queued_write(bus, &queued) < 0 || queued > 0) wakeLoop = true;
      fd = sd_bus_get_fd(bus);
      readerArmed = fd >= 0;
    }
    if (wakeLoop) wakeUp();
  }
  if (fd >= 0) armReader(w, fd);
  for (auto* m : done) complete(m);
}

void State::forgetWatches() {
  std::vector<std::shared_ptr<SocketWatch>> told;
  {
    std::lock_guard lk(mu);
    reader.reset();
    readerArmed = false;
    for (auto& x : watches) {
      if (auto l = x.lock()) told.push_back(std::move(l));
    }
    watches.clear();
  }
  for (auto& w : told) w->forget();
}

base::Result<> State::close() {
  stop.store(true);
  wakeUp();
  // One closer at a time. A close from the loop thread itself (a reply callback) must not wait
  // for a closer that waits for the loop; the loop ends once the callback returns.
  std::unique_lock closing(closeMu, std::defer_lock);
  if (std::this_thread::get_id() == loopId.load()) {
    if (!closing.try_lock()) return {};
    if (loop.joinable()) loop.detach();
  } else {
    closing.lock();
    if (loop.joinable()) loop.join();
  }
  handlers.stop();
  base::Result<> result;
  std::vector<sd_bus_message*> calls, done;
  {
    std::lock_guard lk(mu);
    if (bus == nullptr) return {};
    int r = sd_bus_flush(bus);
    if (r < 0 && r != -ENOTCONN && r != -ECONNRESET) {
      result = base::fail(base::Error::fromErrno("dbus: cannot flush the connection", -r));
    }
    fallback = sd_bus_slot_unref(fallback);
    sd_bus_close(bus);
    bus = sd_bus_unref(bus);
    calls.swap(incoming);
    done.swap(replies);
    for (auto* m : calls) sd_bus_message_unref(m);
    for (auto* m : done) sd_bus_message_unref(m);
  }
  failPending("dbus: the connection is closed");
  forgetWatches();
  return result;
}

}  // namespace detail

namespace {

using detail::Entry;
using detail::kGeneratedIntrospect;
using detail::kIntrospectable;
using detail::kNone;
using detail::kProperties;
using detail::kVerbatimIntrospect;
using detail::str;

bool validPath(const std::string& p) {
  return p.find('\0') == std::string::npos && sd_bus_object_path_is_valid(p.c_str()) > 0;
}

}  // namespace

base::Result<std::shared_ptr<Connection>> Connection::open(Bus which) {
  sd_bus* bus = nullptr;
  int r = which == Bus::System ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
  if (r < 0) {
    return base::fail(base::Error::fromErrno(which == Bus::System
                                                 ? "dbus: cannot connect to the system bus"
                                                 : "dbus: cannot connect to the session bus",
                                             -r));
  }
  return start(bus);
}

base::Result<std::shared_ptr<Connection>> Connection::openAddress(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_unref(bus);
    return base::fail(
        base::Error::fromErrno(fmt::format("dbus: cannot connect to \"{}\"", address), -r));
  }
  return start(bus);
}

base::Result<std::shared_ptr<Connection>> Connection::start(void* raw) {
  auto* bus = static_cast<sd_bus*>(raw);
  auto s = std::make_shared<detail::State>();
  s->bus = bus;
  s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake >= 0) s->timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (s->wake < 0 || s->timer < 0) {
    int e = errno;
    sd_bus_flush_close_unref(bus);
    s->bus = nullptr;
    return base::fail(
        base::Error::fromErrno("dbus: cannot make the loop's wake-up descriptors", e));
  }
  int r = sd_bus_add_fallback(bus, &s->fallback, "/", &detail::State::onCall, s.get());
  const char* unique = nullptr;
  // Waits for the bus's Hello, so a refused connection shows here and not at the first call.
  if (r >= 0) r = sd_bus_get_unique_name(bus, &unique);
  if (r < 0) {
    s->fallback = sd_bus_slot_unref(s->fallback);
    sd_bus_flush_close_unref(bus);
    s->bus = nullptr;
    return base::fail(base::Error::fromErrno("dbus: cannot connect", -r));
  }
  s->unique = str(unique);
  std::shared_ptr<Connection> c(new Connection(s));
  // The loop thread serves from its start: it sends what holders leave.
  auto* st = s.get();
  auto serve = [&](std::function<void()> wake) {
    std::lock_guard lk(st->mu);
    st->mu.serve(std::move(wake));
  };
  serve([st] { st->wakeUp(); });
  try {
    s->loop = std::thread([s] { s->run(); });
  } catch (const std::system_error& e) {
    serve({});
    return base::fail(base::Error(fmt::format("dbus: cannot start the loop thread: {}", e.what())));
  }
  return c;
}

Connection::~Connection() { (void)close(); }

base::Result<> Connection::close() { return s_->close(); }

std::string Connection::uniqueName() const { return s_->unique; }

void Connection::onLost(LostHandler handler) {
  std::optional<base::Error> already;
  {
    std::lock_guard lk(s_->lostMu);
    s_->onLost = handler;
    already = s_->lostWith;
  }
  if (already && handler) handler(*already);
}

base::Result<sd_bus_message*> detail::State::newCall(const Callee& to) {
  if (bus == nullptr) return base::fail("dbus: the connection is closed", ENOTCONN);
  if (!validPath(to.path)) return base::failf("dbus: Invalid path name: \"{}\"", to.path);
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(
      bus, &m, to.destination.empty() ? nullptr : to.destination.c_str(), to.path.c_str(),
      to.interface.empty() ? nullptr : to.interface.c_str(), to.member.c_str());
  if (r < 0) return base::fail(base::Error::fromErrno("dbus: cannot create the call", -r));
  return m;
}

base::Result<detail::Builder> Connection::beginCall(const Callee& to) {
  std::unique_lock lk(s_->mu);
  auto m = s_->newCall(to);
  if (!m) return std::unexpected(std::move(m.error()));
  return detail::Builder(s_, std::move(lk), *m);
}

base::Result<> detail::State::send(sd_bus_message* m, int appended, Timeout timeout,
                                   ReplyCallback& done,
                                   const std::shared_ptr<SocketWatch>& reader) {
  if (appended < 0) {
    return base::fail(base::Error::fromErrno("dbus: cannot write the call", -appended));
  }
  if (!done) return base::fail("dbus: a call needs a reply callback");
  // UINT64_MAX is sd-bus's "no timeout".
  std::uint64_t usec = timeout == kNoTimeout ? UINT64_MAX
                       : timeout.count() > 0 ? std::uint64_t(timeout.count()) * 1000u
                                             : 0;
  int r = sd_bus_call_async(bus, nullptr, m, &State::onReply, this, usec);
  if (r < 0) return base::fail(base::Error::fromErrno("dbus: cannot send the call", -r));
  std::uint64_t cookie = 0;
  sd_bus_message_get_cookie(m, &cookie);
  {
    // Still under the bus mutex, so the reply cannot be processed before it is expected.
    std::lock_guard lk(pendingMu);
    pending.emplace(cookie, std::move(done));
  }
  // The loop reads the reply whenever it comes; it only needs to hear of a deadline sooner than
  // the one it waits for, and of bytes the socket did not take at once.
  armTimer(true);
  wakeIfQueued();
  if (reader) offerReader(reader);
  return {};
}

base::Result<> Connection::sendCall(detail::Builder& b, int appended, Timeout timeout,
                                    ReplyCallback done,
                                    const std::shared_ptr<SocketWatch>& reader) {
  return s_->send(b.message(), appended, timeout, done, reader);
}

base::Result<> detail::State::sendNow(const Callee& to, Timeout timeout, ReplyCallback& done,
                                      const std::shared_ptr<SocketWatch>& reader,
                                      int (*append)(void*, void*), void* appendCtx) {
  auto made = newCall(to);
  if (!made) return std::unexpected(std::move(made.error()));
  sd_bus_message* m = *made;
  auto sent = send(m, append(appendCtx, m), timeout, done, reader);
  sd_bus_message_unref(m);
  return sent;
}

base::Result<> Connection::sendAsync(const Callee& to, Timeout timeout, ReplyCallback done,
                                     const std::shared_ptr<SocketWatch>& reader,
                                     int (*append)(void*, void*), void* appendCtx,
                                     std::function<int(void*)> (*copy)(void*), void* copyCtx) {
  if (!validPath(to.path)) return base::failf("dbus: Invalid path name: \"{}\"", to.path);
  if (!done) return base::fail("dbus: a call needs a reply callback");
  auto& mu = s_->mu;
  if (mu.tryLockFirst()) {
    auto r = s_->sendNow(to, timeout, done, reader, append, appendCtx);
    mu.unlock();
    return r;
  }
  // Another thread holds the bus: the call goes with it, and this one does not wait.
  detail::BusMutex::Job job;
  try {
    job = [s = s_, to, timeout, done = std::move(done), reader,
           app = copy(copyCtx)](detail::BusMutex::After& later) mutable {
      auto call = [](void* f, void* m) { return (*static_cast<std::function<int(void*)>*>(f))(m); };
      auto r = s->sendNow(to, timeout, done, reader, call, &app);
      if (r) return;
      try {
        later.push_back([done = std::move(done), e = std::move(r.error())]() mutable {
          done(std::unexpected(std::move(e)));
        });
      } catch (...) {
        done(std::unexpected(std::move(r.error())));
      }
    };
  } catch (const std::bad_alloc&) {
    return base::fail("dbus: cannot hand the call over", ENOMEM);
  }
  if (!mu.handOver(std::move(job))) return base::fail("dbus: cannot hand the call over", ENOMEM);
  return {};
}

base::Result<Reply> Connection::finishCall(detail::Builder& b, int appended, Timeout timeout) {
  if (std::this_thread::get_id() == s_->loopId.load()) {
    return base::fail("dbus: a blocking call cannot run on the connection's loop thread");
  }
  auto promise = std::make_shared<std::promise<base::Result<Reply>>>();
  auto future = promise->get_future();
  auto sent = sendCall(b, appended, timeout,
                       [promise](base::Result<Reply> r) { promise->set_value(std::move(r)); });
  b.release();
  if (!sent) return std::unexpected(sent.error());
  return future.get();
}

base::Result<std::uint32_t> Connection::requestName(const std::string& name, std::uint32_t flags) {
  auto reply =
      call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName"},
           {}, name, flags);
  if (!reply) return std::unexpected(reply.error());
  return reply->value<std::uint32_t>();
}

base::Result<std::string> Connection::getNameOwner(const std::string& name, Timeout timeout) {
  auto reply = call(
      {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner"},
      timeout, name);
  if (!reply) return std::unexpected(reply.error());
  return reply->value<std::string>();
}

base::Result<PropertyMap> Connection::getAll(const std::string& destination,
                                             const std::string& path, const std::string& interface,
                                             Timeout timeout) {
  auto reply = call({destination, path, kProperties, "GetAll"}, timeout, interface);
  if (!reply) return std::unexpected(reply.error());
  return reply->value<PropertyMap>();
}

base::Result<ExportHandle> Connection::add(const std::string& path, std::string iface,
                                           std::vector<Method> methods, ExportOptions options,
                                           int builtin, std::string document) {
  if (!validPath(path)) return base::failf("dbus: Invalid path name: \"{}\"", path);
  if (sd_bus_interface_name_is_valid(iface.c_str()) <= 0) {
    return base::failf("dbus: Invalid interface name: \"{}\"", iface);
  }
  for (const auto& m : methods) {
    if (sd_bus_member_name_is_valid(m.name.c_str()) <= 0) {
      return base::failf("dbus: Invalid method name: \"{}\"", m.name);
    }
    if (builtin == kNone && !m.handler) {
      return base::failf("dbus: method \"{}\" has no handler", m.name);
    }
  }
  if (options.dispatch == Dispatch::Executor && !options.executor) {
    return base::fail("dbus: executor dispatch needs an executor");
  }
  auto e = std::make_shared<Entry>();
  e->path = path;
  e->interface = std::move(iface);
  e->methods = std::move(methods);
  e->options = std::move(options);
  e->builtin = builtin;
  e->document = std::move(document);
  if (e->options.dispatch == Dispatch::OneAtATime) e->serial = std::make_shared<Entry::Serial>();

  std::lock_guard lk(s_->regMu);
  e->id = s_->nextId++;
  auto& list = s_->byPath[path];
  bool replaced = false;
  for (auto& old : list) {
    if (old->interface != e->interface) continue;
    s_->pathOf.erase(old->id);
    old = e;
    replaced = true;
  }
  if (!replaced) list.push_back(e);
  s_->pathOf.emplace(e->id, path);
  return ExportHandle{e->id};
}

base::Result<ExportHandle> Connection::exportInterface(const std::string& path, Interface iface,
                                                       ExportOptions options) {
  return add(path, std::move(iface.name), std::move(iface.methods), std::move(options), kNone, {});
}

base::Result<ExportHandle> Connection::exportIntrospection(const std::string& path,
                                                           std::string document) {
  return add(path, kIntrospectable, {Method{"Introspect", "", "s", {}}}, {}, kVerbatimIntrospect,
             std::move(document));
}

base::Result<ExportHandle> Connection::exportGeneratedIntrospection(const std::string& path) {
  return add(path, kIntrospectable, {Method{"Introspect", "", "s", {}}}, {}, kGeneratedIntrospect,
             {});
}

bool Connection::unexport(ExportHandle handle) {
  std::lock_guard lk(s_->regMu);
  auto it = s_->pathOf.find(handle.id);
  if (it == s_->pathOf.end()) return false;
  auto p = s_->byPath.find(it->second);
  if (p != s_->byPath.end()) {
    std::erase_if(p->second, [&](const auto& e) { return e->id == handle.id; });
    if (p->second.empty()) s_->byPath.erase(p);
  }
  s_->pathOf.erase(it);
  return true;
}

}  // namespace dbus
