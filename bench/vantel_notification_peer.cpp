// The two ends of the notification benchmark: the floor of a WebSocket broadcast (the baseline)
// and the measuring side, which opens the sessions and sends the updates.
//
//   vantel_notification_peer floor
//     a WebSocket server on 127.0.0.1 (a free port) that does the least a broadcast must: each
//     message of the session of target "/source" names the path of an update, and the update's
//     two messages (the very texts vantel-service sends, made once per path) are written with
//     Beast to every other session, in order, one write after the other, as fast as each socket
//     takes them. No D-Bus, no JSON, no queue of its own: a session's writer follows a shared log
//     of updates. One I/O thread per processor, each session on one of them, as in
//     vantel-service. Prints "ready <port>" and serves until stdin closes.
//   vantel_notification_peer run dbus|ws PORT SECONDS WINDOW
//     opens 64 sessions on ws://127.0.0.1:PORT/config/notification (no filters), then reports the
//     update of the property network.v1.hostname in a loop for SECONDS: "dbus" as the unit's
//     backend (it owns com.quarn.Network1 on the session bus) with one CUUpdated call per update,
//     one call after the other; "ws" by sending the update's path from a session of target
//     "/source" of the floor. At most WINDOW updates are on their way (sent but not yet received
//     by every session), so that no session falls behind the service's broadcast ring. Every
//     message received is checked against the one meant. Prints "<notifications/s> <p50 ms>
//     <p99 ms> <updates>": the messages received by all sessions together per second, and the
//     delay from sending an update to its receipt by the last session.
//
//   vantel_notification_peer filters PORT PID CALLS default|worst
//     opens 65 sessions (the most the service admits), each with the default filter or with the
//     worst 32 filters an upgrade request can carry: patterns of the longest length allowed
//     (literal runs, runs of stars, a huge set) and patterns made to keep the most states alive
//     on the paths at hand, none of which lets the measured update through. Then reports the
//     update of network.v1.hostname CALLS times, one call after the other, and waits until every
//     session has dealt with all of them (a last update, of network.v1.dns, reaches every
//     session). Prints "<service CPU us per call>", from the CPU time of process PID.
//   vantel_notification_peer flood PORT PID CALLS KEYS KEY_BYTES
//     one session with the default filter reads every message while the backend reports CALLS
//     calls, each of KEYS updates of network.v1.host_aliases[<key>] with keys of KEY_BYTES
//     bytes. Prints "<idle KiB> <peak KiB> <after KiB> <left KiB> <messages>": the resident size
//     of process PID before the flood, its peak during it, once the session has read everything,
//     and once the session has left.
//
// It is a benchmark tool, not a component: it speaks sd-bus and Beast directly.

#include <sched.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 64;
constexpr unsigned kClientThreads = 4;
constexpr std::size_t kMaxUpdates = std::size_t{1} << 21;

// The message vantel-service sends for one record.
std::string notify_text(std::string_view path) {
  return std::string(
             "{\n  \"jsonrpc\": \"2.0\",\n  \"method\": \"notify\",\n  \"params\": {\n"
             "    \"path\": \"") +
         std::string(path) + "\",\n    \"notification_type\": \"Update\"\n  }\n}";
}

std::string update_text(std::string_view path) {
  return R"({"cu_id":"network","version":"1","path":")" + std::string(path) +
         R"(","notification_type":2})";
}

// One I/O thread per processor the process may run on, as vantel-service has workers.
unsigned io_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Ends the process once stdin closes.
void serve_until_stdin_closes() {
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
}

// ---- The baseline: the floor of a broadcast ----

// The two messages of an update of one path, made once.
struct Frames {
  std::string root;
  std::string leaf;
};

// One session's writer: it writes every update of the log from the one it joined at, both
// messages of each, one write after the other, as fast as its socket takes them.
class Writer : public std::enable_shared_from_this<Writer> {
 public:
  Writer(std::shared_ptr<websocket::stream<beast::tcp_stream>> ws, std::uint64_t from)
      : ws_(std::move(ws)), wake_(ws_->get_executor()), next_(from) {}

