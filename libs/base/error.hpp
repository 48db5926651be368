#pragma once
// The error value of every fallible function in both programs: a fixed English text, the errno it
// came from (0 when none) and, when it wraps another error, that inner error.

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, int code = 0) : text_(std::move(text)), code_(code) {}
  // The text is the whole message; `inner` is kept so callers can look through it.
  Error(std::string text, Error inner)
      : text_(std::move(text)), inner_(std::make_shared<const Error>(std::move(inner))) {}
  Error(std::string text, int code, Error inner)
      : text_(std::move(text)),
        code_(code),
        inner_(std::make_shared<const Error>(std::move(inner))) {}

  // "<prefix>: <inner text>", keeping the inner error (the "%w" of the messages).
  static Error wrap(std::string_view prefix, Error inner) {
    std::string text = fmt::format("{}: {}", prefix, inner.text());
    return Error(std::move(text), std::move(inner));
  }
  // "<what>: <system text>" carrying the errno.
  static Error fromErrno(std::string_view what, int err);
  // The system's text for an errno ("No such file or directory").
  static std::string systemText(int err);

  const std::string& text() const noexcept { return text_; }
  const char* c_str() const noexcept { return text_.c_str(); }
  // The errno of this error or of the nearest inner error that has one.
  int code() const noexcept {
    for (const Error* e = this; e != nullptr; e = e->inner()) {
      if (e->code_ != 0) return e->code_;
    }
    return 0;
  }
  bool is(int errnum) const noexcept { return errnum != 0 && code() == errnum; }
  const Error* inner() const noexcept { return inner_.get(); }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.text_ == b.text_; }

 private:
  std::string text_;
  int code_ = 0;
  std::shared_ptr<const Error> inner_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text, int code = 0) {
  return std::unexpected(Error(std::move(text), code));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
