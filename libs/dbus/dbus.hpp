#pragma once
// The thin D-Bus layer of both programs, over libsystemd's sd-bus.
//
//   auto bus = dbus::Connection::open(dbus::Bus::System);          // or openAddress("unix:path=…")
//   auto code = (*bus)->requestName("com.example.Name", 4);         // raw wire flags, reply 1..4
//   auto h = (*bus)->exportInterface("/com/example", {
//       "com.example.Iface1",
//       {{.name = "Hello", .in = "s", .out = "s", .handler = [](dbus::Call call) {
//           auto [who] = call.args<std::string>().value();
//           call.reply(fmt::format("hello {}", who));
//       }}}}, {.subtree = true});
//   (*bus)->unexport(*h);
//   auto reply = (*bus)->call({"com.example.Name", "/com/example", "com.example.Iface1", "Hello"},
//                             std::chrono::seconds(5), "me");
//   auto text = reply->value<std::string>();                     // the signature must be "s"
//
// Dispatch: one catch-all handler at "/" feeds our own registry, so every method call is answered
// here: by its handler, or with an error of our own (`UnknownObject`, `UnknownMethod`,
// `InvalidArgs`, `UnknownProperty`). Only org.freedesktop.DBus.Peer is left to sd-bus.
//
// Lookup: a path with an object of its own (anything exported at exactly that path) is answered
// only by its own interfaces. A path without one is answered by the sub-tree interfaces of its
// ancestors, the nearest ancestor winning per interface. The call's arguments must have exactly
// the method's in-signature, otherwise it is refused with InvalidArgs and no handler runs.
//
// Threads: every connection has one loop thread that reads and writes the socket (a program loop
// that sends calls with `callAsyncOn` may read their replies in its place). Handlers do not run
// on it, but for InPlace exports: each call is handed to its object's dispatch policy (a thread
// of its own, one call at a time, or the caller's executor). The threads of the first two come
// from the connection's pool: a call takes a parked thread when one is free and a new one
// otherwise, so a handler that blocks never holds up another call; up to 8 threads stay parked
// after a burst, each for 10 s.
// A call may be answered later, from any thread. `Connection` and the answers of `Call` may be
// used from any thread at once; the arguments of one `Call` and the body of one `Reply` are read
// by one thread at a time. Handler threads are detached: a call still being handled when the
// connection closes stays valid, and its answer then fails.
// Exporting and unexporting only touch our own registry, never sd-bus, so they may be called
// while the program holds its own locks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "libs/base/error.hpp"
#include "libs/dbus/marshal.hpp"
#include "libs/dbus/values.hpp"

namespace dbus {

// The D-Bus error name an error of this layer carries (a refused call, a timeout), or "".
std::string_view errorName(const base::Error& e);

// The reply of a client call (a method return; errors come back as `base::Error`).
class Reply {
 public:
  const std::string& signature() const noexcept { return signature_; }
  // The whole body as one value of type T; the signature must be exactly T's ("a(ss)", "as",
  // "a{sv}", ...), anything else is an error.
  template <class T>
  base::Result<T> value() {
    auto r = detail::readBody<T>(m_.get(), signature_);
    if (!r) return std::unexpected(r.error());
    return std::move(std::get<0>(*r));
  }
  // The whole body as several values; the signature must be exactly theirs together.
  template <class... T>
  base::Result<std::tuple<T...>> values() {
    return detail::readBody<T...>(m_.get(), signature_);
  }

 private:
  friend class Connection;
  friend struct detail::State;
  Reply(detail::MessageRef m, std::string signature)
      : m_(std::move(m)), signature_(std::move(signature)) {}
  detail::MessageRef m_;
  std::string signature_;
};

// An incoming method call. A cheap, copyable handle: keep a copy to answer later, from any
// thread. Only the first answer is sent; later ones fail. A call whose last handle goes away
// unanswered is answered org.freedesktop.DBus.Error.Failed, so no caller waits for a timeout.
class Call {
 public:
  // The unique bus name of the caller (":1.42").
  const std::string& sender() const noexcept;
  const std::string& path() const noexcept;
  const std::string& interface() const noexcept;
  const std::string& member() const noexcept;
  const std::string& signature() const noexcept;

