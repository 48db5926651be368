#pragma once
// The syslog back end of the log: RFC 3164 records
//   "<PRI>Mmm dd hh:mm:ss host Vantel[pid]: message"
// with facility syslog (PRI 40 + severity: error 43, warn 44, info 46, debug 47), local time with
// English month names, the host name left out (with its space) when it cannot be read, and no
// level or target. The transport is chosen once: a unix datagram socket at /dev/log (a stream
// socket there when the path refuses datagrams), /var/run/syslog the same way only when
// /dev/log does not exist, else TCP to 127.0.0.1:601, else UDP from 127.0.0.1 to port 514. A
// record that cannot be sent is dropped.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::util {

struct SyslogTransports {
  std::string dev_log = "/dev/log";
  std::string fallback = "/var/run/syslog";
  std::uint16_t tcp_port = 601;
  std::uint16_t udp_port = 514;
};

std::string syslog_record(LogLevel level, const std::optional<std::string>& host, pid_t pid,
                          const std::tm& local_time, std::string_view message);

// The back end with its transport open; fails when no transport can be opened.
base::Result<std::unique_ptr<LogBackend>> open_syslog(const SyslogTransports& transports = {});

}  // namespace vantel_api::util
