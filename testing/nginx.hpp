#pragma once
// nginx for tests, as the device's web server: HTTP on a free loopback port, forwarded to a
// FastCGI socket. Its configuration, temporary files, pid file and error log live in a directory
// of the caller's; it is stopped when the object goes.

#include <string>
#include <vector>

#include "libs/base/error.hpp"
#include "testing/subprocess.hpp"

namespace kvtest {

// A TCP port on 127.0.0.1 that was free a moment ago, for a peer that cannot bind port 0 itself.
int FreePort();
// True when something accepts a connection on 127.0.0.1:<port>.
bool Accepts(int port);
// Waits up to 5 s until something listens at the unix socket `path` (a stale file refuses);
// false if nothing does by then.
bool AwaitUnixListening(const std::string& path);

// "location <match> { fastcgi_param ...; fastcgi_pass unix:<socket>; }": each of `params`
// (REQUEST_METHOD, CONTENT_LENGTH, ...) is set from the nginx variable of its name in lower case.
std::string FastcgiLocation(const std::string& match, const std::string& socket,
                            const std::vector<std::string>& params);

struct NginxConfig {
  // Directives of the main context beside the fixed ones ("user nobody www;",
  // "master_process off;").
  std::string main;
  int workerConnections = 64;
  // The location blocks of the one server.
  std::string locations;
};

class Nginx {
 public:
  // Writes <dir>/nginx.conf, starts nginx with <dir> as its prefix and waits up to 5 s until it
  // accepts connections; the error then holds what its error log says.
  static base::Result<Nginx> Start(const std::string& dir, const NginxConfig& config);

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string url(const std::string& path) const;
  // What nginx wrote to <dir>/error.log so far.
  std::string errorLog() const;
  // As Child::stop.
  int stop() { return child_.stop(); }

 private:
  std::string dir_;
  int port_ = 0;
  Child child_;
};

}  // namespace kvtest
