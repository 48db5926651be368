#pragma once
// The values of the D-Bus layer that are not plain C++ types: owned file descriptors, object
// paths and variants.

#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "libs/base/error.hpp"

namespace dbus {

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

// A descriptor as a received message carries it, not duplicated: it stays open for as long as
// the message does, and no longer (see Call::keep). A handler that holds many received
// descriptors at once reads this instead of Fd, so that each costs one descriptor, not two.
struct MessageFd {
  int fd = -1;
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

}  // namespace dbus
