#pragma once
// How values go on the wire: `Marshal<T>` and the message handles the templates of dbus.hpp use.
// Nothing here is called by a user of the layer directly.

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "libs/base/error.hpp"
#include "libs/dbus/values.hpp"

struct sd_bus_message;

namespace dbus {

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
struct Marshal<MessageFd> {
  static std::string signature() { return "h"; }
  static int get(sd_bus_message* m, MessageFd& v) { return detail::readBasic(m, 'h', &v.fd); }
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

namespace detail {
struct State;
class BusMutex;
// A counted reference to one sd-bus message; taken under the bus mutex, and dropped under it by
// this thread or, when another thread holds the mutex right then, by that one (see `BusMutex`).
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
  Builder(std::shared_ptr<State> state, std::unique_lock<BusMutex> lock,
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
  std::unique_lock<BusMutex> lock_;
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

}  // namespace dbus
