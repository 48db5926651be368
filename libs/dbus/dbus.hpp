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
// Threads: every connection has one loop thread that reads and writes the socket. Handlers never
// run on it: each call is handed to its object's dispatch policy (a thread of its own, one call at
// a time, or the caller's executor). A call may be answered later, from any thread. `Connection`
// and the answers of `Call` may be used from any thread at once; the arguments of one `Call` and
// the body of one `Reply` are read by one thread at a time. Handler threads are detached: a call
// still being handled when the connection closes stays valid, and its answer then fails.
// Exporting and unexporting only touch our own registry, never sd-bus, so they may be called
// while the program holds its own locks.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "libs/base/error.hpp"

struct sd_bus_message;

namespace dbus {

// ---------------------------------------------------------------------------------------------
// Values

// An owned file descriptor: closed when the owner goes away, so every way out of a handler that
// received one closes it. A descriptor read from a message is our own duplicate (close-on-exec),
// independent of the message.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// D-Bus type "o".
struct ObjectPath {
  std::string value;
  friend auto operator<=>(const ObjectPath&, const ObjectPath&) = default;
};

// A value of D-Bus type "v". Basic types, object paths and arrays of strings are kept; any other
// content is skipped when read and only its signature is kept.
class Variant {
 public:
  using Value = std::variant<std::monostate, bool, std::uint8_t, std::int16_t, std::uint16_t,
                             std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, double,
                             std::string, ObjectPath, std::vector<std::string>>;
  Variant() = default;
  // `signature` must match the alternative: "s" for a string, "o" for an ObjectPath, "as" ...
  Variant(std::string signature, Value value)
      : signature_(std::move(signature)), value_(std::move(value)) {}

  const std::string& signature() const noexcept { return signature_; }
  const Value& value() const noexcept { return value_; }
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&value_);
  }
  // The text of a variant of type "s"; any other type is refused.
  base::Result<std::string> text() const;

 private:
  std::string signature_;
  Value value_;
};

using PropertyMap = std::map<std::string, Variant>;

// The D-Bus error name an error of this layer carries (a refused call, a timeout), or "".
std::string_view errorName(const base::Error& e);

// ---------------------------------------------------------------------------------------------
// Marshalling: `Marshal<T>` maps a C++ type to its D-Bus signature and writes and reads it.
// bool b, uint8_t y, int16_t n, uint16_t q, int32_t i, uint32_t u, int64_t x, uint64_t t,
// double d, std::string s (std::string_view and const char* for writing), ObjectPath o, Fd h,
// Variant v, std::vector<T> aT, std::map<K, V> a{KV}, std::pair / std::tuple (…).

namespace detail {
int appendBasic(sd_bus_message* m, char type, const void* p);
int readBasic(sd_bus_message* m, char type, void* p);
int openContainer(sd_bus_message* m, char type, const char* contents);
int closeContainer(sd_bus_message* m);
// > 0 entered, 0 at the end of the enclosing container, < 0 error.
int enterContainer(sd_bus_message* m, char type, const char* contents);
int exitContainer(sd_bus_message* m);
// > 0 at the end of the current container.
int atEnd(sd_bus_message* m);
int appendText(sd_bus_message* m, char type, std::string_view text);
int readText(sd_bus_message* m, char type, std::string& out);
int appendFd(sd_bus_message* m, int fd);
int readFd(sd_bus_message* m, Fd& out);
int appendVariant(sd_bus_message* m, const Variant& v);
int readVariant(sd_bus_message* m, Variant& v);
// open + inner + close, built in place (g++ 12 warns falsely on `"(" + inner + ")"`).
inline std::string enclose(std::string_view open, const std::string& inner,
                           std::string_view close) {
  std::string s;
  s.reserve(open.size() + inner.size() + close.size());
  s.append(open).append(inner).append(close);
  return s;
}
}  // namespace detail

template <class T>
struct Marshal;