  template <class Log>
  asio::awaitable<void> run(const Log& log) {
    beast::error_code ec;
    for (;;) {
      const std::uint64_t end = log.published.load(std::memory_order_acquire);
      while (next_ < end) {
        const Frames& f = *log.entries[next_++];
        co_await ws_->async_write(asio::buffer(f.root),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
          co_await ws_->async_write(asio::buffer(f.leaf),
                                    asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return;
      }
      // Caught up: sleep until the source publishes more. The flag is raised before the last look
      // at the log, so that an update published in between wakes this writer.
      waiting_.store(true);
      if (next_ < log.published.load()) {
        waiting_.store(false);
        continue;
      }
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Called from the source's thread after it published an update.
  void wake() {
    if (!waiting_.exchange(false)) return;
    asio::post(wake_.get_executor(), [self = shared_from_this()] { self->wake_.cancel(); });
  }

 private:
  std::shared_ptr<websocket::stream<beast::tcp_stream>> ws_;
  asio::steady_timer wake_;
  std::uint64_t next_;
  std::atomic<bool> waiting_{false};
};

// Every update the source asked for, in order: appended by the source's session alone, read by
// every writer. Entries below `published` never change.
struct UpdateLog {
  static constexpr std::size_t kSize = std::size_t{1} << 22;
  std::unique_ptr<const Frames* []> entries { new const Frames*[kSize] };
  std::atomic<std::uint64_t> published{0};
  std::map<std::string, std::unique_ptr<const Frames>, std::less<>> frames;  // source only
  std::mutex mutex;
  std::vector<std::shared_ptr<Writer>> writers;  // under mutex

  // The source asks for an update of `path`: its messages are made the first time only.
  bool publish(std::string_view path) {
    const std::uint64_t n = published.load(std::memory_order_relaxed);
    if (n == kSize) return false;
    auto at = frames.find(path);
    if (at == frames.end()) {
      auto made = std::make_unique<const Frames>(
          Frames{notify_text("network.v1"), notify_text("network.v1." + std::string(path))});
      at = frames.emplace(std::string(path), std::move(made)).first;
    }
    entries[n] = at->second.get();
    published.store(n + 1, std::memory_order_release);
    std::lock_guard lock(mutex);
    for (auto& w : writers) w->wake();
    return true;
  }
};

asio::awaitable<void> floor_session(tcp::socket socket, std::shared_ptr<UpdateLog> log) {
  auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  beast::error_code ec;
  co_await http::async_read(ws->next_layer(), buffer, request,
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  ws->text(true);
  if (request.target() == "/source") {
    // Each message of the source names the path of one update.
    for (;;) {
      beast::flat_buffer in;
      co_await ws->async_read(in, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const auto data = in.cdata();
      if (!log->publish(std::string_view(static_cast<const char*>(data.data()), data.size()))) {
        co_return;
      }
    }
  }
  std::shared_ptr<Writer> me;
  {
    std::lock_guard lock(log->mutex);
    me = std::make_shared<Writer>(ws, log->published.load());
    log->writers.push_back(me);
  }
  // Reads what the session sends (its close), beside the writes.
  asio::co_spawn(
      ws->get_executor(),
      [](std::shared_ptr<websocket::stream<beast::tcp_stream>> ws) -> asio::awaitable<void> {
        beast::flat_buffer in;
        beast::error_code ec;
        for (;;) {
          in.clear();
          co_await ws->async_read(in, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
      }(ws),
      asio::detached);
  co_await me->run(*log);
  std::lock_guard lock(log->mutex);
  std::erase(log->writers, me);
}

asio::awaitable<void> floor_accept(tcp::acceptor& acceptor,
                                   std::vector<std::unique_ptr<asio::io_context>>& contexts,
                                   std::shared_ptr<UpdateLog> log) {
  for (std::size_t i = 0;; ++i) {
    beast::error_code ec;
    // A session stays on one thread's context, as a connection stays on its worker in
    // vantel-service.
    tcp::socket socket(*contexts[i % contexts.size()]);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, floor_session(std::move(socket), log), asio::detached);
  }
}

int floor_server() {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < io_threads(); ++i)
    contexts.push_back(std::make_unique<asio::io_context>(1));
  tcp::acceptor acceptor(*contexts[0], tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto log = std::make_shared<UpdateLog>();
  asio::co_spawn(*contexts[0], floor_accept(acceptor, contexts, log), asio::detached);
  std::vector<std::thread> threads;
  for (auto& io : contexts) {
    threads.emplace_back([&io] {
      auto guard = asio::make_work_guard(*io);
      io->run();
    });
  }
  std::printf("ready %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  serve_until_stdin_closes();
  for (auto& io : contexts) io->stop();
  for (auto& t : threads) t.join();
  return 0;
}

// ---- The measuring side ----

struct Run {
  const std::string root = notify_text("network.v1");
  const std::string leaf = notify_text("network.v1.hostname");
  std::unique_ptr<std::atomic<std::int64_t>[]> sent {
    new std::atomic<std::int64_t>[ kMaxUpdates ]
  };
  std::unique_ptr<std::atomic<std::int64_t>[]> delay {
    new std::atomic<std::int64_t>[ kMaxUpdates ]
  };
  std::unique_ptr<std::atomic<int>[]> received { new std::atomic<int>[ kMaxUpdates ] };
  std::atomic<int> connected{0};
  std::atomic<int> warm{0};     // sessions that received a warm-up update
  std::atomic<int> started{0};  // sessions that received the start mark
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t done = 0;  // updates received by every session (under mutex)
  std::string failure;     // (under mutex)

  Run() {
    for (std::size_t i = 0; i < kMaxUpdates; ++i) received[i].store(0, std::memory_order_relaxed);
  }
  bool failed() {
    std::lock_guard lock(mutex);
    return !failure.empty();
  }
  void fail(std::string what) {
    if (stopping.load()) return;
    {
      std::lock_guard lock(mutex);
      if (failure.empty()) failure = std::move(what);
    }
    changed.notify_all();
  }
  void count(std::atomic<int>& c) {
    c.fetch_add(1);
    changed.notify_all();
  }
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// One session: the warm-up updates and the start mark first, then two messages per update.
asio::awaitable<void> subscriber(Run& run, tcp::endpoint at) {
  const auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> session;
  beast::error_code ec;
  // The sessions of a run just ended may still count against the service's limit for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (attempt > 0) {
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    session = std::make_unique<websocket::stream<beast::tcp_stream>>(executor);
    co_await session->next_layer().async_connect(at, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    co_await session->async_handshake("127.0.0.1", "/config/notification",
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) break;
  }
  if (ec) {
    run.fail("a session could not connect: " + ec.message());
    co_return;
  }
  auto& ws = *session;
  run.count(run.connected);
  bool warm = false;
  bool measuring = false;
  std::uint64_t messages = 0;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      run.fail("a session ended: " + ec.message());
      co_return;
    }
    const std::int64_t t = now_ns();
    const auto data = buffer.cdata();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    if (!measuring) {
      if (!warm && contains(text, "\"network.v1.dns\"")) {
        warm = true;
        run.count(run.warm);
      }
      if (contains(text, "\"network.v1.default_route\"")) {
        measuring = true;
        run.count(run.started);
      }
      continue;
    }
    const std::uint64_t k = messages / 2;
    const bool last = messages % 2 == 1;
    ++messages;
    if (text != (last ? run.leaf : run.root)) {
      run.fail("unexpected message: " + std::string(text));
      co_return;
    }
    if (!last) continue;
    if (k >= kMaxUpdates) {
      run.fail("more updates than sent");
      co_return;
    }
    if (run.received[k].fetch_add(1) + 1 == kSessions) {
      run.delay[k].store(t - run.sent[k].load(std::memory_order_relaxed),
                         std::memory_order_relaxed);
      {
        std::lock_guard lock(run.mutex);
        ++run.done;
      }
      run.changed.notify_all();
    }
  }
}

// How updates are sent: as the unit's backend over the bus, or as messages of the source session.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual bool send(std::string_view path) = 0;
};

class BusSender : public Sender {
 public:
  bool open() {
    if (sd_bus_open_user(&bus_) < 0) return false;
    return sd_bus_request_name(bus_, "com.quarn.Network1", 0) >= 0;
  }
  ~BusSender() override { sd_bus_flush_close_unref(bus_); }
  sd_bus* bus() const { return bus_; }
  bool send(std::string_view path) override {
    const std::string text = update_text(path);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus_, "com.quarn.Vantel1", "/com/quarn/Vantel1/Notification",
                                     "com.quarn.Vantel1.Notification", "CUUpdated", &err, &reply,
                                     "as", 1, text.c_str());
    if (r < 0) std::fprintf(stderr, "CUUpdated failed: %s\n", err.message ? err.message : "?");
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    return r >= 0;
  }

 private:
  sd_bus* bus_ = nullptr;
};

class SourceSender : public Sender {
 public:
  explicit SourceSender(asio::io_context& io) : ws_(io) {}
  bool open(const tcp::endpoint& at) {
    beast::error_code ec;
    ws_.next_layer().connect(at, ec);
    // Each update is a small message of its own, sent at once: Nagle's wait for the floor's
    // acknowledgement (it sends nothing back) would hold the next one.
    if (!ec) ws_.next_layer().set_option(tcp::no_delay(true), ec);
    if (!ec) ws_.handshake("127.0.0.1", "/source", ec);
    if (ec) return false;
    ws_.text(true);
    return true;
  }
  // The path alone: the floor has the update's messages ready. Nothing comes back; the window
  // of updates on their way is what holds the source.
  bool send(std::string_view path) override {
    beast::error_code ec;
    ws_.write(asio::buffer(path), ec);
    return !ec;
  }

 private:
  websocket::stream<tcp::socket> ws_;
};

int run(const std::string& how, unsigned short port, double seconds, std::uint64_t window) {
  Run run;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  asio::io_context io(static_cast<int>(kClientThreads));
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < kClientThreads; ++i) threads.emplace_back([&io] { io.run(); });
  auto finish = [&](int status) {
    run.stopping = true;
    io.stop();
    for (auto& t : threads) t.join();
    return status;
  };
  std::unique_ptr<Sender> sender;
  if (how == "dbus") {
    auto bus = std::make_unique<BusSender>();
    if (!bus->open()) {
      std::fprintf(stderr, "vantel_notification_peer: cannot own com.quarn.Network1\n");
      return finish(1);
    }
    sender = std::move(bus);
  } else {
    auto source = std::make_unique<SourceSender>(io);
    if (!source->open(at)) {
      std::fprintf(stderr, "vantel_notification_peer: the source session did not connect\n");
      return finish(1);
    }
    sender = std::move(source);
  }
  for (int i = 0; i < kSessions; ++i) {
    asio::co_spawn(asio::make_strand(io), subscriber(run, at), asio::detached);
  }
  // Waits until `ready` holds, a session fails, or the time is up.
  auto wait_for = [&](auto ready, std::chrono::milliseconds limit) {
    std::unique_lock lock(run.mutex);
    run.changed.wait_for(lock, limit, [&] { return ready() || !run.failure.empty(); });
    return run.failure.empty() && ready();
  };
  auto failed = [&](const char* what) {
    std::lock_guard lock(run.mutex);
    std::fprintf(stderr, "vantel_notification_peer: %s%s%s\n", what,
                 run.failure.empty() ? "" : ": ", run.failure.c_str());
    return 1;
  };
  if (!wait_for([&] { return run.connected.load() == kSessions; }, std::chrono::seconds(20))) {
    return finish(failed("the sessions did not open"));
  }
  // A session listens only once the service has finished its upgrade: warm-up updates until
  // every session has received one, then the mark after which each session counts.
  const auto warm_end = Clock::now() + std::chrono::seconds(20);
  while (!wait_for([&] { return run.warm.load() == kSessions; }, std::chrono::milliseconds(20))) {
    if (run.failed() || Clock::now() > warm_end || !sender->send("dns")) {
      return finish(failed("the sessions received no update"));
    }
  }
  if (!sender->send("default_route") ||
      !wait_for([&] { return run.started.load() == kSessions; }, std::chrono::seconds(20))) {
    return finish(failed("the sessions received no start mark"));
  }

  const auto begin = Clock::now();
  const auto end =
      begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::uint64_t n = 0;
  while (n < kMaxUpdates && Clock::now() < end) {
    if (!wait_for([&] { return n - run.done < window; }, std::chrono::seconds(20))) {
      return finish(failed("updates were lost"));
    }
    run.sent[n].store(now_ns(), std::memory_order_relaxed);
    if (!sender->send("hostname")) return finish(failed("an update could not be sent"));
    ++n;
  }
  if (!wait_for([&] { return run.done == n; }, std::chrono::seconds(20))) {
    return finish(failed("updates were lost"));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  finish(0);
  std::vector<double> ms;
  ms.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) ms.push_back(static_cast<double>(run.delay[i]) / 1e6);
  std::sort(ms.begin(), ms.end());
  auto at_q = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
  std::printf("%.0f %.3f %.3f %llu\n", static_cast<double>(n) * 2 * kSessions / elapsed, at_q(0.5),
              at_q(0.99), static_cast<unsigned long long>(n));
  return 0;
}

// ---- Filters and floods ----

// User and system CPU time of a process, in microseconds.
double cpu_us(long pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                                  &utime, &stime) != 2) {
    return 0;
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM").
long status_kib(long pid, const char* field) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  const std::size_t len = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, len) == 0 && line[len] == ':') kib = std::atol(line + len + 1);
  }
  std::fclose(f);
  return kib;
}

