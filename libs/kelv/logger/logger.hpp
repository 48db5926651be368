#pragma once
// The log of kelv-ingest. Every line goes to standard output in one write(2): either in the
// journal's form "<priority>message" (the init system reads our standard output) or as text with
// a local time stamp, a level word and the program name. A line is never buffered or kept, so
// lines of different threads never mix.
//
// The format texts are ours and written as they are, line ends included. Every argument is
// outside text as far as the log knows (an id, a peer's answer, an error text quoting one): it is
// cut to kValueLimit bytes around "..." and its control characters and bytes that are not UTF-8
// are written escaped, so one call writes one line (one journal entry) whatever the arguments
// hold, and a message is bounded as a whole as well.

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "libs/base/log_text.hpp"

namespace kelv::logger {

// The bound of one argument in bytes before escaping (so at most four times that escaped), and of
// the formatted message before the line end: an escaped line stays under 16 KiB.
inline constexpr std::size_t kValueLimit = 4096;
inline constexpr std::size_t kMessageLimit = 12 * 1024;

namespace detail {

// A type that makes its own text safe for a line (RecordText) declares kLogSafe.
template <typename T>
concept LogSafe = requires {
  T::kLogSafe;
};
template <typename T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

// One argument as a log line quotes it; see the formatter below.
template <typename T>
struct Outside {
  const T& value;
};

// Numbers cannot hold anything but digits and pass as they are; characters and every other type
// are formatted (with their own format options) and then cut and escaped.
template <typename T>
decltype(auto) outside(const T& v) {
  if constexpr ((std::is_arithmetic_v<T> && !std::is_same_v<T, char>) || LogSafe<T>) {
    return (v);
  } else {
    return Outside<T>{v};
  }
}

}  // namespace detail

enum class Level : int { None = 0, Error = 1, Warning = 2, Info = 3, Debug = 4 };

// The wall clock of the text format; tests pin it.
using Clock = timespec (*)();
timespec RealClock();

// Writes all of [data, data + size) to fd, going on after a partial write or EINTR. A line that
// cannot be written is dropped: there is nowhere else to report it. errno is left as it was.
void WriteLine(int fd, const char* data, std::size_t size);

class Logger {
 public:
  virtual ~Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The format texts are checked at compile time; outside text (error texts, ids, bodies) is
  // always an argument, never the format.
  template <typename... A>
  void Debug(fmt::format_string<A...> f, A&&... args) {
    log(Level::Debug, f, std::forward<A>(args)...);
  }
  template <typename... A>
  void Error(fmt::format_string<A...> f, A&&... args) {
    log(Level::Error, f, std::forward<A>(args)...);
  }
  template <typename... A>
  void Info(fmt::format_string<A...> f, A&&... args) {
    log(Level::Info, f, std::forward<A>(args)...);
  }
  template <typename... A>
  void Warning(fmt::format_string<A...> f, A&&... args) {
    log(Level::Warning, f, std::forward<A>(args)...);
  }

  // Error needs a level above None, Warning above Error, and so on: None writes nothing at all.
  bool Enabled(Level l) const noexcept {
    return l != Level::None && static_cast<int>(level_) >= static_cast<int>(l);
  }
  Level level() const noexcept { return level_; }

 protected:
  Logger(Level level, int fd) noexcept : level_(level), fd_(fd) {}
  // Appends what comes before the message.
  virtual void startLine(Level l, fmt::memory_buffer& line) const = 0;

 private:
  template <typename... A>
  void log(Level l, fmt::format_string<A...> f, A&&... args) {
    if (!Enabled(l)) return;
    fmt::memory_buffer line;
    startLine(l, line);
    const std::size_t start = line.size();
    // The format string was checked against the callers' types; each adapter parses its format
    // options with the formatter of the type it wraps.
    fmt::vformat_to(std::back_inserter(line), fmt::string_view(f),
                    fmt::make_format_args(detail::outside(args)...));
    boundMessage(line, start);
    line.push_back('\n');  // always, also after a message that ends in "\n" itself
    WriteLine(fd_, line.data(), line.size());
  }
  // Cuts the message after `start` to kMessageLimit, keeping its start and end.
  static void boundMessage(fmt::memory_buffer& line, std::size_t start);

