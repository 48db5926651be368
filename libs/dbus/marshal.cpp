// Writing and reading values in sd-bus messages, and the message handles.
#include "libs/dbus/marshal.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "libs/dbus/internal.hpp"

namespace dbus {

// Takes the descriptor out of `o` before closing our old one; `o` is left with -1, so its
// destructor closes nothing.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

// Any negative value means no descriptor. Do not pass the descriptor already held: it would be
// closed and then stored again.
void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

base::Result<std::string> Variant::text() const {
  // The signature decides, not the stored C++ type: a "g" value also holds a std::string but is
  // refused.
  if (signature_ != "s") return base::failf("dbus: value of type '{}' is not a text", signature_);
  return std::get<std::string>(value_);
}

// Looks for the D-Bus error name in the innermost error of the chain. The result is empty when `e`
// has no inner error or the innermost text is not a valid name.
std::string_view errorName(const base::Error& e) {
  const base::Error* last = &e;
  while (last->inner() != nullptr) last = last->inner();
  if (last == &e) return {};
  // D-Bus error names follow the same rules as interface names, so the interface check serves for
  // both.
  return sd_bus_interface_name_is_valid(last->c_str()) > 0 ? std::string_view(last->text())
                                                           : std::string_view();
}

namespace detail {

// These wrappers pass sd-bus's return codes through unchanged, and let the templates in
// marshal.hpp work with only a forward declaration of the message type.
int appendBasic(sd_bus_message* m, char type, const void* p) {
  return sd_bus_message_append_basic(m, type, p);
}
int readBasic(sd_bus_message* m, char type, void* p) {
  return sd_bus_message_read_basic(m, type, p);
}
int openContainer(sd_bus_message* m, char type, const char* contents) {
  return sd_bus_message_open_container(m, type, contents);
}
int closeContainer(sd_bus_message* m) { return sd_bus_message_close_container(m); }
int enterContainer(sd_bus_message* m, char type, const char* contents) {
  return sd_bus_message_enter_container(m, type, contents);
}
int exitContainer(sd_bus_message* m) { return sd_bus_message_exit_container(m); }
// The 0 asks about the current container, not the whole message; the array reader's loop depends
// on that.
int atEnd(sd_bus_message* m) { return sd_bus_message_at_end(m, 0); }
// The 1 rewinds the whole message, not just the current container.
int rewind(sd_bus_message* m) { return sd_bus_message_rewind(m, 1); }

int appendText(sd_bus_message* m, char type, std::string_view text) {
  // sd-bus takes a C string here, so text after an embedded NUL would be lost silently.
  if (text.find('\0') != std::string_view::npos) return -EINVAL;
  // A string_view need not end in NUL, so a terminated copy is made.
  std::string copy(text);
  return sd_bus_message_append_basic(m, type, copy.c_str());
}

int readText(sd_bus_message* m, char type, std::string& out) {
  const char* s = nullptr;
  int r = sd_bus_message_read_basic(m, type, &s);
  // `s` points into the message, while `out` gets its own copy. At the end of a container (0) or
  // on an error, `out` is unchanged.
  if (r > 0) out = str(s);
  return r;
}

int appendFd(sd_bus_message* m, int fd) { return sd_bus_message_append_basic(m, 'h', &fd); }

int readFd(sd_bus_message* m, Fd& out) {
  int fd = -1;
  int r = sd_bus_message_read_basic(m, 'h', &fd);
  // Zero means nothing was left to read; it becomes an error, so a caller checking only for
  // negative values notices the absent descriptor.
  if (r <= 0) return r < 0 ? r : -ENXIO;
  // The message owns `fd` and closes it with the message; the handler gets its own copy.
  int dup = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return -errno;
  out.reset(dup);
  return r;
}

// Writes the content only if the signature agrees with the stored alternative. A failure after the
// container is opened leaves it open, so the message cannot be completed.
int appendVariant(sd_bus_message* m, const Variant& v) {
  const std::string& sig = v.signature();
  int r = sd_bus_message_open_container(m, 'v', sig.c_str());
  if (r < 0) return r;
  r = std::visit(
      [&](const auto& x) -> int {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          // There is no content to write, as with a variant whose unsupported content was skipped
          // by readVariant.
          return -EINVAL;
        } else if constexpr (std::is_same_v<X, std::string>) {
          // One C++ type stands for two wire types here, so the signature's single letter chooses
          // which is written.
          if (sig != "s" && sig != "g") return -EINVAL;
          return appendText(m, sig[0], x);
        } else {
          // For example, an int32_t stored under "u" is refused, since its own signature is "i".
          if (sig != Marshal<X>::signature()) return -EINVAL;
          return Marshal<X>::put(m, x);
        }
      },
      v.value());
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

namespace {
template <class T>
int readValue(sd_bus_message* m, Variant::Value& out) {
  T v{};
  int r = Marshal<T>::get(m, v);
  if (r >= 0) out = std::move(v);
  return r;
}
}  // namespace

// Peeks at the content's signature first, because entering the variant requires it and it selects
// the reader. `v` is assigned only at the end, so a failed read leaves it as it was.
int readVariant(sd_bus_message* m, Variant& v) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0) return r < 0 ? r : -ENXIO;
  if (type != 'v' || contents == nullptr) return -ENXIO;
  std::string sig = contents;
  r = sd_bus_message_enter_container(m, 'v', contents);
  if (r <= 0) return r < 0 ? r : -ENXIO;
  Variant::Value value;
  if (sig == "b")
    r = readValue<bool>(m, value);
  else if (sig == "y")
    r = readValue<std::uint8_t>(m, value);
  else if (sig == "n")
    r = readValue<std::int16_t>(m, value);
  else if (sig == "q")
    r = readValue<std::uint16_t>(m, value);
  else if (sig == "i")
    r = readValue<std::int32_t>(m, value);
  else if (sig == "u")
    r = readValue<std::uint32_t>(m, value);
  else if (sig == "x")
    r = readValue<std::int64_t>(m, value);
  else if (sig == "t")
    r = readValue<std::uint64_t>(m, value);
  else if (sig == "d")
    r = readValue<double>(m, value);
  else if (sig == "o")
    r = readValue<ObjectPath>(m, value);
  else if (sig == "as")
    r = readValue<std::vector<std::string>>(m, value);
  else if (sig == "s" || sig == "g") {
    std::string s;
    r = readText(m, sig[0], s);
    if (r >= 0) value = std::move(s);
  } else {
    // The content must be consumed before the container can be exited. An "a{sv}" ends up with its
    // signature and an empty value.
    r = sd_bus_message_skip(m, contents);
  }
  if (r < 0) return r;
  r = sd_bus_message_exit_container(m);
  if (r < 0) return r;
  v = Variant(std::move(sig), std::move(value));
  return 1;
}

