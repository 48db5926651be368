#pragma once
// The log of vantel-service: one line per record on standard output,
//   "<LEVEL padded to 5> [<target>] <message>"   e.g.  "WARN  [vantel_api::model] text"
// Records above the maximum level are dropped. Tests install a `LogCapture`, which receives every
// record (whatever the level) instead of standard output, so they can assert what was logged.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/log_text.hpp"

namespace vantel_api::util {

// Variants in the order of the log-level option ("off", "error", "warn", "info", "debug").
enum class LogLevel { Off, Error, Warn, Info, Debug };

// "ERROR", "WARN", "INFO", "DEBUG" ("OFF" for Off, which never reaches a line).
std::string_view level_name(LogLevel level) noexcept;

// The maximum level that is written; Info until set.
void set_max_level(LogLevel level) noexcept;
LogLevel max_level() noexcept;
bool log_enabled(LogLevel level) noexcept;
// Whether a record of this level would be kept anywhere (a capture takes every level): callers on
// hot paths ask before they build the message.
bool log_wanted(LogLevel level) noexcept;

// Outside data (a backend's value or message, a validator's text quoting it) as a log line may
// hold it: up to `limit` bytes unchanged; longer, its first and last bytes around "..." (cut at
// character boundaries) and its length, so the line keeps both the start of the value and what
// follows it.
inline std::string cut_for_log(std::string_view text, std::size_t limit = base::kLogValueLimit) {
  return base::cutForLog(text, limit);
}

// The bound of one whole message in bytes before escaping; escaped, a line stays under 16 KiB.
inline constexpr std::size_t kMessageLimit = 3000;
// A message as every log output writes it: one line whatever it quotes. A control character
// (line feed, CR, ESC, any other C0 byte, DEL) is written escaped ("\n", "\r", "\x1b"), a byte
// that is not UTF-8 as "\xNN", and a message longer than kMessageLimit keeps its start and end
// around "..." (see cut_for_log). A message that needs none of this is kept as it is.
std::string log_message(std::string_view message);

// The text of one log line, without the line feed.
std::string format_log_line(LogLevel level, std::string_view target, std::string_view message);

// Writes one record, its message as log_message makes it (never taken as a format string).
void log(LogLevel level, std::string_view target, std::string_view message);
inline void log_error(std::string_view target, std::string_view m) {
  log(LogLevel::Error, target, m);
}
inline void log_warn(std::string_view target, std::string_view m) {
  log(LogLevel::Warn, target, m);
}
inline void log_info(std::string_view target, std::string_view m) {
  log(LogLevel::Info, target, m);
}
inline void log_debug(std::string_view target, std::string_view m) {
  log(LogLevel::Debug, target, m);
}

// A destination other than standard output (the syslog back end). It receives the records that
// pass the maximum level, one call at a time.
class LogBackend {
 public:
  virtual ~LogBackend() = default;
  virtual void write(LogLevel level, std::string_view target, std::string_view message) = 0;
};
// Installs the back end for the rest of the process; false when one is installed already.
bool install_log_backend(std::unique_ptr<LogBackend> backend);

struct LogRecord {
  LogLevel level;
  std::string target;
  std::string message;
  bool operator==(const LogRecord&) const = default;
};

// While an instance lives, every record goes to it and not to standard output. Instances nest;
// the innermost receives. Meant for tests; safe to log into from several threads.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Only the records of one target.
  std::vector<LogRecord> records(std::string_view target) const;
  void clear();

 private:
  friend void log(LogLevel, std::string_view, std::string_view);
  void add(LogRecord r);
  LogCapture* outer_ = nullptr;
  std::vector<LogRecord> records_;
};

}  // namespace vantel_api::util
