#pragma once
// The FastCGI endpoint the device's web server forwards the destination management route to: a
// unix socket (mode 0770, group "www"), POST bodies handed to the request loop, one reply each.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "ingest/internal/httpingest/request_loop.hpp"
#include "libs/base/error.hpp"

namespace kelv::ingest::httpingest {

inline constexpr const char* kCgiRoute = "/quarn-cgi/record/recording_destination.cgi";
inline constexpr const char* kCgiEndpoint = "/var/run/ingest.socket";
inline constexpr const char* kCgiGroup = "www";

// Looks the group up, replaces whatever lies at `path`, listens there, then sets mode 0770 and
// the group. The listening descriptor, or the first failure.
base::Result<int> fcgiListen(const std::string& path, const std::string& group);

// How the process ends when the endpoint cannot listen: the daemon's own exit routine, which
// closes the bus connection first.
using ExitRoutine = std::function<void(int)>;

// Each connection has a thread of its own. A connection whose request has arrived whole takes one
// of maxConnections places while the request loop answers it; beyond that bound it waits. At most
// maxWaiting others (silent, sending their request, or waiting for a place) are kept: a new
// connection beyond that bound closes the one that has waited longest, so peers that drip or stay
// silent never keep a prompt request out. A request must have arrived whole requestTimeout after
// its first byte, a connection may stay idle ioTimeout before its next request, and a reply must
// have been written (and the connection closed) ioTimeout after the loop answered.
struct ConnectionLimits {
  int maxConnections = 64;
  std::chrono::milliseconds ioTimeout = std::chrono::seconds(30);
  int maxWaiting = 128;
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(30);
};

class CgiRequestServer {
 public:
  CgiRequestServer(
      RequestLoop& loop, std::string endpoint = kCgiEndpoint, std::string group = kCgiGroup,
      ExitRoutine exitProcess = [](int code) { std::exit(code); }, ConnectionLimits limits = {})
      : loop(loop),
        Endpoint(std::move(endpoint)),
        Group(std::move(group)),
        exitProcess(std::move(exitProcess)),
        limits(limits) {}

  // Starts the serving thread and returns true at once. A listening failure is logged as
  // "listen: …" and ends the process with exit code 1, from the serving thread.
  bool Activate();

 private:
  void serve();

  RequestLoop& loop;
  const std::string Endpoint;
  const std::string Group;
  const ExitRoutine exitProcess;
  const ConnectionLimits limits;
  bool IsActive = false;
};

// Start-up: the request loop and the endpoint on the fixed socket, both living until the end.
bool ActivateCGIComm(DestinationStore& store, int workers, ExitRoutine exitProcess);

}  // namespace kelv::ingest::httpingest