  Level level_;
  int fd_;
};

// "<3>message": priorities 3, 4, 6 and 7 for Error, Warning, Info and Debug.
class SystemdLogger final : public Logger {
 public:
  explicit SystemdLogger(Level level, int fd = 1) noexcept : Logger(level, fd) {}

 private:
  void startLine(Level l, fmt::memory_buffer& line) const override;
};

// "2024-03-05-14:07:09.25 [INFO] kelv-ingest: message", local time, hundredths cut.
class TextLogger final : public Logger {
 public:
  TextLogger(Level level, std::string name, int fd = 1, Clock clock = RealClock)
      : Logger(level, fd), name_(std::move(name)), clock_(clock) {}

 private:
  void startLine(Level l, fmt::memory_buffer& line) const override;

  std::string name_;
  Clock clock_;
};

// Builds the configured logger: format 1 journal, 2 text; level 0 to 4. Any other number is
// reported on `report` (the level first, so a bad level hides a bad format) and gives none.
std::shared_ptr<Logger> openLog(std::int64_t format, std::int64_t level, std::string_view name,
                                Logger& report);

// One module's logger: its built-in journal logger until the start-up installs the configured
// one. The start-up installs before any other thread exists, which is why reading needs no lock.
class ModuleLogger {
 public:
  explicit ModuleLogger(Level builtin) noexcept : builtin_(builtin) {}
  ModuleLogger(const ModuleLogger&) = delete;
  ModuleLogger& operator=(const ModuleLogger&) = delete;

  Logger& operator*() const noexcept { return *current_; }
  Logger* operator->() const noexcept { return current_; }
  void Install(std::shared_ptr<Logger> logger) noexcept {
    installed_ = std::move(logger);
    current_ = installed_ ? installed_.get() : &builtin_;
  }

 private:
  SystemdLogger builtin_;
  std::shared_ptr<Logger> installed_;
  Logger* current_ = &builtin_;
};

// A record written with its field names, "{RootDir:/data Bucket:recordings SasToken:*****}".
// A secret field takes no value at all, so it cannot reach a log by mistake.
// Each value is cut and escaped as a log argument is.
class RecordText {
 public:
  static constexpr bool kLogSafe = true;

  template <typename T>
  RecordText& Field(std::string_view name, const T& value) {
    separate();
    text_ += name;
    text_ += ':';
    text_ += base::logValue(fmt::format("{}", value), kValueLimit);
    return *this;
  }
  RecordText& Secret(std::string_view name) {
    separate();
    fmt::format_to(std::back_inserter(text_), "{}:*****", name);
    return *this;
  }
  std::string str() const { return text_ + "}"; }

 private:
  void separate() {
    if (text_.size() > 1) text_.push_back(' ');
  }
  std::string text_ = "{";
};

}  // namespace kelv::logger

template <>
struct fmt::formatter<kelv::logger::RecordText> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kelv::logger::RecordText& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(r.str(), ctx);
  }
};

template <typename T>
struct fmt::formatter<kelv::logger::detail::Outside<T>> {
  using Inner = std::conditional_t<kelv::logger::detail::StringLike<T>,
                                   fmt::formatter<std::string_view>, fmt::formatter<T>>;
  mutable Inner inner;

  constexpr auto parse(fmt::format_parse_context& ctx) { return inner.parse(ctx); }

  auto format(const kelv::logger::detail::Outside<T>& o, fmt::format_context& ctx) const {
    if constexpr (kelv::logger::detail::StringLike<T>) {
      const std::string safe = base::logValue(std::string_view(o.value), kelv::logger::kValueLimit);
      return inner.format(std::string_view(safe), ctx);
    } else {
      fmt::memory_buffer text;
      fmt::format_context sub(fmt::appender(text), ctx.args(), ctx.locale());
      inner.format(o.value, sub);
      const std::string safe =
          base::logValue(std::string_view(text.data(), text.size()), kelv::logger::kValueLimit);
      return std::copy(safe.begin(), safe.end(), ctx.out());
    }
  }
};