// The 32 filters: three patterns of the longest length the filter schema allows, and patterns
// of stars and single characters sized to the paths network/v1 and network/v1/hostname (the most
// positions alive at once for a matcher that follows them), then the one that lets the last mark
// through. No pattern but the last matches a measured record.
std::string worst_filters() {
  std::vector<std::string> patterns;
  patterns.push_back("*" + std::string(65534, 'z'));
  std::string stars;
  for (int i = 0; i < 32767; ++i) stars += "*z";
  patterns.push_back(stars + "*");
  patterns.push_back("*[" + std::string(65532, 'z') + "]");
  for (int k = 1; patterns.size() < 31; ++k) {
    std::string run;
    for (int i = 0; i < k; ++i) run += "*?";
    patterns.push_back(run + "*~");
    if (patterns.size() < 31) patterns.push_back("**/" + run + "~");
  }
  patterns.push_back("network.v1.dns");
  std::string json = "[";
  for (const auto& p : patterns)
    json += (json.size() > 1 ? "," : "") + ("{\"pattern\":\"" + p + "\"}");
  return json + "]";
}

// Reads messages until the stream ends, counting them, and those that name `mark`.
asio::awaitable<void> reader(websocket::stream<beast::tcp_stream>& ws, std::atomic<long>& messages,
                             std::atomic<long>& marks, std::string_view mark, Run& run) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    beast::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    messages.fetch_add(1);
    const auto data = buffer.cdata();
    if (contains(std::string_view(static_cast<const char*>(data.data()), data.size()), mark)) {
      marks.fetch_add(1);
      run.changed.notify_all();
    }
  }
}

