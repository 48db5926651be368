#include "vantel-api/src/server/router/connection_records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <array>
#include <optional>

namespace vantel_api::server::router {
namespace asio = boost::asio;
namespace {

// Makes `count` socket records in the reactor of the context of `on` one after the other, and
// gives them back to it at once: it keeps them for the sockets to come. A descriptor of
// /dev/null takes a record without joining the reactor's poll set (epoll refuses it, which the
// reactor accepts for descriptors that never block), so one descriptor serves the whole block.
void make_socket_records(const asio::any_io_executor& on, std::size_t count) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // the records are made one at a time then, as the sockets come
  std::array<std::optional<asio::posix::stream_descriptor>, ConnectionRecords::kBlock> block;
  count = std::min(count, block.size());
  for (std::size_t i = 0; i < count; ++i) {
    boost::system::error_code ec;
    block[i].emplace(on);
    block[i]->assign(fd, ec);
    if (ec) {
      block[i].reset();
      break;
    }
  }
  for (auto& record : block) {
    if (record) record->release();
  }
  ::close(fd);
}

// Makes the strand mutexes of the context of `on`. A strand draws its mutex from a hash of a
// running count and of its own address; one strand made and dropped at a time takes the same
// address again, and then 512 in a row draw every one of the 193 mutexes that Asio keeps.
void make_strand_mutexes(const asio::any_io_executor& on) {
  for (int i = 0; i < 1024; ++i) {
    const auto strand = asio::make_strand(on);
  }
}

}  // namespace

void ConnectionRecords::Held::release() noexcept {
  if (context_) context_->live.fetch_sub(1, std::memory_order_relaxed);
  context_.reset();
}

std::shared_ptr<ConnectionRecords::Context> ConnectionRecords::find(
    const asio::any_io_executor& on) {
  const void* context = &asio::query(on, asio::execution::context);
  for (const auto& c : contexts_) {
    if (c->context == context) return c;
  }
  auto c = std::make_shared<Context>();
  c->context = context;
  contexts_.push_back(c);
  make_strand_mutexes(on);
  return c;
}

ConnectionRecords::Held ConnectionRecords::opening(const asio::any_io_executor& on) {
  std::lock_guard lock(mutex_);
  auto context = find(on);
  const std::size_t live = context->live.fetch_add(1, std::memory_order_relaxed) + 1;
  if (live > context->made) {
    make_socket_records(on, kBlock);
    context->made += kBlock;
  }
  return Held(std::move(context));
}

std::size_t ConnectionRecords::made(const asio::any_io_executor& on) {
  std::lock_guard lock(mutex_);
  return find(on)->made;
}

}  // namespace vantel_api::server::router