  // The arguments; the types must match the in-signature exactly. Each read starts at the first
  // argument (an fd read twice gives two independent copies).
  template <class... T>
  base::Result<std::tuple<T...>> args() const {
    return detail::readBody<T...>(message(), signature());
  }

  // Keeps the call's message, and with it the descriptors it carries (read as MessageFd), for
  // as long as the returned handle lives, also after the call has been answered.
  std::shared_ptr<const void> keep() const;

  template <class... A>
  base::Result<> reply(const A&... values) const {
    auto b = beginReply();
    if (!b) return std::unexpected(b.error());
    if (b->message() == nullptr) return {};  // the caller wants no reply
    return sendReply(*b, detail::appendAll(b->message(), values...));
  }
  base::Result<> replyError(std::string_view name, std::string_view text) const;
  // org.freedesktop.DBus.Error.Failed with the text as its one argument.
  base::Result<> replyFailed(std::string_view text) const;
  bool answered() const noexcept;

  // For the handler of an InPlace export, which must not wait: runs `rest` with this call on a
  // handler thread of the connection, as ThreadPerCall would have run the handler, and the call
  // stays in flight for its export's limit until `rest` returns. When no thread can be had, the
  // call is answered Failed and false is returned.
  bool handOn(std::function<void(Call)> rest) const;

 private:
  friend struct detail::State;
  explicit Call(std::shared_ptr<detail::CallState> s) : s_(std::move(s)) {}
  sd_bus_message* message() const noexcept;
  base::Result<detail::Builder> beginReply() const;
  base::Result<> sendReply(detail::Builder& b, int appended) const;
  std::shared_ptr<detail::CallState> s_;
};

// ---------------------------------------------------------------------------------------------
// Exporting

using Handler = std::function<void(Call)>;

struct Method {
  std::string name;
  std::string in;   // in-signature, compared exactly with every call's
  std::string out;  // reply signature; only used by the generated Introspect document
  Handler handler;
  // Argument names for the generated Introspect document; a missing or empty name is left out.
  std::vector<std::string> inNames = {};
  std::vector<std::string> outNames = {};
};

struct Interface {
  std::string name;
  std::vector<Method> methods;  // the generated Introspect document keeps this order
};

// Runs a task somewhere else (an Asio strand, a pool). It is called on the loop thread and must
// not block.
using Executor = std::function<void(std::function<void()>)>;

enum class Dispatch {
  ThreadPerCall,  // every call on a thread of its own (small stack), parked or new
  OneAtATime,     // calls of this export run one after the other, each after the last returned
  Executor,       // calls are handed to `ExportOptions::executor`
  // The handler runs at once on the thread that read the call (the loop thread), so that no
  // thread is woken for it: for a call that is mostly answered at once. The handler must not
  // wait for anything (a lock held across a wait, another thread, a peer, a full pipe): what
  // may wait goes on with `Call::handOn`. Calls of the connection are read after it returns.
  InPlace,
};

// A bound on the calls in flight (from their arrival to their handler's return) of every export
// that shares it. A call beyond it is answered at once on the loop thread with `errorName` and
// `text`, before its arguments are read or a thread is started for it, so that a flood of calls
// never holds more than `most` of them (and of the descriptors they carry) for long.
struct CallLimit {
  CallLimit(std::size_t most, std::string errorName, std::string text)
      : most(most), errorName(std::move(errorName)), text(std::move(text)) {}
  const std::size_t most;
  const std::string errorName;
  const std::string text;
  std::atomic<std::size_t> inFlight{0};
};

struct ExportOptions {
  // Also answer for every path below this one that has no object of its own.
  bool subtree = false;
  Dispatch dispatch = Dispatch::ThreadPerCall;
  Executor executor = {};
  std::shared_ptr<CallLimit> limit = {};
};

// Names one export. Unexporting through a handle whose export was replaced or removed does
// nothing, so a late unexport never removes a newer object at the same path.
struct ExportHandle {
  std::uint64_t id = 0;
  friend bool operator==(ExportHandle, ExportHandle) = default;
};

// ---------------------------------------------------------------------------------------------
// Connections

enum class Bus { System, Session };

// Destination, object path, interface and member of a client call.
struct Callee {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
};

// A zero timeout means the sd-bus default (25 s, or SYSTEMD_BUS_TIMEOUT); `kNoTimeout` sets no
// limit of our own: the call ends with its reply or with the bus's error.
using Timeout = std::chrono::milliseconds;
inline constexpr Timeout kNoTimeout = Timeout::max();
// Called on the connection's loop thread (or on the thread of the `SocketWatch` that read the
// reply): keep it short and hand work off.
using ReplyCallback = std::function<void(base::Result<Reply>)>;

// An event loop of the program (an Asio io_context, say) that can read the connection's socket
// in place of the loop thread, so that the reply of a call it sent is read, and its callback
// run, on the thread that sent the call: no wake-up of the loop thread and no hand-over between
// the two for every call. See `Connection::callAsyncOn`.
class SocketWatch {
 public:
  virtual ~SocketWatch() = default;
  // Calls `ready` once, on the watch's own thread, when `fd` may have become readable (also on
  // an error or hang-up); a later call replaces a `ready` that still waits. May be called from
  // any thread; must not block.
  virtual void watchReadable(int fd, std::function<void()> ready) = 0;
  // The connection is closed or lost: stop watching and let go of whatever is held of the fd.
  virtual void forget() = 0;
};
// Told that the connection can no longer serve.
using LostHandler = std::function<void(const base::Error&)>;

class Connection {
 public:
  // The system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket) or the session bus
  // (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus). Never a shared cached connection.
  static base::Result<std::shared_ptr<Connection>> open(Bus bus);
  // An explicit address such as "unix:path=/run/x/bus".
  static base::Result<std::shared_ptr<Connection>> openAddress(const std::string& address);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // closes

