#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace vantel_api::server::router {

// What Asio makes for connections and keeps for good once made: the reactor of an io_context
// keeps one record for each socket it serves and reuses it for a later socket (it frees none
// while it runs), and the strand service of a context gives each new strand one of a fixed set
// of mutexes, each made the first time a strand draws it. Made one at a time as the connections
// of a burst arrive, each of those small blocks sits between the blocks of the sessions of its
// time, and once the burst has ended they keep a page each of the freed heap from going back to
// the system: 3,000 connections left about 7 MiB so. So they are made here back to back, before
// the connections need them: the strand mutexes of a context at its first connection, the
// socket records of a context in blocks, each time its connections would outgrow those made so
// far. A context never holds more socket records than its most connections at once, rounded up
// to a block.
class ConnectionRecords {
  struct Context;

 public:
  static constexpr std::size_t kBlock = 64;

  // Counts a connection of one context for as long as it is held.
  class Held {
   public:
    Held() = default;
    explicit Held(std::shared_ptr<Context> context) : context_(std::move(context)) {}
    Held(Held&&) noexcept = default;
    Held& operator=(Held&& other) noexcept {
      if (this != &other) {
        release();
        context_ = std::move(other.context_);
      }
      return *this;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }

   private:
    void release() noexcept;
    std::shared_ptr<Context> context_;
  };

  // Called before a connection's socket is opened on the context of `on`.
  Held opening(const boost::asio::any_io_executor& on);

  // How many socket records have been made for the context of `on`.
  std::size_t made(const boost::asio::any_io_executor& on);

 private:
  struct Context {
    const void* context = nullptr;
    std::atomic<std::size_t> live{0};
    std::size_t made = 0;
  };
  std::shared_ptr<Context> find(const boost::asio::any_io_executor& on);

  std::mutex mutex_;
  std::vector<std::shared_ptr<Context>> contexts_;
};

}  // namespace vantel_api::server::router
