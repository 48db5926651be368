#include "ingest/internal/httpingest/fcgi_server.hpp"

#include <fcgiapp.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "ingest/pkg/ingest/common/log.hpp"
#include "ingest/pkg/ingest/common/redact.hpp"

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
  // The system's largest backlog (the kernel cuts a larger request to its limit): a burst of
  // connections, a churn of reconnecting ones included, waits there for the accepting thread
  // instead of being refused, and the web server's connection with it.
  if (::listen(fd, std::numeric_limits<int>::max()) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail(base::Error::fromErrno("listen unix " + path, err));
  }
  return fd;
}

namespace {

using Clock = std::chrono::steady_clock;

// The most connections one wake-up of the accepting thread takes before it looks at the
// deadlines again.
constexpr int kAcceptsPerWake = 1024;

// Every open connection with its deadline and its state (ConnectionLimits has the rules). The
// accepting thread closes a connection whose deadline has passed, and the one that has waited
// longest when a new connection finds every waiting place taken. It does so through a duplicate of
// the connection's descriptor, shut down both ways, which ends whatever read or write the
// connection's thread is blocked in. libfcgi closes its own descriptor when it sees fit; the
// duplicate lives until the entry goes, so a shutdown never reaches a number that the system has
// given to another connection in between.
class ConnectionTable {
 public:
  struct Entry {
    int fd;                   // the duplicate
    Clock::time_point since;  // when it began to wait: the longest waiting is closed first
    std::optional<Clock::time_point> deadline;
    bool serving = false;  // holds one of the places of requests that have arrived
    bool dropped = false;  // shut down: its thread ends
    bool started = false;  // its request's first bytes have arrived
  };
  using Ref = std::list<Entry>::iterator;

  explicit ConnectionTable(const ConnectionLimits& limits)
      : limits_(limits),
        maxWaiting_(std::max(1, limits.maxWaiting)),
        maxServing_(std::max(1, limits.maxConnections)) {}

  // A new connection, idle until its first byte.
  Ref add(int dupFd) {
    std::lock_guard lk(mu_);
    if (waiting_ >= maxWaiting_) {
      auto victim = silentLongest();
      if (victim == entries_.end()) victim = longest([](const Entry&) { return true; });
      if (victim != entries_.end()) drop(*victim);
    }
    const auto now = Clock::now();
    entries_.push_back(Entry{dupFd, now, now + limits_.ioTimeout});
    ++waiting_;
    return std::prev(entries_.end());
  }

  void remove(Ref e) {
    std::lock_guard lk(mu_);
    count(*e, -1);
    ::close(e->fd);
    entries_.erase(e);
    cv_.notify_all();
  }

  // The first byte of a request: the whole request must have arrived by the request deadline.
  void requestStarted(Ref e) {
    std::lock_guard lk(mu_);
    e->started = true;
    if (!e->dropped) e->deadline = Clock::now() + limits_.requestTimeout;
  }

  // The request has arrived whole: waits for a place among those the request loop answers. False
  // when the connection was closed meanwhile.
  bool serve(Ref e) {
    std::unique_lock lk(mu_);
    e->deadline.reset();
    cv_.wait(lk, [&] { return e->dropped || serving_ < maxServing_; });
    if (e->dropped) return false;
    count(*e, -1);
    e->serving = true;
    count(*e, +1);
    return true;
  }

  // The loop has answered: the reply must be out by the I/O limit.
  void answered(Ref e) { setDeadline(*e, limits_.ioTimeout); }

  // After a request: the place goes back, and the connection waits for its next request.
  void idle(Ref e) {
    std::lock_guard lk(mu_);
    count(*e, -1);
    e->serving = false;
    e->started = false;
    count(*e, +1);
    e->since = Clock::now();
    if (!e->dropped) e->deadline = e->since + limits_.ioTimeout;
    cv_.notify_all();
  }

  // Closes every connection whose deadline has passed; the next deadline (at most a second away).
  Clock::time_point expire() {
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    for (auto& e : entries_) {
      if (!e.deadline) continue;
      if (*e.deadline <= now) {
        drop(e);
      } else {
        next = std::min(next, *e.deadline);
      }
    }
    return next;
  }

 private:
  static bool waits(const Entry& e) { return !e.serving && !e.dropped; }