// `r` is a negative errno as sd-bus returns it; the sign is turned for fromErrno.
base::Error readError(int r) { return base::Error::fromErrno("dbus: cannot read the message", -r); }

// The expected signature comes first in the parameters but second in the text.
base::Error signatureError(std::string_view want, std::string_view got) {
  return base::Error(
      fmt::format("dbus: signature '{}' does not match the expected '{}'", got, want), EINVAL);
}

MessageRef::MessageRef(std::shared_ptr<State> state, sd_bus_message* m) noexcept
    : state_(std::move(state)), m_(m) {}
MessageRef::MessageRef(MessageRef&& o) noexcept
    : state_(std::move(o.state_)), m_(std::exchange(o.m_, nullptr)) {}
MessageRef& MessageRef::operator=(MessageRef&& o) noexcept {
  if (this != &o) {
    // `old` takes the previous message together with its state, and drops it at the end of this
    // block, after the new one is in place.
    MessageRef old(std::move(*this));
    state_ = std::move(o.state_);
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}
MessageRef::~MessageRef() {
  // Goes through the bus mutex object because this destructor may run on a thread that does not
  // hold the mutex. `state_` is destroyed after this body, so the mutex still exists here.
  if (m_ != nullptr && state_) state_->mu.unref(m_);
}

Builder::Builder(std::shared_ptr<State> state, std::unique_lock<BusMutex> lock,
                 sd_bus_message* m) noexcept
    : state_(std::move(state)), lock_(std::move(lock)), m_(m) {}
// The source is left without message or lock, so its destructor does nothing.
Builder::Builder(Builder&& o) noexcept
    : state_(std::move(o.state_)), lock_(std::move(o.lock_)), m_(std::exchange(o.m_, nullptr)) {}
Builder::~Builder() { release(); }
// May be called repeatedly: a second call finds neither message nor lock. After take() it only
// unlocks.
void Builder::release() {
  if (m_ != nullptr) {
    // The unref has to happen under the mutex, so the lock is taken again if it was given up.
    if (!lock_.owns_lock()) lock_.lock();
    sd_bus_message_unref(std::exchange(m_, nullptr));
  }
  if (lock_.owns_lock()) lock_.unlock();
}

}  // namespace detail

}  // namespace dbus