struct Sessions {
  asio::io_context io{static_cast<int>(kClientThreads)};
  std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> streams;
  std::atomic<long> messages{0};
  std::deque<std::atomic<long>> marks;  // per session
  std::vector<std::thread> threads;

  std::vector<long> seen() {
    std::vector<long> out;
    for (auto& m : marks) out.push_back(m.load());
    return out;
  }
  // Whether every session has seen more marks than in `before`.
  bool all_beyond(const std::vector<long>& before) {
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (marks[i].load() <= before[i]) return false;
    }
    return true;
  }

  // Opens `count` sessions on `target` (blocking), then reads them all on the threads.
  bool open(unsigned short port, const std::string& target, int count, Run& run) {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    for (int i = 0; i < count; ++i) {
      auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(asio::make_strand(io));
      beast::error_code ec;
      for (int attempt = 0; attempt < 50; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ws = std::make_unique<websocket::stream<beast::tcp_stream>>(asio::make_strand(io));
        ws->next_layer().socket().connect(at, ec);
        if (!ec) ws->handshake("127.0.0.1", target, ec);
        if (!ec) break;
      }
      if (ec) {
        std::fprintf(stderr, "vantel_notification_peer: a session could not connect: %s\n",
                     ec.message().c_str());
        return false;
      }
      ws->read_message_max(std::size_t{64} << 20);
      streams.push_back(std::move(ws));
      marks.emplace_back(0);
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      asio::co_spawn(streams[i]->get_executor(),
                     reader(*streams[i], messages, marks[i], "\"network.v1.dns\"", run),
                     asio::detached);
    }
    for (unsigned i = 0; i < kClientThreads; ++i) threads.emplace_back([this] { io.run(); });
    return true;
  }
  void close() {
    for (auto& ws : streams) {
      asio::post(ws->get_executor(), [&ws] {
        beast::error_code ec;
        ws->next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
        ws->next_layer().socket().close(ec);
      });
    }
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

// Sends the mark (once, or again every 20 ms with `again`) until every session has seen one more
// than in `before`.
bool mark(Run& run, Sessions& sessions, BusSender& bus, const std::vector<long>& before,
          bool again) {
  const auto end = Clock::now() + std::chrono::seconds(again ? 20 : 120);
  bool first = true;
  while (!sessions.all_beyond(before)) {
    if (Clock::now() > end) return false;
    if ((first || again) && !bus.send("dns")) return false;
    first = false;
    std::unique_lock lock(run.mutex);
    run.changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

// Owns the unit's bus name, opens `count` sessions on `target` and waits until each of them
// listens (has seen a mark).
bool start_listening(BusSender& bus, Sessions& sessions, Run& run, unsigned short port,
                     const std::string& target, int count) {
  if (!bus.open()) {
    std::fprintf(stderr, "vantel_notification_peer: cannot own com.quarn.Network1\n");
    return false;
  }
  if (!sessions.open(port, target, count, run)) return false;
  if (!mark(run, sessions, bus, std::vector<long>(count, 0), true)) {
    std::fprintf(stderr, "vantel_notification_peer: the sessions received no update\n");
    return false;
  }
  return true;
}

int filters(unsigned short port, long pid, long calls, bool worst) {
  constexpr int kAll = 65;
  Run run;
  BusSender bus;
  Sessions sessions;
  const std::string target =
      std::string("/config/notification") + (worst ? "?filters=" + worst_filters() : "");
  if (!start_listening(bus, sessions, run, port, target, kAll)) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto marks = sessions.seen();
  const double start = cpu_us(pid);
  for (long i = 0; i < calls; ++i) {
    if (!bus.send("hostname")) return 1;
  }
  // One more mark for each session, once it has dealt with every call before it.
  if (!mark(run, sessions, bus, marks, false)) {
    std::fprintf(stderr, "vantel_notification_peer: the sessions did not see the last mark\n");
    return 1;
  }
  const double spent = cpu_us(pid) - start;
  sessions.close();
  std::printf("%.1f\n", spent / static_cast<double>(calls));
  return 0;
}

int flood(unsigned short port, long pid, long calls, int keys, std::size_t key_bytes) {
  Run run;
  BusSender bus;
  Sessions sessions;
  if (!start_listening(bus, sessions, run, port, "/config/notification", 1)) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long idle = status_kib(pid, "VmRSS");
  // The peak from here on ("5" resets the high-water mark), and sampled besides.
  if (std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  std::atomic<bool> flooding{true};
  std::atomic<long> sampled{0};
  std::thread sampler([&] {
    while (flooding.load()) {
      sampled = std::max(sampled.load(), status_kib(pid, "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::string> texts;
  for (int k = 0; k < keys; ++k) {
    std::string key = std::to_string(k) + "-" + std::string(key_bytes, 'k');
    texts.push_back(R"({"cu_id":"network","version":"1","path":"host_aliases[)" + key +
                    R"(]","notification_type":2})");
  }
  const long before = sessions.messages.load();
  const auto marks = sessions.seen();
  for (long i = 0; i < calls; ++i) {
    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus.bus(), &m, "com.quarn.Vantel1",
                                           "/com/quarn/Vantel1/Notification",
                                           "com.quarn.Vantel1.Notification", "CUUpdated");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
    for (const auto& t : texts) {
      if (r >= 0) r = sd_bus_message_append_basic(m, 's', t.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_call(bus.bus(), m, 0, &err, &reply);
    if (r < 0) std::fprintf(stderr, "CUUpdated failed: %s\n", err.message ? err.message : "?");
    sd_bus_message_unref(m);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    if (r < 0) return 1;
  }
  // Then the mark: once it is read, everything before it is.
  if (!mark(run, sessions, bus, marks, false)) {
    std::fprintf(stderr, "vantel_notification_peer: the session did not read the flood\n");
    return 1;
  }
  const long messages = sessions.messages.load() - before - 2;
  flooding = false;
  sampler.join();
  const long peak = std::max(status_kib(pid, "VmHWM"), sampled.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = status_kib(pid, "VmRSS");
  sessions.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long left = status_kib(pid, "VmRSS");
  std::printf("%ld %ld %ld %ld %ld\n", idle, peak, after, left, messages);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "floor") == 0) return floor_server();
  if (argc == 6 && std::strcmp(argv[1], "run") == 0 &&
      (std::strcmp(argv[2], "dbus") == 0 || std::strcmp(argv[2], "ws") == 0)) {
    const long window = std::atol(argv[5]);
    return run(argv[2], static_cast<unsigned short>(std::atoi(argv[3])), std::atof(argv[4]),
               static_cast<std::uint64_t>(std::max(1L, window)));
  }
  if (argc == 6 && std::strcmp(argv[1], "filters") == 0 &&
      (std::strcmp(argv[5], "default") == 0 || std::strcmp(argv[5], "worst") == 0)) {
    return filters(static_cast<unsigned short>(std::atoi(argv[2])), std::atol(argv[3]),
                   std::max(1L, std::atol(argv[4])), std::strcmp(argv[5], "worst") == 0);
  }
  if (argc == 7 && std::strcmp(argv[1], "flood") == 0) {
    return flood(static_cast<unsigned short>(std::atoi(argv[2])), std::atol(argv[3]),
                 std::max(1L, std::atol(argv[4])), std::max(1, std::atoi(argv[5])),
                 static_cast<std::size_t>(std::max(1L, std::atol(argv[6]))));
  }
  std::fprintf(stderr,
               "usage: vantel_notification_peer floor\n"
               "       vantel_notification_peer run dbus|ws PORT SECONDS WINDOW\n"
               "       vantel_notification_peer filters PORT PID CALLS default|worst\n"
               "       vantel_notification_peer flood PORT PID CALLS KEYS KEY_BYTES\n");
  return 2;
}
