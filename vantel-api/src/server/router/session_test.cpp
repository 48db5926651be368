// Connections over real loopback and unix sockets: body limits, HEAD, keep-alive, 100-continue,
// unread bodies, file bodies and upgrades.
#include "vantel-api/src/server/router/session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/temp_dir.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::server::router {
namespace {

const char* body_name(BodyStatus s) {
  switch (s) {
    case BodyStatus::NotRead:
      return "not-read";
    case BodyStatus::Read:
      return "read";
    case BodyStatus::TooLarge:
      return "too-large";
  }
  return "";
}

// A client on a plain socket that writes at its own pace and sees when the server closes.
class SlowClient {
 public:
  explicit SlowClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;
  ~SlowClient() { ::close(fd_); }

  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads what arrives for up to `wait`; true when the server closed the connection meanwhile.
  bool closed_within(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      received.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string received;

 private:
  int fd_ = -1;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = std::make_shared<Router>();
    auto echo = [](RouteRequest& req) -> asio::awaitable<Response> {
      co_return text_response(http::status::ok, "text/plain",
                              std::string(body_name(req.body)) + " " + req.path + " " +
                                  std::to_string(req.message.body().size()));
    };
    r->add("/echo/*path", {http::verb::get, http::verb::post}, echo, {RouteOptions{10}});
    r->add("/echo/*path", {http::verb::delete_}, echo);
    r->add("/file", {http::verb::get}, [this](RouteRequest&) -> asio::awaitable<Response> {
      Response resp = empty_response(http::status::ok);
      const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      resp.file = std::make_shared<FileBody>(fd, 2, 70000);
      resp.message.content_length(70000);
      co_return resp;
    });
    r->add("/upgrade", {http::verb::get}, [](RouteRequest&) -> asio::awaitable<Response> {
      Response resp;
      resp.upgrade = [](RequestMessage, AnyStream stream, std::string ahead) {
        auto& s = stream;
        boost::system::error_code ec;
        asio::write(s.socket(), asio::buffer("mine now[" + ahead + "]"), ec);
      };
      co_return resp;
    });
    r->add("/throw", {http::verb::get},
           [](RouteRequest&) -> asio::awaitable<Response> {
             throw std::runtime_error("handler fault");
             co_return empty_response(http::status::ok);
           },
           {.body_limit = std::nullopt, .failure = [] {
              return text_response(http::status::internal_server_error, "", "own");
            }});
    // Keeps the upgraded connection open until the test ends.
    r->add("/hold", {http::verb::get}, [this](RouteRequest&) -> asio::awaitable<Response> {
      Response resp;
      resp.upgrade = [this](RequestMessage, AnyStream stream, std::string) {
        std::lock_guard lock(held_mutex_);
        held_.push_back(std::make_unique<AnyStream>(std::move(stream)));
      };
      co_return resp;
    });
    std::string content(70010, 'x');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    content_ = content;
    file_ = dir_.file("data", content);

    asio::ip::tcp::acceptor tcp(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
    port_ = tcp.local_endpoint().port();
    uds_ = dir_.path + "/s.sock";
    asio::local::stream_protocol::acceptor local(io_, asio::local::stream_protocol::endpoint(uds_));
    asio::co_spawn(io_, serve_tcp(std::move(tcp), r, pool_.get_executor()), asio::detached);
    asio::co_spawn(io_, serve_uds(std::move(local), r, pool_.get_executor()), asio::detached);
    // The time limits shortened, so that they pass within the test.
    asio::ip::tcp::acceptor quick(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
    quick_port_ = quick.local_endpoint().port();
    asio::co_spawn(io_,
                   serve_tcp(std::move(quick), r, pool_.get_executor(),
                             SessionLimits{.header_time = std::chrono::seconds(1),
                                           .idle_time = std::chrono::seconds(2)}),
                   asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
    pool_.join();
    held_.clear();
  }

  // Sends the bytes and reads until the server closes the connection.
  std::string exchange(const std::string& request, bool unix_socket = false) {
    asio::io_context client;
    boost::system::error_code ec;
    std::string out(1 << 20, '\0');
    std::size_t n = 0;
    auto run = [&](auto& socket) {
      asio::write(socket, asio::buffer(request), ec);
      n = asio::read(socket, asio::buffer(out), ec);
    };
    if (unix_socket) {
      asio::local::stream_protocol::socket s(client);
      s.connect(asio::local::stream_protocol::endpoint(uds_));
      run(s);
    } else {
      asio::ip::tcp::socket s(client);
      s.connect({asio::ip::make_address_v4("127.0.0.1"), port_});
      run(s);
    }
    out.resize(n);
    return out;
  }

  std::mutex held_mutex_;
  std::vector<std::unique_ptr<AnyStream>> held_;
  unsigned short quick_port_ = 0;
  kvtest::TempDir dir_{"vantel-session"};
  asio::io_context io_;
  asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
  std::string uds_;
  std::string file_;
  std::string content_;
};

TEST_F(SessionTest, AHandlerThatThrowsEndsItsConnectionAfterTheRoutesAnswer) {
  util::LogCapture log;
  const std::string out =
      exchange("GET /throw HTTP/1.1\r\nHost: x\r\n\r\nGET /echo/never HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nown")) << out;
  EXPECT_EQ(log.records("vantel_api::server"),
            (std::vector<util::LogRecord>{{util::LogLevel::Error, "vantel_api::server",
                                           "Request handler failed: handler fault"}}));
  EXPECT_NE(exchange("GET /echo/z HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("read z"),
            std::string::npos);
}

TEST(RunGuarded, AHandlerThatThrowsIsLoggedAndTheContextRunsOn) {
  util::LogCapture log;
  asio::io_context io;
  int ran = 0;
  asio::post(io, [] { throw std::length_error("field value too large"); });
  asio::post(io, [&] { ++ran; });
  run_guarded(io);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(
      log.records("vantel_api::server"),
      (std::vector<util::LogRecord>{{util::LogLevel::Error, "vantel_api::server",
                                     "Connection ended by an exception: field value too large"}}));
}

TEST_F(SessionTest, BodiesHeadAndKeepAlive) {
  // Two requests on one connection, the second closing it; a body at the limit is read.
  const std::string two =
      "POST /echo/a/b HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"
      "GET /echo/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string out = exchange(two);
  EXPECT_NE(out.find("Content-Length: 11\r\n\r\nread a/b 10HTTP/1.1 200 OK"), std::string::npos)
      << out;
  EXPECT_NE(out.find("read  0"), std::string::npos) << out;

  // Over the limit: the handler is told, the connection closes after the answer.
  const std::string large = exchange(
      "POST /echo/x HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n0123456789A"
      "GET /echo/never HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(large.find("too-large x 0"), std::string::npos) << large;
  EXPECT_NE(large.find("Connection: close"), std::string::npos) << large;
  EXPECT_EQ(large.find("never"), std::string::npos) << large;

  // A chunked body over the limit is stopped while it is read.
  const std::string chunked = exchange(
      "POST /echo/c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n6\r\n012345\r\n6\r\n678901\r\n0\r\n\r\n");
  EXPECT_NE(chunked.find("too-large c 0"), std::string::npos) << chunked;

  // A route that reads no body leaves it unread and closes.
  const std::string unread = exchange(
      "DELETE /echo/d HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /echo/never "
      "HTTP/1.1\r\n\r\n");
  EXPECT_NE(unread.find("not-read d 0"), std::string::npos) << unread;
  EXPECT_EQ(unread.find("never"), std::string::npos) << unread;

  // HEAD: the GET handler's headers and length, no body.
  const std::string head =
      exchange("HEAD /echo/h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 8\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

  // 100-continue is answered before the body is read.
  const std::string cont = exchange(
      "POST /echo/c HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
      "2\r\nConnection: close\r\n\r\nhi");
  EXPECT_TRUE(cont.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK")) << cont;
}

TEST_F(SessionTest, NoRouteMethodFilesAndUpgrade) {
  EXPECT_TRUE(
      exchange("GET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n", true)
          .starts_with("HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"));
  const std::string put = exchange("PUT /file HTTP/1.0\r\n\r\n");
  EXPECT_NE(put.find("405 Method Not Allowed"), std::string::npos) << put;
  EXPECT_NE(put.find("Allow: GET,HEAD"), std::string::npos) << put;

  const std::string file = exchange("GET /file HTTP/1.0\r\n\r\n", true);
  const auto end = file.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(file.substr(end + 4), content_.substr(2, 70000));

  EXPECT_EQ(exchange("GET /upgrade HTTP/1.1\r\n\r\n"), "mine now[]");
  // What the client sent right behind the upgrade request goes with the connection.
  EXPECT_EQ(exchange("GET /upgrade HTTP/1.1\r\n\r\nfirst frame"), "mine now[first frame]");
  // A protocol error ends only that connection, with an answer.
  EXPECT_EQ(exchange("NOT HTTP\r\n\r\n"),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_NE(exchange("GET /echo/ok HTTP/1.0\r\n\r\n").find("200 OK"), std::string::npos);
}

TEST_F(SessionTest, EveryHeaderLimitAnswers) {
  // Targets the size of the longest filter pattern, percent-encoded, are read and routed.
  for (const std::size_t size : {9000u, 60000u, 200000u}) {
    const std::string out = exchange("GET /echo/" + std::string(size, 'a') +
                                     " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << size << ": " << out.substr(0, 200);
    EXPECT_NE(out.find("read " + std::string(size, 'a') + " 0"), std::string::npos) << size;
  }
  // Over the limit: 431, also while the client is still sending the rest of its header.
  const std::string big = exchange("GET /echo/" + std::string(300000, 'b') +
                                   " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(big,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
            "Content-Length: 0\r\n\r\n");
  const std::string fields = exchange(
      "GET /echo/f HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(300000, 'c') + "\r\n\r\n", true);
  EXPECT_TRUE(fields.starts_with("HTTP/1.1 431 ")) << fields.substr(0, 200);

  // Malformed framing: 400 and the end of the connection; no handler sees the request.
  const std::string bad =
      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  for (const std::string& request : {
           std::string("POST /echo/a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                       "Content-Length: 3\r\n\r\nabc"),
           std::string("POST /echo/a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"),
           std::string("POST /echo/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "zz\r\nab\r\n0\r\n\r\n"),
           std::string("POST /echo/a HTTP/1.1\r\nHost: x\r\nContent-Length: 12x\r\n\r\n"),
           std::string("GET /echo/a HTTP/1.1\r\nHost: x\r\nX-A: a\x7f"
                       "b\r\n\r\n"),
       }) {
    EXPECT_EQ(exchange(request + "GET /echo/never HTTP/1.1\r\nHost: x\r\n\r\n"), bad) << request;
  }
}

// The time limits are shortened to one second for a header, two for an idle connection. The
// waits for what must happen are generous; the connection that must stay open is watched for
// longer than both limits.
TEST_F(SessionTest, SlowAndIdleConnectionsAreClosedUpgradedOnesAreNot) {
  using namespace std::chrono_literals;
  // One header byte every 100 ms, for ever: answered 408 and closed.
  SlowClient slow(quick_port_);
  const std::string header = "GET /echo/slow HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  ASSERT_TRUE(slow.send(header));
  bool closed = false;
  for (int i = 0; i < 600 && !closed; ++i) {
    closed = !slow.send("a") || slow.closed_within(100ms);
  }
  EXPECT_TRUE(closed) << "a slow header was still being read after a minute";
  closed = closed || slow.closed_within(60s);
  EXPECT_EQ(slow.received,
            "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");

  // Idle after an answer, and idle from the start: closed without a word.
  SlowClient idle(quick_port_);
  ASSERT_TRUE(idle.send("GET /echo/once HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(idle.closed_within(60s));
  EXPECT_TRUE(idle.received.starts_with("HTTP/1.1 200 OK\r\n")) << idle.received;
  EXPECT_NE(idle.received.find("read once 0"), std::string::npos) << idle.received;
  SlowClient silent(quick_port_);
  EXPECT_TRUE(silent.closed_within(60s));
  EXPECT_EQ(silent.received, "");

  // An upgraded connection keeps no time limit of the HTTP session.
  SlowClient upgraded(quick_port_);
  ASSERT_TRUE(upgraded.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(upgraded.closed_within(4s));
}

// Connections spread over workers of their own are each served on their worker's thread, the
// accepting context's thread serving none of them.
TEST(SessionSpread, EachConnectionIsServedOnTheWorkerItWasGiven) {
  // The workers outlive the accepting context: its last accept holds a socket of a worker.
  std::vector<std::unique_ptr<asio::io_context>> workers;
  for (int i = 0; i < 2; ++i) workers.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context accepting(1);
  auto r = std::make_shared<Router>();
  r->add("/who", {http::verb::get}, [](RouteRequest&) -> asio::awaitable<Response> {
    std::ostringstream id;
    id << std::this_thread::get_id();
    co_return text_response(http::status::ok, "text/plain", id.str());
  });
  asio::thread_pool pool(1);
  asio::ip::tcp::acceptor tcp(accepting, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const unsigned short port = tcp.local_endpoint().port();
  std::size_t next = 0;
  ConnectionExecutor spread = [&]() -> asio::any_io_executor {
    return workers[next++ % workers.size()]->get_executor();
  };
  asio::co_spawn(accepting, serve_tcp(std::move(tcp), r, pool.get_executor(), {}, spread),
                 asio::detached);
  std::vector<std::thread> threads;
  std::vector<std::string> ids;
  for (asio::io_context* io : {&accepting, workers[0].get(), workers[1].get()}) {
    std::promise<std::string> id;
    auto f = id.get_future();
    threads.emplace_back([io, &id] {
      std::ostringstream s;
      s << std::this_thread::get_id();
      id.set_value(s.str());
      auto guard = asio::make_work_guard(*io);
      io->run();
    });
    ids.push_back(f.get());
  }
  std::vector<std::string> served;
  for (int i = 0; i < 4; ++i) {
    asio::io_context client;
    asio::ip::tcp::socket s(client);
    s.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    boost::system::error_code ec;
    asio::write(s, asio::buffer(std::string("GET /who HTTP/1.0\r\n\r\n")), ec);
    std::string out(4096, '\0');
    out.resize(asio::read(s, asio::buffer(out), ec));
    served.push_back(out.substr(out.find("\r\n\r\n") + 4));
  }
  EXPECT_EQ(served, (std::vector<std::string>{ids[1], ids[2], ids[1], ids[2]}));
  accepting.stop();
  for (auto& w : workers) w->stop();
  for (auto& t : threads) t.join();
  pool.join();
}

}  // namespace
}  // namespace vantel_api::server::router
