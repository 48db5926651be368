/*
 * Filters, escapes and routes log records. A record first passes a level check that takes no lock,
 * is made into one safe line, and then, under one mutex, goes to exactly one place: the innermost
 * capture, else the installed back end, else standard output. The level and the capture count are
 * atomics for the sake of that early check.
 */
#include "vantel-api/src/util/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace vantel_api::util {
namespace {

std::atomic<LogLevel> maxLevel{LogLevel::Info};
// Guards the capture chain, the records of every capture and the writes to standard output, so
// that lines of several threads never interleave.
std::mutex logMutex;
LogCapture* capture = nullptr;
// The number of live captures, read without the lock by log_wanted.
std::atomic<int> captures{0};
// Null until install_log_backend succeeds and not replaced afterwards; read and set under
// logMutex.
std::unique_ptr<LogBackend> backend;

}  // namespace

std::string_view level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Off:
      return "OFF";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
  }
  return "OFF";
}

void set_max_level(LogLevel level) noexcept { maxLevel.store(level, std::memory_order_relaxed); }
LogLevel max_level() noexcept { return maxLevel.load(std::memory_order_relaxed); }
bool log_enabled(LogLevel level) noexcept {
  return level != LogLevel::Off && static_cast<int>(level) <= static_cast<int>(max_level());
}

bool log_wanted(LogLevel level) noexcept {
  return log_enabled(level) ||
         (level != LogLevel::Off && captures.load(std::memory_order_relaxed) > 0);
}

std::string format_log_line(LogLevel level, std::string_view target, std::string_view message) {
  std::string line(level_name(level));
  // No level name is longer than five letters, so this only pads: "WARN" gains one space and
  // "ERROR" none.
  line.resize(5, ' ');
  line += " [";
  line += target;
  line += "] ";
  line += message;
  return line;
}

std::string log_message(std::string_view message) {
  if (message.size() <= kMessageLimit && base::isLogSafe(message)) return std::string(message);
  return base::logValue(message, kMessageLimit);
}

void log(LogLevel level, std::string_view target, std::string_view raw) {
  if (level == LogLevel::Off) return;
  if (!log_wanted(level)) return;
  // Built before the lock is taken, so that other threads don't wait while a long message is
  // escaped.
  const std::string message = log_message(raw);
  std::lock_guard lock(logMutex);
  if (capture != nullptr) {
    capture->add(LogRecord{level, std::string(target), message});
    return;
  }
  // Checked again because log_wanted may have passed only for a capture that ended before the lock
  // was taken.
  if (!log_enabled(level)) return;
  if (backend) {
    backend->write(level, target, message);
    return;
  }
  std::string line = format_log_line(level, target, message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool install_log_backend(std::unique_ptr<LogBackend> b) {
  std::lock_guard lock(logMutex);
  if (backend) return false;
  backend = std::move(b);
  return true;
}

LogCapture::LogCapture() {
  std::lock_guard lock(logMutex);
  outer_ = capture;
  capture = this;
  captures.fetch_add(1, std::memory_order_relaxed);
}

LogCapture::~LogCapture() {
  std::lock_guard lock(logMutex);
  captures.fetch_sub(1, std::memory_order_relaxed);
  // Captures end in reverse order of their start; unlink defensively all the same.
  if (capture == this) {
    capture = outer_;
    return;
  }
  // With A, B and C started in that order and B ending first, the walk from C finds B as its
  // outer_ and links C to A, so no pointer to the destroyed B remains.
  for (LogCapture* c = capture; c != nullptr; c = c->outer_) {
    if (c->outer_ == this) {
      c->outer_ = outer_;
      break;
    }
  }
}

// Takes no lock itself: log calls it with logMutex held, and locking that mutex twice in one
// thread is undefined.
void LogCapture::add(LogRecord r) { records_.push_back(std::move(r)); }

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(logMutex);
  return records_;
}

std::vector<LogRecord> LogCapture::records(std::string_view target) const {
  std::lock_guard lock(logMutex);
  std::vector<LogRecord> out;
  for (const auto& r : records_) {
    if (r.target == target) out.push_back(r);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(logMutex);
  records_.clear();
}

}  // namespace vantel_api::util
