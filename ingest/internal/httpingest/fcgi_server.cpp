#include "ingest/internal/httpingest/fcgi_server.hpp"

#include <fcgiapp.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

#include "ingest/pkg/ingest/log.hpp"
#include "ingest/pkg/ingest/redact.hpp"

namespace kelv::ingest::httpingest {

base::Result<int> fcgiListen(const std::string& path, const std::string& group) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found);
  if (rc != 0) return base::fail(base::Error::fromErrno("group: lookup " + group, rc));
  if (found == nullptr) return base::failf("group: unknown group {}", group);
  gid_t gid = gr.gr_gid;

  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::fail(base::Error::fromErrno("remove " + path, errno));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return base::failf("listen unix {}: the path is too long", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::Error::fromErrno("socket", errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail(base::Error::fromErrno("listen unix " + path, err));
  }
  // Mode and group are set before the socket listens: until then a connect is refused, so no
  // web server worker ever reaches it, or sees it answer, with the mode the umask gave it.
  if (::chmod(path.c_str(), 0770) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail(base::Error::fromErrno("chmod " + path, err));
  }
  if (::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail(base::Error::fromErrno("chown " + path, err));
  }
  if (::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail(base::Error::fromErrno("listen unix " + path, err));
  }
  return fd;
}

namespace {

void write(FCGX_Request* r, std::string_view text) {
  // A web server that went away only makes the write fail; the reply is dropped.
  FCGX_PutStr(text.data(), static_cast<int>(text.size()), r->out);
}

void badRequest(FCGX_Request* r) {
  write(r,
        "Status: 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBad request\n");
}

void handle(RequestLoop& loop, FCGX_Request* r) {
  const char* uri = FCGX_GetParam("REQUEST_URI", r->envp);
  std::string_view path = uri != nullptr ? uri : "";
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path != kCgiRoute) {
    write(r,
          "Status: 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n404 page not "
          "found\n");
    return;
  }
  const char* method = FCGX_GetParam("REQUEST_METHOD", r->envp);
  std::string body;
  bool ok = method != nullptr && std::string_view(method) == "POST";
  if (ok) {
    char buf[65536];
    for (;;) {
      int n = FCGX_GetStr(buf, sizeof buf, r->in);
      if (n > 0) body.append(buf, static_cast<std::size_t>(n));
      if (n < static_cast<int>(sizeof buf)) break;
    }
    if (FCGX_GetError(r->in) != 0) ok = false;
  }
  if (!ok) {
    Log()->Warning("Could not extract params from body");
    badRequest(r);
    return;
  }
  Log()->Debug("Issuing an internal 'create destination request'");
  CgiInternalResponse reply = loop.Submit(std::move(body));
  Log()->Debug("Create destination response:\t{}", reply.Result);
  if (reply.Result != "SUCCESS") {
    badRequest(r);
    return;
  }
  auto check = nlohmann::json::parse(reply.JsonResponse, nullptr, false);
  if (check.is_discarded() || !check.is_object())
    Log()->Warning("Could not unmarshal the json blob");
  Log()->Debug("Request body:\n{}\n", reply.JsonResponse);
  write(r, "Status: 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n");
  write(r, reply.JsonResponse);
  write(r, "\n");
}

// One connection, on a thread of its own: its records, and each of its requests in turn (libfcgi
// reads one request of a connection at a time).
void serveConnection(RequestLoop& loop, int fd) {
  FCGX_Request req;
  // No listening socket of its own: once the connection is over, the accept in FCGX_Accept_r
  // fails instead of taking another connection, which is the serving thread's job alone.
  FCGX_InitRequest(&req, -1, 0);
  req.ipcFd = fd;
  // So that the accept keeps the open connection instead of closing it as the end of an earlier
  // request; the web server's own flag replaces it with the first request.
  req.keepConnection = 1;
  // A timed-out read or a broken record makes the accept close the connection and fail.
  while (FCGX_Accept_r(&req) >= 0) {
    handle(loop, &req);
    FCGX_Finish_r(&req);  // closes the connection unless the web server keeps it open
    if (req.ipcFd < 0) break;
  }
  FCGX_Free(&req, 1);
}

}  // namespace

bool CgiRequestServer::Activate() {
  IsActive = true;
  std::thread([this] { serve(); }).detach();
  return true;
}

void CgiRequestServer::serve() {
  auto fd = fcgiListen(Endpoint, Group);
  if (!fd) {
    Log()->Error("listen: {}", fd.error().text());
    exitProcess(1);
    return;
  }
  static const bool initialised = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return FCGX_Init() == 0;
  }();
  (void)initialised;
  // From here on nothing of the server object is used: the connection threads may outlive it.
  RequestLoop& requests = loop;
  const auto freeThreads =
      std::make_shared<std::counting_semaphore<>>(std::max(1, limits.maxConnections));
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limits.ioTimeout).count();
  const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  // This thread only accepts: reading a record here would let one silent connection hold up
  // every other.
  for (;;) {
    freeThreads->acquire();
    int conn = ::accept4(*fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      const int err = errno;
      freeThreads->release();
      if (err != EINTR && err != ECONNABORTED) {
        // Out of descriptors or memory: no busy loop while it lasts.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    try {
      std::thread([&requests, freeThreads, conn] {
        serveConnection(requests, conn);
        freeThreads->release();
      }).detach();
    } catch (const std::system_error&) {
      ::close(conn);
      freeThreads->release();
    }
  }
}

bool ActivateCGIComm(DestinationStore& store, int workers, ExitRoutine exitProcess) {
  static auto* factory = new DestinationFactory(store, workers);
  static auto* loop = new RequestLoop(*factory);
  static auto* server =
      new CgiRequestServer(*loop, kCgiEndpoint, kCgiGroup, std::move(exitProcess));
  return server->Activate();
}

}  // namespace kelv::ingest::httpingest
