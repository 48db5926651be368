#include "libs/kelv/logger/logger.hpp"

#include <unistd.h>

#include <cerrno>

namespace kelv::logger {

timespec RealClock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

void WriteLine(int fd, const char* data, std::size_t size) {
  const int saved = errno;
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  errno = saved;
}

void Logger::boundMessage(fmt::memory_buffer& line, std::size_t start) {
  if (line.size() - start <= kMessageLimit) return;
  // The format's own line ends stay at the end, after the note of the length.
  std::size_t end = line.size();
  while (end > start && line[end - 1] == '\n') --end;
  const std::size_t ends = line.size() - end;
  std::string cut =
      base::cutForLog(std::string_view(line.data() + start, end - start), kMessageLimit);
  cut.append(ends, '\n');
  line.resize(start);
  line.append(cut.data(), cut.data() + cut.size());
}

namespace {

struct LevelText {
  int priority;
  std::string_view word;
};

LevelText textOf(Level l) {
  switch (l) {
    case Level::Error:
      return {3, "ERROR"};
    case Level::Warning:
      return {4, "WARNING"};
    case Level::Info:
      return {6, "INFO"};
    case Level::Debug:
      return {7, "DEBUG"};
    case Level::None:
      break;
  }
  return {7, "DEBUG"};
}

}  // namespace

void SystemdLogger::startLine(Level l, fmt::memory_buffer& line) const {
  fmt::format_to(std::back_inserter(line), "<{}>", textOf(l).priority);
}

void TextLogger::startLine(Level l, fmt::memory_buffer& line) const {
  const timespec now = clock_();
  tm local{};
  localtime_r(&now.tv_sec, &local);  // localtime is not thread-safe
  fmt::format_to(std::back_inserter(line),
                 "{:04}-{:02}-{:02}-{:02}:{:02}:{:02}.{:02} [{}] {}: ", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                 now.tv_nsec / 10'000'000, textOf(l).word, name_);
}

std::shared_ptr<Logger> openLog(std::int64_t format, std::int64_t level, std::string_view name,
                                Logger& report) {
  if (level < 0 || level > 4) {
    report.Error("Unsupported log-level '{}'\n", level);
    return nullptr;
  }
  const auto l = static_cast<Level>(level);
  switch (format) {
    case 1:
      return std::make_shared<SystemdLogger>(l);
    case 2:
      return std::make_shared<TextLogger>(l, std::string(name));
    default:
      report.Error("Unsupported log-format '{}'\n", format);
      return nullptr;
  }
}

}  // namespace kelv::logger
