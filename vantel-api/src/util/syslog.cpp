/*
 * Formats log messages as syslog records and sends them over one local socket. Opening tries the
 * unix paths first, then TCP, then UDP, and hands the first connected descriptor to a backend that
 * keeps it until destruction. Each write builds its record, adds the terminator that the socket
 * kind needs, and sends it under a mutex. There is no reconnect: the transport chosen at opening
 * stays for the backend's lifetime.
 */
#include "vantel-api/src/util/syslog.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace vantel_api::util {
namespace {

// Lower numbers are more urgent. Any level without its own case is sent as 7.
int severity(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return 3;
    case LogLevel::Warn:
      return 4;
    case LogLevel::Info:
      return 6;
    default:
      return 7;
  }
}

// Multiplied by 8 in the record, which leaves the low three bits for the severity: 5 * 8 + 3 = 43
// for an error.
constexpr int kFacilitySyslog = 5;

// A plain value that closes nothing itself. The backend built from it owns fd, so no second
// backend may be built from a copy.
struct Transport {
  int fd = -1;
  // Datagrams keep record boundaries by themselves; on a stream each record needs an end mark, NUL
  // on a unix socket and a line feed on TCP.
  enum class Framing { Datagram, Nul, LineFeed } framing = Framing::Datagram;
};

base::Result<Transport> connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, because the copy below includes the terminating NUL.
  if (path.size() >= sizeof addr.sun_path)
    return base::fail("syslog socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(base::Error::fromErrno("socket", errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      return Transport{fd,
                       type == SOCK_DGRAM ? Transport::Framing::Datagram : Transport::Framing::Nul};
    }
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    // EPROTOTYPE means the path is bound by a socket of another type, so the stream type is worth
    // trying. Any other error ends the attempt for this path.
    if (type == SOCK_DGRAM && err == EPROTOTYPE) continue;
    return std::unexpected(base::Error::fromErrno(path, err));
  }
  return base::fail(path + ": no usable socket type");
}

base::Result<Transport> connect_inet(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(base::Error::fromErrno("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (type == SOCK_DGRAM) {
    // Sends from a local port of its own on loopback.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(base::Error::fromErrno("bind 127.0.0.1:0", err));
    }
  }
  // Set only after the bind, which shares this address: port 0 there lets the kernel pick a free
  // local port.
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(base::Error::fromErrno(fmt::format("connect 127.0.0.1:{}", port), err));
  }
  return Transport{
      fd, type == SOCK_DGRAM ? Transport::Framing::Datagram : Transport::Framing::LineFeed};
}

class SyslogBackend final : public LogBackend {
 public:
  SyslogBackend(Transport t, std::optional<std::string> host)
      : t_(t), host_(std::move(host)), pid_(::getpid()) {}
  ~SyslogBackend() override { ::close(t_.fd); }

  void write(LogLevel level, std::string_view, std::string_view message) override {
    const std::time_t now = std::time(nullptr);
    // A local buffer with localtime_r keeps concurrent writers from sharing the static result of
    // localtime.
    std::tm local{};
    ::localtime_r(&now, &local);
    std::string record = syslog_record(level, host_, pid_, local, message);
    if (t_.framing == Transport::Framing::Nul) record += '\0';
    if (t_.framing == Transport::Framing::LineFeed) record += '\n';
    // Formatting is done before the lock, so threads wait for each other only during the send.
    std::lock_guard lock(mutex_);
    // Never blocks the service: what the receiver cannot take is dropped.
    (void)::send(t_.fd, record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

 private:
  Transport t_;
  std::optional<std::string> host_;
  pid_t pid_;
  std::mutex mutex_;
};

}  // namespace

std::string syslog_record(LogLevel level, const std::optional<std::string>& host, pid_t pid,
                          const std::tm& t, std::string_view message) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // An out-of-range month falls back to January rather than indexing past the table.
  const int month = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
  // The day is padded with a space and the time with zeros: an error on 5 January gives "<43>Jan
  // 5 03:04:09 ".
  std::string r =
      fmt::format("<{}>{} {:>2} {:02}:{:02}:{:02} ", kFacilitySyslog * 8 + severity(level),
                  kMonths[month], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  if (host) r += *host + " ";
  r += fmt::format("Vantel[{}]: ", pid);
  r += message;
  return r;
}

base::Result<std::unique_ptr<LogBackend>> open_syslog(const SyslogTransports& transports) {
  std::optional<std::string> host;
  // The zeroed array and the length one short of its size keep the name NUL-terminated even if it
  // is cut.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) host = std::string(name);

  auto t = connect_unix(transports.dev_log);
  if (!t) {
    struct stat st {};
    // Only a missing path leads to the fallback; a socket that exists but refuses the connection
    // goes straight on to TCP.
    if (::stat(transports.dev_log.c_str(), &st) != 0 && errno == ENOENT)
      t = connect_unix(transports.fallback);
  }
  if (!t) t = connect_inet(SOCK_STREAM, transports.tcp_port);
  // Connecting UDP only fixes the peer address, so success here does not show that anyone is
  // listening. If this fails as well, its error is the one returned.
  if (!t) t = connect_inet(SOCK_DGRAM, transports.udp_port);
  if (!t) return std::unexpected(t.error());
  return std::make_unique<SyslogBackend>(*t, std::move(host));
}

}  // namespace vantel_api::util