  // Flushes what is queued and closes the connection, under the bus mutex. Calls still being
  // handled stay valid; their answers then fail. Pending client calls fail. Idempotent.
  base::Result<> close();

  // Our unique name on the bus.
  std::string uniqueName() const;

  // `handler` runs once when the connection is lost or its loop fails (never after close()), on
  // the loop thread once the loop has ended, or at once here when that has already happened.
  void onLost(LostHandler handler);

  // org.freedesktop.DBus.RequestName with the wire flags as given (1 allow replacement,
  // 2 replace existing, 4 do not queue). Returns the reply code: 1 primary owner, 2 in queue,
  // 3 exists, 4 already owner.
  base::Result<std::uint32_t> requestName(const std::string& name, std::uint32_t flags);
  // The unique name owning `name` (org.freedesktop.DBus.GetNameOwner).
  base::Result<std::string> getNameOwner(const std::string& name, Timeout timeout = {});

  // Exports the methods of one interface at `path`. An export of the same interface at the same
  // path replaces the earlier one. An invalid path is refused with
  // `dbus: Invalid path name: "<path>"`.
  base::Result<ExportHandle> exportInterface(const std::string& path, Interface iface,
                                             ExportOptions options = {});
  // org.freedesktop.DBus.Introspectable at exactly `path`, answering `document` unchanged.
  base::Result<ExportHandle> exportIntrospection(const std::string& path, std::string document);
  // org.freedesktop.DBus.Introspectable at exactly `path`, answering a document made from what
  // is exported there at the time of the call: its interfaces and methods in export and
  // declaration order, then the standard interfaces, then the child nodes.
  base::Result<ExportHandle> exportGeneratedIntrospection(const std::string& path);
  // Removes that export; false when the handle is stale.
  bool unexport(ExportHandle handle);