template <class T, char C>
struct MarshalBasic {
  static std::string signature() { return std::string(1, C); }
  static int put(sd_bus_message* m, const T& v) { return detail::appendBasic(m, C, &v); }
  static int get(sd_bus_message* m, T& v) { return detail::readBasic(m, C, &v); }
};
template <>
struct Marshal<std::uint8_t> : MarshalBasic<std::uint8_t, 'y'> {};
template <>
struct Marshal<std::int16_t> : MarshalBasic<std::int16_t, 'n'> {};
template <>
struct Marshal<std::uint16_t> : MarshalBasic<std::uint16_t, 'q'> {};
template <>
struct Marshal<std::int32_t> : MarshalBasic<std::int32_t, 'i'> {};
template <>
struct Marshal<std::uint32_t> : MarshalBasic<std::uint32_t, 'u'> {};
template <>
struct Marshal<std::int64_t> : MarshalBasic<std::int64_t, 'x'> {};
template <>
struct Marshal<std::uint64_t> : MarshalBasic<std::uint64_t, 't'> {};
template <>
struct Marshal<double> : MarshalBasic<double, 'd'> {};

template <>
struct Marshal<bool> {
  static std::string signature() { return "b"; }
  static int put(sd_bus_message* m, const bool& v) {
    int i = v ? 1 : 0;
    return detail::appendBasic(m, 'b', &i);
  }
  static int get(sd_bus_message* m, bool& v) {
    int i = 0;
    int r = detail::readBasic(m, 'b', &i);
    v = i != 0;
    return r;
  }
};
template <>
struct Marshal<std::string> {
  static std::string signature() { return "s"; }
  static int put(sd_bus_message* m, const std::string& v) { return detail::appendText(m, 's', v); }
  static int get(sd_bus_message* m, std::string& v) { return detail::readText(m, 's', v); }
};
template <>
struct Marshal<std::string_view> {
  static std::string signature() { return "s"; }
  static int put(sd_bus_message* m, std::string_view v) { return detail::appendText(m, 's', v); }
};
template <>
struct Marshal<const char*> {
  static std::string signature() { return "s"; }
  static int put(sd_bus_message* m, const char* v) { return detail::appendText(m, 's', v); }
};
template <>
struct Marshal<ObjectPath> {
  static std::string signature() { return "o"; }
  static int put(sd_bus_message* m, const ObjectPath& v) {
    return detail::appendText(m, 'o', v.value);
  }
  static int get(sd_bus_message* m, ObjectPath& v) { return detail::readText(m, 'o', v.value); }
};
template <>
struct Marshal<Fd> {
  static std::string signature() { return "h"; }
  // The descriptor is duplicated into the message; the caller keeps its own.
  static int put(sd_bus_message* m, const Fd& v) { return detail::appendFd(m, v.get()); }
  static int get(sd_bus_message* m, Fd& v) { return detail::readFd(m, v); }
};
template <>
struct Marshal<Variant> {
  static std::string signature() { return "v"; }
  static int put(sd_bus_message* m, const Variant& v) { return detail::appendVariant(m, v); }
  static int get(sd_bus_message* m, Variant& v) { return detail::readVariant(m, v); }
};

template <class... T>
std::string signatureOf() {
  std::string s;
  ((s += Marshal<T>::signature()), ...);
  return s;
}

