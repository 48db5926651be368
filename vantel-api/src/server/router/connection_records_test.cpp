// The records Asio keeps for connections, made ahead in blocks: sockets opened on records made
// so serve their reads as any socket does, each context counts its own connections, and a
// context's records grow with its most connections at once, not with every connection it had.
#include "vantel-api/src/server/router/connection_records.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vantel_api::server::router {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// Opens `count` connections on `io` the way the accept loop does (the records first), each with
// a byte waiting, and reads that byte on every one of them.
void open_and_read(ConnectionRecords& records, asio::io_context& io, std::size_t count) {
  std::vector<ConnectionRecords::Held> held;
  std::vector<std::optional<Socket>> sockets(count);
  std::vector<int> clients;
  std::size_t read = 0;
  char bytes[1]{};
  for (std::size_t i = 0; i < count; ++i) {
    held.push_back(records.opening(io.get_executor()));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    sockets[i].emplace(io, asio::local::stream_protocol(), pair[0]);
    clients.push_back(pair[1]);
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    sockets[i]->async_read_some(asio::buffer(bytes),
                                [&read](const boost::system::error_code& ec, std::size_t n) {
                                  if (!ec && n == 1) ++read;
                                });
  }
  io.restart();
  io.run();
  EXPECT_EQ(read, count);
  for (const int fd : clients) ::close(fd);
}

TEST(ConnectionRecordsTest, RecordsGrowWithTheMostConnectionsAtOnce) {
  asio::io_context io;
  asio::io_context other;
  ConnectionRecords records;
  EXPECT_EQ(records.made(io.get_executor()), 0u);
  open_and_read(records, io, 2 * ConnectionRecords::kBlock + 2);
  EXPECT_EQ(records.made(io.get_executor()), 3 * ConnectionRecords::kBlock);
  // The same number again, after the first have closed: the records made are used again.
  open_and_read(records, io, 2 * ConnectionRecords::kBlock + 2);
  EXPECT_EQ(records.made(io.get_executor()), 3 * ConnectionRecords::kBlock);
  // Another context counts its own.
  EXPECT_EQ(records.made(other.get_executor()), 0u);
  open_and_read(records, other, 1);
  EXPECT_EQ(records.made(other.get_executor()), ConnectionRecords::kBlock);
  EXPECT_EQ(records.made(io.get_executor()), 3 * ConnectionRecords::kBlock);
}

}  // namespace
}  // namespace vantel_api::server::router
