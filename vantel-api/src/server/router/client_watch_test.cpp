// The watches of waiting requests' clients, over real loopback connections and unix sockets: a
// client that closes or resets, also after sending more, is gone; one that sends more and stays,
// or only shuts its sending side down, is not, and its bytes stay unread (no byte of the service
// lands among the bytes it reads); a watch let go first tells nothing.
#include "vantel-api/src/server/router/client_watch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vantel_api::server::router {
namespace {

namespace asio = boost::asio;

// A connected pair of loopback TCP sockets: the service's end and the client's.
struct Connection {
  int server = -1;
  int client = -1;
  // Over a unix socket pair when `over_unix`.
  explicit Connection(bool over_unix = false) {
    if (over_unix) {
      int pair[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      server = pair[0];
      client = pair[1];
      return;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    ::close(server);
    close_client();
  }
  // Closed with a reset, not an orderly shutdown, when `reset`.
  void close_client(bool reset = false) {
    if (client < 0) return;
    if (reset) {
      const linger abort{1, 0};
      EXPECT_EQ(::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    }
    ::close(client);
    client = -1;
  }
};

class ClientWatchTest : public ::testing::Test {
 protected:
  ClientWatchTest() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~ClientWatchTest() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // Runs `f` on the context's thread and waits for it.
  template <class F>
  auto on_context(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    asio::post(io_, [&task] { task(); });
    return done.get();
  }
  ClientWatches& watches() { return ClientWatches::of(io_.get_executor()); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST_F(ClientWatchTest, TellsOnlyOfClientsThatClosed) {
  struct Case {
    const char* name;
    bool sends_more;
    bool closes;
    bool resets;  // closes with a reset
    bool gone;
    bool half_closes = false;  // shuts its sending side down only
    bool over_unix = false;
  };
  const Case cases[] = {
      {"closes", false, true, false, true},
      {"resets", false, true, true, true},
      {"sends a next request, then closes", true, true, false, true},
      {"sends a next request, then resets", true, true, true, true},
      {"sends a next request and stays", true, false, false, false},
      {"stays quiet", false, false, false, false},
      {"shuts its sending side down", false, false, false, false, true},
      {"sends a next request, then shuts its sending side down", true, false, false, false, true},
      {"closes, over a unix socket", false, true, false, true, false, true},
      {"sends a next request, then closes, over a unix socket", true, true, false, true, false,
       true},
      {"shuts its sending side down, over a unix socket", false, false, false, false, true, true},
      {"sends a next request and stays, over a unix socket", true, false, false, false, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(c.over_unix);
    auto strand = asio::make_strand(io_.get_executor());
    std::atomic<int> told{0};
    std::atomic<bool> on_strand{false};
    auto handle = on_context([&] {
      return watches().watch(conn.server, io_.get_executor(), strand, [&] {
        on_strand = strand.running_in_this_thread();
        ++told;
      });
    });
    if (c.sends_more) {
      ASSERT_EQ(::send(conn.client, "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
    }
    if (c.closes) conn.close_client(c.resets);
    if (c.half_closes) {
      ASSERT_EQ(::shutdown(conn.client, SHUT_WR), 0);
    }
    // A client that has gone is told within a few looks (generous for slow machines); one that
    // stays is still not after five.
    const auto until = std::chrono::steady_clock::now() +
                       (c.gone ? std::chrono::seconds(10) : 5 * ClientWatches::kPeriod);
    while (told == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(told.load(), c.gone ? 1 : 0);
    if (c.gone) {
      EXPECT_TRUE(on_strand.load());
    }
    EXPECT_EQ(watches().watched(), c.gone ? 0u : 1u);
    if (c.half_closes) {
      char byte;
      EXPECT_EQ(::recv(conn.client, &byte, 1, MSG_DONTWAIT), -1)
          << "nothing of the service's among the bytes the client reads";
    }
    // A reset (the client's own, or its answer to the service's urgent byte after it closed over
    // TCP) takes what was received with it.
    if (c.sends_more && (!c.closes || (c.over_unix && !c.resets))) {
      char peek[32];
      EXPECT_EQ(::recv(conn.server, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT), 18)
          << "the client's bytes stay for the next request";
    }
    on_context([&] { handle.reset(); });
    EXPECT_EQ(watches().watched(), 0u);
  }
}

TEST_F(ClientWatchTest, WatchLetGoFirstTellsNothing) {
  Connection first;
  Connection second;
  std::atomic<int> told{0};
  auto strand = asio::make_strand(io_.get_executor());
  auto a = on_context(
      [&] { return watches().watch(first.server, io_.get_executor(), strand, [&] { ++told; }); });
  auto b = on_context(
      [&] { return watches().watch(second.server, io_.get_executor(), strand, [&] { ++told; }); });
  EXPECT_EQ(watches().watched(), 2u);
  // Let go of on another thread than the context's, as a reply may end a wait there.
  a.reset();
  EXPECT_EQ(watches().watched(), 1u);
  first.close_client();
  second.close_client();
  const auto until = std::chrono::steady_clock::now() + 10 * ClientWatches::kPeriod;
  while (told == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(2 * ClientWatches::kPeriod);
  EXPECT_EQ(told.load(), 1) << "only the watch still held tells";
  on_context([&] { b.reset(); });
}

}  // namespace
}  // namespace vantel_api::server::router