template <class... T>
struct Marshal<std::tuple<T...>> {
  static std::string signature() { return detail::enclose("(", signatureOf<T...>(), ")"); }
  static int put(sd_bus_message* m, const std::tuple<T...>& v) {
    int r = detail::openContainer(m, 'r', signatureOf<T...>().c_str());
    std::apply([&](const T&... e) { ((r = r < 0 ? r : Marshal<T>::put(m, e)), ...); }, v);
    return r < 0 ? r : detail::closeContainer(m);
  }
  static int get(sd_bus_message* m, std::tuple<T...>& v) {
    int r = detail::enterContainer(m, 'r', signatureOf<T...>().c_str());
    if (r <= 0) return r < 0 ? r : -ENXIO;  // nothing left to read
    std::apply([&](T&... e) { ((r = r < 0 ? r : Marshal<T>::get(m, e)), ...); }, v);
    return r < 0 ? r : detail::exitContainer(m);
  }
};
template <class A, class B>
struct Marshal<std::pair<A, B>> {
  static std::string signature() { return detail::enclose("(", signatureOf<A, B>(), ")"); }
  static int put(sd_bus_message* m, const std::pair<A, B>& v) {
    int r = detail::openContainer(m, 'r', signatureOf<A, B>().c_str());
    if (r >= 0) r = Marshal<A>::put(m, v.first);
    if (r >= 0) r = Marshal<B>::put(m, v.second);
    return r < 0 ? r : detail::closeContainer(m);
  }
  static int get(sd_bus_message* m, std::pair<A, B>& v) {
    int r = detail::enterContainer(m, 'r', signatureOf<A, B>().c_str());
    if (r <= 0) return r < 0 ? r : -ENXIO;
    r = Marshal<A>::get(m, v.first);
    if (r >= 0) r = Marshal<B>::get(m, v.second);
    return r < 0 ? r : detail::exitContainer(m);
  }
};
template <class T>
struct Marshal<std::vector<T>> {
  static std::string signature() { return detail::enclose("a", Marshal<T>::signature(), ""); }
  static int put(sd_bus_message* m, const std::vector<T>& v) {
    int r = detail::openContainer(m, 'a', Marshal<T>::signature().c_str());
    for (const T& e : v) {
      if (r < 0) break;
      r = Marshal<T>::put(m, e);
    }
    return r < 0 ? r : detail::closeContainer(m);
  }
  static int get(sd_bus_message* m, std::vector<T>& v) {
    int r = detail::enterContainer(m, 'a', Marshal<T>::signature().c_str());
    if (r <= 0) return r < 0 ? r : -ENXIO;
    v.clear();
    while ((r = detail::atEnd(m)) == 0) {
      T e{};
      r = Marshal<T>::get(m, e);
      if (r < 0) return r;
      v.push_back(std::move(e));
    }
    return r < 0 ? r : detail::exitContainer(m);
  }
};
template <class K, class V>
struct Marshal<std::map<K, V>> {
  static std::string signature() { return detail::enclose("a{", signatureOf<K, V>(), "}"); }
  static int put(sd_bus_message* m, const std::map<K, V>& v) {
    const std::string entry = signatureOf<K, V>();
    int r = detail::openContainer(m, 'a', detail::enclose("{", entry, "}").c_str());
    for (const auto& [k, e] : v) {
      if (r >= 0) r = detail::openContainer(m, 'e', entry.c_str());
      if (r >= 0) r = Marshal<K>::put(m, k);
      if (r >= 0) r = Marshal<V>::put(m, e);
      if (r >= 0) r = detail::closeContainer(m);
      if (r < 0) return r;
    }
    return r < 0 ? r : detail::closeContainer(m);
  }
  static int get(sd_bus_message* m, std::map<K, V>& v) {
    const std::string entry = signatureOf<K, V>();
    int r = detail::enterContainer(m, 'a', detail::enclose("{", entry, "}").c_str());
    if (r <= 0) return r < 0 ? r : -ENXIO;
    v.clear();
    while ((r = detail::enterContainer(m, 'e', entry.c_str())) > 0) {
      K k{};
      V e{};
      r = Marshal<K>::get(m, k);
      if (r >= 0) r = Marshal<V>::get(m, e);
      if (r >= 0) r = detail::exitContainer(m);
      if (r < 0) return r;
      v.insert_or_assign(std::move(k), std::move(e));
    }
    return r < 0 ? r : detail::exitContainer(m);
  }
};

// ---------------------------------------------------------------------------------------------
// Messages

class Connection;

namespace detail {
struct State;
// A counted reference to one sd-bus message; taken and dropped under the bus mutex.
class MessageRef {
 public:
  MessageRef() = default;
  MessageRef(std::shared_ptr<State> state, sd_bus_message* m) noexcept;  // adopts one reference
  MessageRef(MessageRef&& o) noexcept;
  MessageRef& operator=(MessageRef&& o) noexcept;
  MessageRef(const MessageRef&) = delete;
  MessageRef& operator=(const MessageRef&) = delete;
  ~MessageRef();
  sd_bus_message* get() const noexcept { return m_; }
  const std::shared_ptr<State>& state() const noexcept { return state_; }