  // A blocking client call; never call it from a ReplyCallback or an Executor task that the
  // loop thread runs.
  template <class... A>
  base::Result<Reply> call(const Callee& to, Timeout timeout, const A&... args) {
    auto b = beginCall(to);
    if (!b) return std::unexpected(b.error());
    return finishCall(*b, detail::appendAll(b->message(), args...), timeout);
  }
  // An asynchronous client call; `done` gets the reply or the error. When this returns an error,
  // `done` is never called. It does not wait for the bus: while another thread holds it, the call
  // is handed to that thread, which sends it before it lets go, or, once that thread has sent a
  // few calls for others, to the loop thread; a call that cannot be sent then tells `done` so,
  // on that thread. Only a call with an argument that cannot be copied (an owned descriptor)
  // waits. A thread's messages still leave in the order it made them: its blocking calls,
  // asynchronous calls and answers to calls.
  template <class... A>
  base::Result<> callAsync(const Callee& to, Timeout timeout, ReplyCallback done,
                           const A&... args) {
    return callAsyncOn({}, to, timeout, std::move(done), args...);
  }
  // The same, and `reader` may read the reply: the connection's socket is read by at most one
  // reader at a time, the loop thread or the watch of the last program loop that sent a call
  // (taken over from another watch only once that one has been idle for a while; while several
  // loops send at once, the loop thread reads for all of them). Time-outs,
  // queued writes, incoming method calls and the loss of the bus stay with the loop thread, which
  // also takes the reading back from a watch that lets replies wait, and from one that goes idle.
  template <class... A>
  base::Result<> callAsyncOn(const std::shared_ptr<SocketWatch>& reader, const Callee& to,
                             Timeout timeout, ReplyCallback done, const A&... args) {
    if constexpr (!(std::is_copy_constructible_v<A> && ...)) {
      // An argument that cannot be copied (an owned descriptor) cannot be handed on: this call
      // waits for the bus.
      auto b = beginCall(to);
      if (!b) return std::unexpected(b.error());
      return sendCall(*b, detail::appendAll(b->message(), args...), timeout, std::move(done),
                      reader);
    } else {
      // The arguments are appended at once while the bus is free, and copied only to be handed
      // on.
      auto now = [&](void* m) {
        return detail::appendAll(static_cast<sd_bus_message*>(m), args...);
      };
      auto later = [&]() -> std::function<int(void*)> {
        return [args...](void* m) {
          return detail::appendAll(static_cast<sd_bus_message*>(m), args...);
        };
      };
      return sendAsync(
          to, timeout, std::move(done), reader,
          [](void* f, void* m) { return (*static_cast<decltype(now)*>(f))(m); }, &now,
          [](void* f) { return (*static_cast<decltype(later)*>(f))(); }, &later);
    }
  }
  // org.freedesktop.DBus.Properties.GetAll(interface): property name to value.
  base::Result<PropertyMap> getAll(const std::string& destination, const std::string& path,
                                   const std::string& interface, Timeout timeout = {});

 private:
  explicit Connection(std::shared_ptr<detail::State> s) : s_(std::move(s)) {}
  static base::Result<std::shared_ptr<Connection>> start(void* bus);
  base::Result<detail::Builder> beginCall(const Callee& to);
  base::Result<Reply> finishCall(detail::Builder& b, int appended, Timeout timeout);
  base::Result<> sendCall(detail::Builder& b, int appended, Timeout timeout, ReplyCallback done,
                          const std::shared_ptr<SocketWatch>& reader = {});
  base::Result<> sendAsync(const Callee& to, Timeout timeout, ReplyCallback done,
                           const std::shared_ptr<SocketWatch>& reader, int (*append)(void*, void*),
                           void* appendCtx, std::function<int(void*)> (*copy)(void*),
                           void* copyCtx);
  base::Result<ExportHandle> add(const std::string& path, std::string iface,
                                 std::vector<Method> methods, ExportOptions options, int builtin,
                                 std::string document);
  std::shared_ptr<detail::State> s_;
};

}  // namespace dbus
