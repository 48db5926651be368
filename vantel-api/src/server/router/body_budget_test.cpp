// The budget of request bodies: a share holds what its body took, a share that does not fit
// waits (it is never refused) until bytes come back, and no two bodies grow into waiting for
// each other.
#include "vantel-api/src/server/router/body_budget.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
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
  // Opens a share for a body of `need` bytes.
  std::size_t open(std::size_t need) {
    shares_.push_back(budget_->open(need));
    return shares_.size() - 1;
  }
  // Lets share `slot` grow to `bytes`; `name` lands in `granted_` once it has. Cancelled
  // through its signal, "-name" lands there.
  void grow(std::string name, std::size_t slot, std::size_t bytes) {
    signals_.push_back(std::make_unique<asio::cancellation_signal>());
    asio::cancellation_signal* signal = signals_.back().get();
    asio::co_spawn(
        io_,
        [this, name, slot, bytes, signal]() -> asio::awaitable<void> {
          const bool got = co_await budget_->grow(shares_[slot], bytes, signal->slot());
          granted_.push_back(got ? name : "-" + name);
        },
        asio::detached);
    io_.poll();
  }
  void cancel_last() {
    signals_.back()->emit(asio::cancellation_type::terminal);
    io_.poll();
  }
  void let_go(std::size_t slot) {
    shares_[slot].reset();
    io_.poll();
  }

  asio::io_context io_;
  // Keeps poll() running handlers after the context ran out of work once.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<BodyBudget> budget_ = std::make_shared<BodyBudget>(io_.get_executor(), 10, 0);
  std::deque<BodyBudget::Share> shares_;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals_;
  std::vector<std::string> granted_;
};

TEST_F(BodyBudgetTest, AnAnnouncedBodyHoldsNothingUntilItsBytesAreTaken) {
  for (int i = 0; i < 40; ++i) open(10);
  EXPECT_EQ(budget_->held(), 0u);
  const std::size_t honest = open(10);
  grow("honest", honest, 10);
  EXPECT_EQ(granted_, (std::vector<std::string>{"honest"}));
  EXPECT_EQ(budget_->held(), 10u);
}

TEST_F(BodyBudgetTest, SharesThatDoNotFitWaitAndAreServedAsBytesComeBack) {
  const std::size_t a = open(6);
  grow("a", a, 6);
  const std::size_t b = open(6);
  grow("b", b, 6);  // does not fit beside a
  EXPECT_EQ(granted_, (std::vector<std::string>{"a"}));
  EXPECT_EQ(budget_->held(), 6u);
  let_go(a);
  EXPECT_EQ(granted_, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(budget_->held(), 6u);
  let_go(b);
  EXPECT_EQ(budget_->held(), 0u);
}

// Two bodies of 8 that grew to 4 each could only wait for each other: the second may not grow
// beyond what still lets the first one finish.
TEST_F(BodyBudgetTest, BodiesNeverGrowIntoWaitingForEachOther) {
  const std::size_t a = open(8);
  const std::size_t b = open(8);
  grow("a4", a, 4);
  grow("b2", b, 2);
  grow("b4", b, 4);  // would leave 2 free: neither could finish
  EXPECT_EQ(granted_, (std::vector<std::string>{"a4", "b2"}));
  grow("a8", a, 8);
  EXPECT_EQ(granted_, (std::vector<std::string>{"a4", "b2", "a8"}));
  budget_->complete(shares_[a]);
  let_go(a);
  EXPECT_EQ(granted_, (std::vector<std::string>{"a4", "b2", "a8", "b4"}));
  EXPECT_EQ(budget_->held(), 4u);
}

TEST_F(BodyBudgetTest, AWaitCancelledLeavesItsShareAsItWasAndTheQueue) {
  const std::size_t a = open(10);
  grow("a", a, 10);
  const std::size_t b = open(5);
  grow("b", b, 5);
  cancel_last();
  EXPECT_EQ(granted_, (std::vector<std::string>{"a", "-b"}));
  let_go(a);
  EXPECT_EQ(budget_->held(), 0u);
  EXPECT_EQ(granted_.size(), 2u);
}

TEST_F(BodyBudgetTest, ABodyLargerThanTheBudgetGetsAllOfItOnceFree) {
  const std::size_t small = open(3);
  grow("small", small, 3);
  const std::size_t huge = open(1000);
  grow("huge", huge, 1000);
  EXPECT_EQ(granted_, (std::vector<std::string>{"small"}));
  let_go(small);
  EXPECT_EQ(granted_, (std::vector<std::string>{"small", "huge"}));
  EXPECT_EQ(budget_->held(), 10u);
  let_go(huge);
  EXPECT_EQ(budget_->held(), 0u);
}

TEST_F(BodyBudgetTest, AMovedShareIsGivenBackOnce) {
  const std::size_t a = open(4);
  grow("a", a, 4);
  BodyBudget::Share moved = std::move(shares_[a]);
  let_go(a);
  EXPECT_EQ(budget_->held(), 4u);
  moved.reset();
  EXPECT_EQ(budget_->held(), 0u);
}

TEST_F(BodyBudgetTest, AShareGivenUpWhileItWaitsIsNoLongerWaitedFor) {
  const std::size_t a = open(10);
  grow("a", a, 10);
  const std::size_t b = open(10);
  grow("b", b, 10);
  shares_[b] = BodyBudget::Share();
  let_go(a);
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
  auto budget = std::make_shared<BodyBudget>(io.get_executor(), 10, 0);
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