 private:
  std::shared_ptr<State> state_;
  sd_bus_message* m_ = nullptr;
};
base::Error readError(int r);
base::Error signatureError(std::string_view want, std::string_view got);
struct CallState;
// Holds the bus mutex while a reply (or a method call) is being built.
class Builder {
 public:
  Builder(std::shared_ptr<State> state, std::unique_lock<std::recursive_mutex> lock,
          sd_bus_message* m) noexcept;
  Builder(Builder&&) noexcept;
  ~Builder();
  sd_bus_message* message() const noexcept { return m_; }
  sd_bus_message* take() noexcept { return std::exchange(m_, nullptr); }
  const std::shared_ptr<State>& state() const noexcept { return state_; }
  // Drops the message (under the mutex) and then the mutex.
  void release();

 private:
  std::shared_ptr<State> state_;
  std::unique_lock<std::recursive_mutex> lock_;
  sd_bus_message* m_;
};
template <class... A>
int appendAll([[maybe_unused]] sd_bus_message* m, const A&... v) {
  int r = 0;
  ((r = r < 0 ? r : Marshal<std::decay_t<A>>::put(m, v)), ...);
  return r;
}
// Back to the first argument, so that a body can be read again.
int rewind(sd_bus_message* m);
// Reads the message's whole body as T..., whose signature must be exactly the body's.
template <class... T>
base::Result<std::tuple<T...>> readBody([[maybe_unused]] sd_bus_message* m,
                                        const std::string& got) {
  std::string want = signatureOf<T...>();
  if (want != got) return std::unexpected(signatureError(want, got));
  if (int r = rewind(m); r < 0) return std::unexpected(readError(r));
  std::tuple<T...> out;
  int r = 0;
  std::apply([&](T&... e) { ((r = r < 0 ? r : Marshal<T>::get(m, e)), ...); }, out);
  if (r < 0) return std::unexpected(readError(r));
  return out;
}
}  // namespace detail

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
  ThreadPerCall,  // every call on a new thread of its own (small stack)
  OneAtATime,     // calls of this export run one after the other, each after the last returned
  Executor,       // calls are handed to `ExportOptions::executor`
};

struct ExportOptions {
  // Also answer for every path below this one that has no object of its own.
  bool subtree = false;
  Dispatch dispatch = Dispatch::ThreadPerCall;
  Executor executor = {};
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

// A zero timeout means the sd-bus default (25 s, or SYSTEMD_BUS_TIMEOUT).
using Timeout = std::chrono::milliseconds;
// Called on the connection's loop thread: keep it short and hand work off.
using ReplyCallback = std::function<void(base::Result<Reply>)>;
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
  // `done` is never called.
  template <class... A>
  base::Result<> callAsync(const Callee& to, Timeout timeout, ReplyCallback done,
                           const A&... args) {
    auto b = beginCall(to);
    if (!b) return std::unexpected(b.error());
    return sendCall(*b, detail::appendAll(b->message(), args...), timeout, std::move(done));
  }
  // org.freedesktop.DBus.Properties.GetAll(interface): property name to value.
  base::Result<PropertyMap> getAll(const std::string& destination, const std::string& path,
                                   const std::string& interface, Timeout timeout = {});

 private:
  explicit Connection(std::shared_ptr<detail::State> s) : s_(std::move(s)) {}
  static base::Result<std::shared_ptr<Connection>> start(void* bus);
  base::Result<detail::Builder> beginCall(const Callee& to);
  base::Result<Reply> finishCall(detail::Builder& b, int appended, Timeout timeout);
  base::Result<> sendCall(detail::Builder& b, int appended, Timeout timeout, ReplyCallback done);
  base::Result<ExportHandle> add(const std::string& path, std::string iface,
                                 std::vector<Method> methods, ExportOptions options, int builtin,
                                 std::string document);
  std::shared_ptr<detail::State> s_;
};

}  // namespace dbus
