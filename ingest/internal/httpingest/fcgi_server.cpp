#include "ingest/internal/httpingest/fcgi_server.hpp"

#include <fcgiapp.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
  for (;;) {
    auto* req = new FCGX_Request;
    FCGX_InitRequest(req, *fd, 0);
    if (FCGX_Accept_r(req) < 0) {
      FCGX_Free(req, 1);
      delete req;
      std::this_thread::sleep_for(
          std::chrono::milliseconds(10));  // no busy loop on a broken socket
      continue;
    }
    std::thread([this, req] {
      handle(loop, req);
      FCGX_Finish_r(req);
      FCGX_Free(req, 1);
      delete req;
    }).detach();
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