  // The waiting connection that has waited longest of those `pick` takes, or the end.
  template <class Pick>
  Ref longest(Pick pick) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (waits(*it) && pick(*it) && (oldest == entries_.end() || it->since < oldest->since))
        oldest = it;
    }
    return oldest;
  }

  // The longest waiting of the connections that have sent nothing yet. One whose bytes are in
  // its socket but not yet read by its thread (a busy machine is slow to run it) has sent its
  // request: it is spared, so that a churn of silent connections never closes a prompt request
  // before its thread has read it. A few looks at the socket at most; then the end.
  Ref silentLongest() {
    for (int look = 0; look < 8; ++look) {
      auto it = longest([](const Entry& e) { return !e.started; });
      if (it == entries_.end()) return it;
      int pending = 0;
      if (::ioctl(it->fd, FIONREAD, &pending) != 0 || pending == 0) return it;
      it->started = true;
    }
    return entries_.end();
  }
  void count(const Entry& e, int d) {
    if (waits(e)) waiting_ += d;
    if (e.serving) serving_ += d;
  }
  void setDeadline(Entry& e, std::chrono::milliseconds limit) {
    std::lock_guard lk(mu_);
    if (!e.dropped) e.deadline = Clock::now() + limit;
  }
  void drop(Entry& e) {
    count(e, -1);
    e.dropped = true;
    e.deadline.reset();
    count(e, +1);
    ::shutdown(e.fd, SHUT_RDWR);
    cv_.notify_all();
  }

  const ConnectionLimits limits_;
  const int maxWaiting_;
  const int maxServing_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> entries_;
  int waiting_ = 0;
  int serving_ = 0;
};

void write(FCGX_Request* r, std::string_view text) {
  // A web server that went away only makes the write fail; the reply is dropped.
  FCGX_PutStr(text.data(), static_cast<int>(text.size()), r->out);
}

void badRequest(FCGX_Request* r) {
  write(r,
        "Status: 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBad request\n");
}

void handle(RequestLoop& loop, FCGX_Request* r, ConnectionTable& table, ConnectionTable::Ref conn) {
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
  // Only a request that has arrived whole waits for the loop, and without a deadline: the loop's
  // order is kept whatever the web server does meanwhile.
  if (!table.serve(conn)) return;
  Log()->Debug("Issuing an internal 'create destination request'");
  CgiInternalResponse reply = loop.Submit(std::move(body));
  table.answered(conn);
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
void serveConnection(RequestLoop& loop, ConnectionTable& table, ConnectionTable::Ref conn, int fd) {
  FCGX_Request req;
  // No listening socket of its own: once the connection is over, the accept in FCGX_Accept_r
  // fails instead of taking another connection, which is the serving thread's job alone.
  FCGX_InitRequest(&req, -1, 0);
  req.ipcFd = fd;
  // So that the accept keeps the open connection instead of closing it as the end of an earlier
  // request; the web server's own flag replaces it with the first request.
  req.keepConnection = 1;
  for (;;) {
    // Idle until the first byte of the next request; from there its deadline runs.
    pollfd p{req.ipcFd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    table.requestStarted(conn);
    // A timed-out read, a shut down connection or a broken record makes the accept close the
    // connection and fail.
    if (FCGX_Accept_r(&req) < 0) break;
    handle(loop, &req, table, conn);
    FCGX_Finish_r(&req);  // closes the connection unless the web server keeps it open
    table.idle(conn);
    if (req.ipcFd < 0) break;
  }
  FCGX_Free(&req, 1);
  table.remove(conn);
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
  const auto table = std::make_shared<ConnectionTable>(limits);
  // The accept must not block once the poll has seen a connection that is gone again.
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limits.ioTimeout).count();
  const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  // This thread only accepts and keeps the deadlines: reading a record here would let one silent
  // connection hold up every other.
  for (;;) {
    const auto next = table->expire();
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    pollfd p{*fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::clamp<long long>(wait, 1, 1000))) <= 0) continue;
    // Every connection that waits in the backlog is taken at each wake-up: one a wake-up would
    // let a churn of connections fill the backlog faster than it empties. Bounded, so that the
    // deadlines are kept under any rate of connections.
    for (int taken = 0; taken < kAcceptsPerWake; ++taken) {
      int conn = ::accept4(*fd, nullptr, nullptr, SOCK_CLOEXEC);
      // libfcgi watches the connection's own descriptor with select() as it closes it: where the
      // limit allows, the duplicate takes a number above those, so as not to push them up.
      int watch = conn < 0 ? -1 : ::fcntl(conn, F_DUPFD_CLOEXEC, FD_SETSIZE);
      if (conn >= 0 && watch < 0) watch = ::fcntl(conn, F_DUPFD_CLOEXEC, 0);
      if (watch < 0) {
        const int err = errno;
        if (conn >= 0) ::close(conn);
        if (err == EAGAIN || err == EWOULDBLOCK) break;  // the backlog is empty
        if (err != EINTR && err != ECONNABORTED) {
          // Out of descriptors or memory: no busy loop while it lasts.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          break;
        }
        continue;
      }
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      const auto entry = table->add(watch);
      try {
        std::thread([&requests, table, entry, conn] {
          serveConnection(requests, *table, entry, conn);
        }).detach();
      } catch (const std::system_error&) {
        ::close(conn);
        table->remove(entry);
      }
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
