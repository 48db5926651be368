// Connections over real loopback and unix sockets: body limits, HEAD, keep-alive, 100-continue,
// unread bodies, file bodies and upgrades.
#include "vantel-api/src/server/router/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "testing/temp_dir.hpp"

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
      resp.upgrade = [](RequestMessage, AnyStream stream) {
        auto& s = std::get<beast::tcp_stream>(stream);
        boost::system::error_code ec;
        asio::write(s.socket(), asio::buffer(std::string("mine now")), ec);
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
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
    pool_.join();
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

  kvtest::TempDir dir_{"vantel-session"};
  asio::io_context io_;
  asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
  std::string uds_;
  std::string file_;
  std::string content_;
};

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

  EXPECT_EQ(exchange("GET /upgrade HTTP/1.1\r\n\r\n"), "mine now");
  // A protocol error ends only that connection.
  EXPECT_EQ(exchange("NOT HTTP\r\n\r\n"), "");
  EXPECT_NE(exchange("GET /echo/ok HTTP/1.0\r\n\r\n").find("200 OK"), std::string::npos);
}

}  // namespace
}  // namespace vantel_api::server::router
