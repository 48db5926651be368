// The budget of request bodies: shares are granted in the order asked for, a request that does
// not fit waits (it is never refused), and what goes back lets the next ones in.
#include "vantel-api/src/server/router/body_budget.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vantel-api/src/server/router/session.hpp"

namespace vantel_api::server::router {
namespace {

namespace asio = boost::asio;

class BodyBudgetTest : public ::testing::Test {
 protected:
  // Starts a request that asks for `bytes`; its share lands in `shares[name]` once granted.
  void ask(std::string name, std::size_t bytes) {
    shares_.emplace_back();
    const std::size_t slot = shares_.size() - 1;
    asio::co_spawn(
        io_,
        [this, name, bytes, slot]() -> asio::awaitable<void> {
          auto share = co_await budget_->take(bytes);
          granted_.push_back(name);
          shares_[slot] = std::move(share);
        },
        asio::detached);
    io_.poll();
  }
  void let_go(std::size_t slot) {
    shares_[slot].reset();
    io_.poll();
  }

  asio::io_context io_;
  // Keeps poll() running handlers after the context ran out of work once.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<BodyBudget> budget_ = std::make_shared<BodyBudget>(io_.get_executor(), 10);
  std::vector<std::optional<BodyBudget::Share>> shares_;
  std::vector<std::string> granted_;
};

TEST_F(BodyBudgetTest, RequestsBeyondTheBudgetWaitTheirTurnInOrder) {
  ask("a", 6);
  ask("b", 6);  // does not fit beside a
  ask("c", 1);  // would fit, but comes after b
  EXPECT_EQ(granted_, (std::vector<std::string>{"a"}));
  EXPECT_EQ(budget_->held(), 6u);
  let_go(0);
  EXPECT_EQ(granted_, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(budget_->held(), 7u);
  let_go(1);
  let_go(2);
  EXPECT_EQ(budget_->held(), 0u);
}

TEST_F(BodyBudgetTest, ABodyLargerThanTheBudgetGetsAllOfItOnceFree) {
  ask("small", 3);
  ask("huge", 1000);
  EXPECT_EQ(granted_, (std::vector<std::string>{"small"}));
  let_go(0);
  EXPECT_EQ(granted_, (std::vector<std::string>{"small", "huge"}));
  EXPECT_EQ(budget_->held(), 10u);
  let_go(1);
  EXPECT_EQ(budget_->held(), 0u);
}

TEST_F(BodyBudgetTest, AMovedShareIsGivenBackOnce) {
  ask("a", 4);
  std::optional<BodyBudget::Share> moved = std::move(shares_[0]);
  let_go(0);
  EXPECT_EQ(budget_->held(), 4u);
  moved.reset();
  EXPECT_EQ(budget_->held(), 0u);
}

// A client that sends one request and reads the answer until the server closes.
class Client {
 public:
  Client(unsigned short port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { ::close(fd_); }
  std::string answer() {
    std::string got;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return got + "<no end>";
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

std::string post(const std::string& body) {
  return "POST /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(BodyBudgetSessionTest, ABodyThatDoesNotFitIsReadOnceTheAnswerBeforeItIsWritten) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto budget = std::make_shared<BodyBudget>(io.get_executor(), 10);
  std::mutex mutex;
  std::vector<std::string> bodies;
  auto count = [&] {
    std::lock_guard lock(mutex);
    return bodies.size();
  };
  // The first request's handler waits here until the test lets it answer.
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  auto router = std::make_shared<Router>();
  router->add(
      "/b", {http::verb::post},
      [&](RouteRequest& req) -> asio::awaitable<Response> {
        {
          std::lock_guard lock(mutex);
          bodies.push_back(req.message.body());
        }
        if (req.message.body() == "aaaaaaaa") {
          boost::system::error_code ec;
          co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return text_response(http::status::ok, "text/plain", req.message.body());
      },
      RouteOptions{100});
  asio::ip::tcp::acceptor tcp(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const unsigned short port = tcp.local_endpoint().port();
  SessionLimits limits;
  limits.body_budget = budget;
  asio::co_spawn(io, serve_tcp(std::move(tcp), router, pool.get_executor(), limits),
                 asio::detached);
  std::thread runner([&] { io.run(); });

  Client first(port, post("aaaaaaaa"));
  for (int i = 0; i < 3000 && count() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(count(), 1u);
  Client second(port, post("bbbbbbbb"));
  // Its body does not fit beside the first one's: it is not read, and not refused either.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(budget->held(), 8u);
  asio::post(io, [&] { gate.cancel(); });
  const std::string a = first.answer();
  const std::string b = second.answer();
  EXPECT_TRUE(a.starts_with("HTTP/1.1 200 ")) << a;
  EXPECT_TRUE(a.ends_with("aaaaaaaa")) << a;
  EXPECT_TRUE(b.starts_with("HTTP/1.1 200 ")) << b;
  EXPECT_TRUE(b.ends_with("bbbbbbbb")) << b;
  EXPECT_EQ(bodies, (std::vector<std::string>{"aaaaaaaa", "bbbbbbbb"}));
  // Given back as the connection's task ends, right after its answer.
  for (int i = 0; i < 3000 && budget->held() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(budget->held(), 0u);
  io.stop();
  runner.join();
  pool.join();
}

}  // namespace
}  // namespace vantel_api::server::router
