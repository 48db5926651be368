#pragma once
// The bytes that request bodies may take at once. A body is held in several forms while its
// request runs (its text, the parsed value, the request text for the backend), together some
// times its own size, and thirty connections sending large bodies at once would take hundreds of
// MB. So a body's share of this budget grows with the bytes that have arrived, and goes back
// once the request has sent its backend call (or answered without one).
//
// A share is for the bytes that are here, not for those announced: a client that announces a
// large body and sends nothing, or a byte a second, holds nothing. The first bytes of every body
// take no share at all, so a small body (the common case, a few hundred bytes) never waits. A
// share that cannot grow waits, with its body's deadline running, until others give back; it is
// let grow only while every body that holds a share could still be given all it announced, one
// after the other, so bodies never wait on each other for ever. Memory freed by a burst of bodies
// stays with the allocator, so once no body has been held for a quiet while, it is given back to
// the system.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vantel_api::server::router {

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  // The bytes of a body that take no share.
  static constexpr std::size_t kFreePart = 16 * 1024;

  // `bytes` in all; the first `free_part` bytes of each body take none. Freed memory is given
  // back once nothing has been held for `quiet`; the timer of that runs on `timers`.
  BodyBudget(boost::asio::any_io_executor timers, std::size_t bytes,
             std::size_t free_part = kFreePart,
             std::chrono::steady_clock::duration quiet = std::chrono::seconds(1));
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // What one body holds; given back when it goes (or is reset).
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept = default;
    Share& operator=(Share&& other) noexcept;
    ~Share() { reset(); }
    void reset() noexcept;
    explicit operator bool() const noexcept { return budget_ != nullptr; }
    std::size_t held() const;
    // Whether the share holds `bytes`, or all it announced.
    bool covers(std::size_t bytes) const;

   private:
    friend class BodyBudget;
    struct Entry {
      std::size_t need = 0;  // what the body announced (at most the whole budget)
      std::size_t held = 0;
      std::size_t index = SIZE_MAX;  // among the holders, under the budget's mutex
    };
    std::shared_ptr<BodyBudget> budget_;
    std::unique_ptr<Entry> entry_;
  };

  std::size_t free_part() const noexcept { return free_part_; }

  // A share for a body of up to `need` bytes; it holds nothing yet.
  Share open(std::size_t need);
  // Lets `share` hold `bytes` (at most what it announced): true once it does. Waits while that
  // does not fit; cancelled through `cancel` (its deadline passed, its client left), it gives
  // false and holds what it held. Completes on the caller's executor.
  boost::asio::awaitable<bool> grow(Share& share, std::size_t bytes,
                                    boost::asio::cancellation_slot cancel);
  // The body is whole: the share needs nothing more.
  void complete(Share& share);

  std::size_t total() const noexcept { return total_; }
  // What bodies hold now.
  std::size_t held() const;

 private:
  using Entry = Share::Entry;
  struct Waiter {
    Entry* entry;
    std::size_t bytes;
    std::uint64_t ticket;
    std::function<void()> granted;
  };
  // Under the mutex.
  bool fits(const Entry& e, std::size_t bytes);
  void grant(Entry& e, std::size_t bytes);
  void serve_waiters(std::vector<std::function<void()>>& granted);
  bool withdraw(std::uint64_t ticket);
  void give_back(Entry& e);
  // On the timer's strand.
  void watch_quiet();

  const std::size_t total_;
  const std::size_t free_part_;
  const std::chrono::steady_clock::duration quiet_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::vector<Entry*> holders_;  // the entries that hold something
  std::deque<Waiter> waiters_;
  std::uint64_t next_ticket_ = 1;
  std::vector<std::pair<std::size_t, std::size_t>> order_;  // the safety look's buffer
  // Bytes taken since memory was last given back, when the timer watches for the quiet while,
  // and when the last bytes were given back.
  std::size_t taken_since_trim_ = 0;
  bool watching_ = false;
  std::chrono::steady_clock::time_point idle_since_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;
};

}  // namespace vantel_api::server::router
